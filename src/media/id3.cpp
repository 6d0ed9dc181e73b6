// ID3v1 and ID3v2 tag reading and the Windows-1252 to UTF-8 conversion.
#include "media/id3.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "common/text.h"
#include "media/audio_length.h"
#include "platform/platform.h"

namespace quarlo {

namespace {

// The ID3v1 block is exactly the last 128 bytes of the file; ParseId3v1 rejects shorter input and
// ReadId3v1 reads exactly this many bytes.
constexpr std::size_t kTagSize = 128;
// Title, artist and album are 30-byte fields at offsets 3, 33 and 63 (3 + 30 = 33, 33 + 30 = 63).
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

// Encodes a code point below U+10000 as one to three UTF-8 bytes, for example U+00E9 as 0xC3 0xA9;
// Utf16ToUtf8 writes four-byte forms itself.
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
  // Fields are zero-padded, so the text ends at the first zero byte.
  std::size_t zero = raw.find('\0');
  if (zero != std::string_view::npos) raw = raw.substr(0, zero);
  std::string kept;
  for (char c : raw) {
    // Only bytes below 32 are dropped; bytes 0x80 to 0xFF are kept raw and converted after
    // trimming.
    if (static_cast<unsigned char>(c) >= 32) kept += c;
  }
  return Cp1252ToUtf8(Trim(kept));
}

}  // namespace

std::string Cp1252ToUtf8(std::string_view bytes) {
  std::string out;
  // This is only a capacity hint, since a byte may expand to three UTF-8 bytes.
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    char32_t cp = b;
    // Only 0x80 to 0x9F need the table; every other byte already equals its code point, so 0xE9
    // becomes U+00E9.
    if (b >= 0x80 && b <= 0x9F) {
      cp = kHighControls[b - 0x80];
      if (cp == 0) cp = kReplacement;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

std::optional<Id3v1Tag> ParseId3v1(std::string_view last128) {
  // Checking the size first keeps the substr calls and the reads at 125 and 126 inside the buffer.
  if (last128.size() < kTagSize || last128.substr(0, 3) != "TAG") return std::nullopt;
  Id3v1Tag tag;
  tag.title = CleanField(last128.substr(3, kFieldSize));
  tag.artist = CleanField(last128.substr(33, kFieldSize));
  tag.album = CleanField(last128.substr(63, kFieldSize));
  // ID3v1.1: a zero byte ends the comment and the next byte is the track number.
  if (last128[125] == '\0' && last128[126] != '\0') {
    // Read unsigned, so the track number is 1 to 255.
    tag.trackNumber = static_cast<unsigned char>(last128[126]);
  }
  return tag;
}

std::optional<Id3v1Tag> ReadId3v1(const std::string& path) {
  std::unique_ptr<platform::ReadOnlyFile> file = platform::ReadOnlyFile::Open(path);
  // Checking the size before Seek keeps Size() - 128 from going below zero.
  if (!file || file->Size() < kTagSize) return std::nullopt;
  if (!file->Seek(file->Size() - kTagSize)) return std::nullopt;
  std::string buffer(kTagSize, '\0');
  std::size_t got = 0;
  // Read may return fewer bytes than asked, so it loops until all 128 arrive; zero or an error
  // gives nullopt.
  while (got < kTagSize) {
    std::int64_t n = file->Read(buffer.data() + got, kTagSize - got);
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return ParseId3v1(buffer);
}

namespace {

// The most frames looked at, and the most bytes of one text frame read.
constexpr int kMostFrames = 128;
constexpr std::size_t kMostFrameText = 1024;

// Each of the four bytes carries 7 bits, with the top bit masked off; bytes 00 00 02 01 give 2 <<
// 7 | 1 = 257.
std::uint32_t Syncsafe(std::string_view b, std::size_t at) {
  auto v = [&](std::size_t i) { return static_cast<std::uint32_t>(b[at + i]) & 0x7F; };
  return v(0) << 21 | v(1) << 14 | v(2) << 7 | v(3);
}

// Reads the given number of bytes most significant first; bytes 00 01 00 give 256.
std::uint32_t BigEndian(std::string_view b, std::size_t at, int bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | static_cast<unsigned char>(b[at + i]);
  return value;
}

// UTF-16 (little- or big-endian) code units to UTF-8; unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::string_view bytes, bool bigEndian) {
  std::string out;
  auto unit = [&](std::size_t i) -> char32_t {
    auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return bigEndian ? (a << 8 | b) : (b << 8 | a);
  };
  // A trailing odd byte is ignored, and a zero unit ends the text.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t cp = unit(i);
    if (cp == 0) break;
    // A high surrogate followed by a low one combines into one code point; D83D DE00 gives 0x10000
    // + (0x3D << 10) + 0x200 = 0x1F600.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 3 < bytes.size()) {
      char32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        // Skips the low unit, and the loop step moves past the next one.
        i += 2;
      } else {
        cp = kReplacement;
      }
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    if (cp >= 0x10000) {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      AppendUtf8(out, cp);
    }
  }
  return out;
}

// A text frame's value: its encoding byte, then the text up to the first terminator.
std::string FrameText(std::string_view data) {
  if (data.empty()) return "";
  // Encoding 1 or 2 means UTF-16 and 3 means UTF-8, copied as is; any other value is read as
  // Windows-1252.
  const char encoding = data[0];
  data.remove_prefix(1);
  std::string text;
  if (encoding == 1 || encoding == 2) {
    // The encoding byte only sets the default byte order; a byte-order mark overrides it and is
    // removed.
    bool bigEndian = encoding == 2;
    if (data.size() >= 2) {
      auto a = static_cast<unsigned char>(data[0]), b = static_cast<unsigned char>(data[1]);
      if (a == 0xFF && b == 0xFE) {
        bigEndian = false;
        data.remove_prefix(2);
      } else if (a == 0xFE && b == 0xFF) {
        bigEndian = true;
        data.remove_prefix(2);
      }
    }
    text = Utf16ToUtf8(data, bigEndian);
  } else {
    std::size_t zero = data.find('\0');
    if (zero != std::string_view::npos) data = data.substr(0, zero);
    text = encoding == 3 ? std::string(data) : Cp1252ToUtf8(data);
  }
  std::string kept;
  for (char c : text) {
    // Multibyte UTF-8 bytes are all at least 0x80, so dropping bytes below 32 leaves them whole.
    if (static_cast<unsigned char>(c) >= 32) kept += c;
  }
  return Trim(kept);
}

// The leading whole number of a text ("7/12" gives 7); 0 when there is none.
std::int64_t LeadingNumber(std::string_view text) {
  std::int64_t value = 0;
  std::size_t i = 0;
  // Reading at most 12 digits keeps the value below 10^12, well inside int64.
  for (; i < text.size() && i < 12 && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
  }
  return i == 0 ? 0 : value;
}

}  // namespace

