// What the library shows of one audio file beyond its name: the tag's title, artist and
// album (ID3v1 first, as it always was, with ID3v2 filling what it leaves empty), the track
// number and the length in seconds (the tag's TLEN, else the file's own headers). Reads a
// few small windows of the file; never throws.
#pragma once

#include <string>
#include <string_view>

namespace quarlo {

struct TrackInfo {
  std::string title;
  std::string artist;
  std::string album;
  int trackNumber = 0;      // 0 when unknown
  double durationSecs = 0;  // 0 when unknown
};

// `lowerExt` is the lower-case extension with its dot.
TrackInfo ReadTrackInfo(const std::string& path, std::string_view lowerExt);

// The image type of a cover file ("image/jpeg" or "image/png"); "" when it is neither.
std::string CoverImageType(const std::string& path);

}  // namespace quarlo
