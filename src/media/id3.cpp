// ID3v1 tag reading and the Windows-1252 to UTF-8 conversion.
#include "media/id3.h"

#include <cstdint>
#include <memory>

#include "common/text.h"
#include "platform/platform.h"

namespace quarlo {

namespace {

constexpr std::size_t kTagSize = 128;
constexpr std::size_t kFieldSize = 30;
constexpr char32_t kReplacement = 0xFFFD;

// Code points of 0x80..0x9F, where Windows-1252 differs from Latin-1; 0 marks the
// five bytes the code page leaves undefined.
constexpr char32_t kHighControls[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,       // 88-8F
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,  // 98-9F
};

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Cut at the first zero byte, drop control bytes, trim, then convert.
std::string CleanField(std::string_view raw) {
  std::size_t zero = raw.find('\0');
  if (zero != std::string_view::npos) raw = raw.substr(0, zero);
  std::string kept;
  for (char c : raw) {
    if (static_cast<unsigned char>(c) >= 32) kept += c;
  }
  return Cp1252ToUtf8(Trim(kept));
}

}  // namespace

std::string Cp1252ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    char32_t cp = b;
    if (b >= 0x80 && b <= 0x9F) {
      cp = kHighControls[b - 0x80];
      if (cp == 0) cp = kReplacement;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

std::optional<Id3v1Tag> ParseId3v1(std::string_view last128) {
  if (last128.size() < kTagSize || last128.substr(0, 3) != "TAG") return std::nullopt;
  Id3v1Tag tag;
  tag.title = CleanField(last128.substr(3, kFieldSize));
  tag.artist = CleanField(last128.substr(33, kFieldSize));
  tag.album = CleanField(last128.substr(63, kFieldSize));
  return tag;
}

std::optional<Id3v1Tag> ReadId3v1(const std::string& path) {
  std::unique_ptr<platform::ReadOnlyFile> file = platform::ReadOnlyFile::Open(path);
  if (!file || file->Size() < kTagSize) return std::nullopt;
  if (!file->Seek(file->Size() - kTagSize)) return std::nullopt;
  std::string buffer(kTagSize, '\0');
  std::size_t got = 0;
  while (got < kTagSize) {
    std::int64_t n = file->Read(buffer.data() + got, kTagSize - got);
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return ParseId3v1(buffer);
}

}  // namespace quarlo
