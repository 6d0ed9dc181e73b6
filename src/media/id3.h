// ID3v1 tag reading for the local music library: the last 128 bytes of an MP3,
// with the legacy 8-bit text read as Windows-1252 and turned into UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarlo {

struct Id3v1Tag {
  std::string title;  // UTF-8, trimmed; "" when the field is empty
  std::string artist;
  std::string album;
};

// Windows-1252 bytes to UTF-8. Bytes the code page leaves undefined (0x81, 0x8D,
// 0x8F, 0x90, 0x9D) become U+FFFD.
std::string Cp1252ToUtf8(std::string_view bytes);
// The tag held in a file's last 128 bytes; nullopt when they do not start with "TAG".
std::optional<Id3v1Tag> ParseId3v1(std::string_view last128);
// Reads the tag of an MP3 file; nullopt when the file is shorter than 128 bytes,
// unreadable or untagged.
std::optional<Id3v1Tag> ReadId3v1(const std::string& path);

}  // namespace quarlo