std::optional<Id3v2Tag> ReadId3v2(ByteSource& source) {
  // The header holds "ID3", the major version at byte 3, flags at byte 5 and a syncsafe size at
  // bytes 6 to 9.
  const std::string header = source.ReadAt(0, 10);
  if (header.size() < 10 || header.compare(0, 3, "ID3") != 0) return std::nullopt;
  const int major = static_cast<unsigned char>(header[3]);
  if (major < 2 || major > 4) return std::nullopt;
  const unsigned flags = static_cast<unsigned char>(header[5]);
  Id3v2Tag tag;
  // The size does not count the 10-byte header; size bytes 00 00 02 01 give tagEnd = 267.
  const std::uint64_t tagEnd = 10 + static_cast<std::uint64_t>(Syncsafe(header, 6));
  // In v2.4, flag 0x10 adds a 10-byte footer, so totalSize is where the audio starts.
  tag.totalSize = tagEnd + ((major == 4 && (flags & 0x10)) ? 10 : 0);
  // Unsynchronised tags are rare and their frames would need undoing first: use only
  // the size, so the audio is still found.
  if (flags & 0x80 && major < 4) return tag;

  std::uint64_t at = 10;
  if (flags & 0x40 && major >= 3) {
    std::string extended = source.ReadAt(at, 4);
    if (extended.size() < 4) return tag;
    // The v2.4 extended-header size is syncsafe and counts itself; the v2.3 size leaves out its
    // own 4 bytes, hence the + 4.
    std::uint64_t size = major == 4 ? Syncsafe(extended, 0) : BigEndian(extended, 0, 4) + 4;
    at += size;
  }
  const std::size_t idSize = major == 2 ? 3 : 4;
  // v2.2 frame headers have a 3-byte id and 3-byte size; later versions have a 4-byte id, a 4-byte
  // size and 2 flag bytes.
  const std::size_t headSize = major == 2 ? 6 : 10;
  for (int i = 0; i < kMostFrames && at + headSize <= tagEnd; ++i) {
    const std::string head = source.ReadAt(at, headSize);
    if (head.size() < headSize || head[0] == '\0') break;  // padding
    const std::string id = head.substr(0, idSize);
    std::uint64_t size = major == 2   ? BigEndian(head, 3, 3)
                         : major == 4 ? Syncsafe(head, 4)
                                      : BigEndian(head, 4, 4);
    const std::uint64_t dataAt = at + headSize;
    // Past an empty or overrunning frame no later frame position can be trusted, so the walk ends.
    if (size == 0 || dataAt + size > tagEnd) break;
    std::string* text = nullptr;
    std::string number;
    bool isTrack = false, isLength = false;
    if (id == "TIT2" || id == "TT2") text = &tag.title;
    if (id == "TPE1" || id == "TP1") text = &tag.artist;
    if (id == "TALB" || id == "TAL") text = &tag.album;
    if (id == "TRCK" || id == "TRK") isTrack = true;
    if (id == "TLEN" || id == "TLE") isLength = true;
    // Compressed or encrypted frames (ID3v2.3/2.4 flags) are not read.
    const bool packed =
        major >= 3 && (static_cast<unsigned char>(head[9]) & (major == 4 ? 0x0C : 0xC0));
    if ((text || isTrack || isLength) && !packed) {
      std::string value = FrameText(source.ReadAt(
          dataAt, static_cast<std::size_t>(std::min<std::uint64_t>(size, kMostFrameText))));
      if (text) *text = value;
      if (isTrack)
        tag.trackNumber = static_cast<int>(std::min<std::int64_t>(LeadingNumber(value), 9999));
      if (isLength) tag.lengthMs = LeadingNumber(value);
    }
    // Frames that are skipped are stepped over by their declared size too.
    at = dataAt + size;
  }
  return tag;
}

}  // namespace quarlo
