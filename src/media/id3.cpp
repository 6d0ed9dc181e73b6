// ID3v1 tag reading and the Windows-1252 to UTF-8 conversion.
#include "media/id3.h"

namespace quarlo {

std::string Cp1252ToUtf8(std::string_view bytes) { return std::string(bytes); }

std::optional<Id3v1Tag> ParseId3v1(std::string_view last128) { return std::nullopt; }

std::optional<Id3v1Tag> ReadId3v1(const std::string& path) { return std::nullopt; }

}  // namespace quarlo
