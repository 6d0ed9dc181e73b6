// Reading a track's tags and length for the library scan (see track_info.h).
#include "media/track_info.h"

#include <cmath>
#include <exception>
#include <optional>

#include "media/audio_length.h"
#include "media/id3.h"
#include "media/media.h"

namespace quarlo {

// Non-MP3 files get only a length from their container; MP3 files combine an ID3v1 tag, an ID3v2
// tag and, when neither gives a length, the length measured from the audio.
TrackInfo ReadTrackInfo(const std::string& path, std::string_view lowerExt) {
  TrackInfo info;
  try {
    std::unique_ptr<ByteSource> source = FileSource(path);
    if (!source) return info;
    if (lowerExt != ".mp3") {
      info.durationSecs = ContainerSeconds(*source, lowerExt);
      return info;
    }
    std::optional<Id3v1Tag> v1;
    // ID3v1 sits in the last 128 bytes, so a shorter file cannot hold one.
    if (source->Size() >= 128) v1 = ParseId3v1(source->ReadAt(source->Size() - 128, 128));
    std::optional<Id3v2Tag> v2 = ReadId3v2(*source);
    if (v1) {
      info.title = v1->title;
      info.artist = v1->artist;
      info.album = v1->album;
      info.trackNumber = v1->trackNumber;
    }
    if (v2) {
      if (info.title.empty()) info.title = v2->title;
      if (info.artist.empty()) info.artist = v2->artist;
      if (info.album.empty()) info.album = v2->album;
      // Unlike the text fields, a positive ID3v2 track number replaces the ID3v1 one; a length of
      // 245678 ms becomes 245.678 s.
      if (v2->trackNumber > 0) info.trackNumber = v2->trackNumber;
      if (v2->lengthMs > 0) info.durationSecs = static_cast<double>(v2->lengthMs) / 1000.0;
    }
    if (info.durationSecs <= 0) {
      // Passes the ID3v2 tag's size (0 without one) and whether an ID3v1 tag was found.
      info.durationSecs = Mp3Seconds(*source, v2 ? v2->totalSize : 0, v1.has_value());
    }
  } catch (const std::exception&) {
    // An unreadable file shows what was read so far.
  }
  // A NaN, infinite, negative or implausibly large length counts as unknown (0).
  if (!std::isfinite(info.durationSecs) || info.durationSecs < 0 || info.durationSecs > 1e7) {
    info.durationSecs = 0;
  }
  // Rounds to tenths: 245.678 → 2456.78 → 2457 → 245.7.
  info.durationSecs = std::round(info.durationSecs * 10.0) / 10.0;
  return info;
}

std::string CoverImageType(const std::string& path) {
  std::unique_ptr<ByteSource> source = FileSource(path);
  if (!source) return "";
  // Only the first 16 bytes are sniffed.
  std::string type = SniffImage(source->ReadAt(0, 16));
  return type == "image/jpeg" || type == "image/png" ? type : "";
}

}  // namespace quarlo
