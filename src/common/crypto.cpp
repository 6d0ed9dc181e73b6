// Codecs and digests. Hashing and randomness come from the system's provider through
// the platform layer; the codecs are plain table lookups.
#include "common/crypto.h"

#include "platform/platform.h"

#include "common/text.h"

namespace quarlo {

namespace {

// The index of each character is its 6-bit value.
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789abcdef";

// The inverse of kBase64Alphabet. It gives -1 for '=', for blanks and for every other character,
// and each caller decides what to do with those.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Four characters for each started group of three bytes: 5 bytes reserve (7/3)*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Writing i + 2 < size instead of i < size - 2 avoids unsigned wraparound when the input has
  // fewer than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += kBase64Alphabet[v & 63];
  }
  // One or two leftover bytes are padded. For example, the single byte 'M' (0x4D) gives the
  // indices 19 and 16, so the output is "TQ==".
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned buffer = 0;
  int bits = 0;
  int padding = 0;
  std::size_t symbols = 0;
  for (char c : text) {
    // Every control or space byte (32 or below) is skipped, so line breaks inside the text are
    // allowed.
    if (static_cast<unsigned char>(c) <= 32) continue;
    if (c == '=') {
      ++padding;
      ++symbols;
      continue;
    }
    int value = Base64Value(c);
    if (value < 0 || padding > 0) return std::nullopt;  // nothing may follow padding
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    ++symbols;
    // A byte is emitted whenever 8 bits have built up. Bits shifted past the top of buffer are no
    // longer needed.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  // symbols also counts '='. A count of 1 mod 4 leaves a lone 6-bit symbol, which cannot make a
  // byte, so "QUJDR" is refused.
  if (padding > 2 || symbols % 4 == 1) return std::nullopt;
  // Padded text must total a multiple of four: "TQ=" is refused, while unpadded "TQ" decodes to
  // "M".
  if (padding > 0 && symbols % 4 != 0) return std::nullopt;
  return out;
}

void LenientBase64Decoder::Feed(std::string_view text, std::string& out) {
  for (char c : text) {
    // ended_ is never reset, not even by Finish, so after padding the decoder ignores every later
    // piece.
    if (ended_) return;
    if (c == '=') {
      ended_ = true;
      return;
    }
    int value = Base64Value(c);
    if (value < 0) continue;
    group_ = (group_ << 6) | static_cast<unsigned>(value);
    if (++symbols_ == 4) {
      out += static_cast<char>((group_ >> 16) & 0xFF);
      out += static_cast<char>((group_ >> 8) & 0xFF);
      out += static_cast<char>(group_ & 0xFF);
      group_ = 0;
      symbols_ = 0;
    }
  }
}

void LenientBase64Decoder::Finish(std::string& out) {
  // Two leftover symbols (12 bits) give one byte and three (18 bits) give two. Shifting the group
  // into a 24-bit position lets the same byte extraction as Feed apply. A single symbol is
  // dropped.
  if (symbols_ >= 2) out += static_cast<char>((group_ << (6 * (4 - symbols_))) >> 16 & 0xFF);
  if (symbols_ == 3) out += static_cast<char>((group_ << 6) >> 8 & 0xFF);
  group_ = 0;
  symbols_ = 0;
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    unsigned char u = static_cast<unsigned char>(c);
    out += kHexDigits[u >> 4];
    out += kHexDigits[u & 15];
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view text) {
  // An odd length is refused before any digit is read. A negative HexDigitValue also refuses the
  // whole text.
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = HexDigitValue(text[i]);
    int low = HexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

std::string Sha256Hex(std::string_view bytes) {
  return HexEncode(platform::Sha256Digest(bytes));
}

std::string Md5Hex(std::string_view bytes) { return HexEncode(platform::Md5Digest(bytes)); }

std::string Sha1Hex(std::string_view bytes) { return HexEncode(platform::Sha1Digest(bytes)); }

std::string HmacSha256(std::string_view key, std::string_view message) {
  // Unlike the hex digests above, this returns the raw digest bytes.
  return platform::HmacSha256Digest(key, message);
}

std::string RandomBytes(std::size_t count) { return platform::SystemRandomBytes(count); }

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // A length mismatch returns at once, so only the length affects timing; otherwise every byte is
  // compared.
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The OR collects every differing bit without an early exit, so the loop always runs the full
    // length.
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

}  // namespace quarlo
