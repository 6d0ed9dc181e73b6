// Codecs, digests and randomness (published algorithms from the system provider).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarlo {

std::string Base64Encode(std::string_view bytes);
// Standard alphabet with padding; blanks are skipped. nullopt on any other character.
std::optional<std::string> Base64Decode(std::string_view text);
// Base64 as browsers send it, read forgivingly and piece by piece: characters outside
// the alphabet (line breaks, blanks) are skipped, padding ends the data and a dangling
// final character is dropped, so whatever decodes is kept.
class LenientBase64Decoder {
 public:
  // Decodes the next piece of text, appending whole bytes to `out`.
  void Feed(std::string_view text, std::string& out);
  // Appends what an incomplete last group holds.
  void Finish(std::string& out);

 private:
  unsigned group_ = 0;
  int symbols_ = 0;  // in the current group of four
  bool ended_ = false;
};
std::string HexEncode(std::string_view bytes);  // lowercase
std::optional<std::string> HexDecode(std::string_view text);
// SHA-256 of the bytes as 64 lowercase hex digits.
std::string Sha256Hex(std::string_view bytes);
// MD5 of the bytes as 32 lowercase hex digits (cache keys, not security).
std::string Md5Hex(std::string_view bytes);
// SHA-1 of the bytes as 40 lowercase hex digits (request signatures some services ask
// for; not for anything new).
std::string Sha1Hex(std::string_view bytes);
// Raw 32-byte HMAC-SHA256.
std::string HmacSha256(std::string_view key, std::string_view message);
// Bytes from the operating system's CSPRNG.
std::string RandomBytes(std::size_t count);
// Equal texts in a time that does not depend on where they differ (secrets, hashes).
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace quarlo
