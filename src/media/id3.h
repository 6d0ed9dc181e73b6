// ID3 tag reading for the local music library: ID3v1 (the last 128 bytes of an MP3,
// legacy 8-bit text read as Windows-1252 and turned into UTF-8) and the few ID3v2 frames
// the library shows (titles, track number, length), read frame by frame with bounded reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarlo {

struct Id3v1Tag {
  std::string title;  // UTF-8, trimmed; "" when the field is empty
  std::string artist;
  std::string album;
  int trackNumber = 0;  // ID3v1.1's track byte; 0 when none
};

// The ID3v2 frames the library uses; texts are UTF-8, "" when absent.
struct Id3v2Tag {
  std::string title;            // TIT2
  std::string artist;           // TPE1
  std::string album;            // TALB
  int trackNumber = 0;          // TRCK ("3" or "3/12"); 0 when none
  std::int64_t lengthMs = 0;    // TLEN; 0 when none
  std::uint64_t totalSize = 0;  // bytes the tag takes at the start of the file
};

class ByteSource;
// The ID3v2 tag at the start of the source; nullopt when there is none.
std::optional<Id3v2Tag> ReadId3v2(ByteSource& source);

// Windows-1252 bytes to UTF-8. Bytes the code page leaves undefined (0x81, 0x8D,
// 0x8F, 0x90, 0x9D) become U+FFFD.
std::string Cp1252ToUtf8(std::string_view bytes);
// The tag held in a file's last 128 bytes; nullopt when they do not start with "TAG".
std::optional<Id3v1Tag> ParseId3v1(std::string_view last128);
// Reads the tag of an MP3 file; nullopt when the file is shorter than 128 bytes,
// unreadable or untagged.
std::optional<Id3v1Tag> ReadId3v1(const std::string& path);

}  // namespace quarlo
