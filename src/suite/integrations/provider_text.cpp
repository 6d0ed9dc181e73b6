// Text and number rules the provider requests share: percent-encoding, XML escaping,
// digits, web addresses, the Kenyan phone-number rule and minor-unit amounts with
// halves to the even neighbour. Pure functions.
#include <cmath>

#include "common/text.h"
#include "suite/integrations/integrations.h"

namespace quarlo::integrations {
namespace {

// 2^53: every whole number up to here is exact in a double.
constexpr double kLargestExactUnits = 9007199254740992.0;

}  // namespace

// Keeps only ASCII letters, digits and the four marks - . _ ~; every other byte, including a space
// and each byte of a multi-byte UTF-8 character, becomes % and two uppercase hex digits, so "a b"
// becomes "a%20b".
std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Three bytes per input byte is the worst case, reached when every byte is escaped.
  out.reserve(text.size() * 3);
  for (char raw : text) {
    // Working on the unsigned value keeps bytes above 0x7F from giving a negative shift result and
    // so a negative table index.
    auto c = static_cast<unsigned char>(raw);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += raw;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// Replaces the five XML-special characters with their entities, so the text can sit in element
// content or in a quoted attribute; all other bytes, UTF-8 ones included, pass through unchanged.
std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string DigitsOnly(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return digits;
}

bool IsWebAddress(std::string_view address) {
  std::string lower = LowerAscii(address);
  return StartsWith(lower, "http://") || StartsWith(lower, "https://");
}

// Counts characters by skipping UTF-8 continuation bytes and cuts at the start of character number
// count, so a character is never split: "aéb" with count 2 returns "aé". Text of count characters
// or fewer comes back whole.
std::string FirstCharacters(std::string_view text, std::size_t count) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
    if (characters++ == count) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

// Turns "0712 345 678", "254712345678" and "712345678" into "+254712345678". Any other digit
// string only gains a plus, and text with no digits gives an empty string.
std::string KenyanPhone(std::string_view text) {
  std::string digits = DigitsOnly(text);
  if (digits.empty()) return "";
  if (digits.size() == 10 && digits[0] == '0') return "+254" + digits.substr(1);
  if (digits.size() == 12 && StartsWith(digits, "254")) return "+" + digits;
  if (digits.size() == 9 && (digits[0] == '7' || digits[0] == '1')) return "+254" + digits;
  return "+" + digits;
}

// Gives whole cents with halves rounded to the even neighbour. For 0.125, scaled is 12.5 and the
// result is 12. For 0.375, scaled is 37.5, 37 is odd, and the result is 38. NaN, infinity or a
// magnitude of 2^53 or more gives no value.
std::optional<std::int64_t> MinorUnits(double amount) {
  double scaled = amount * 100.0;
  if (!std::isfinite(scaled) || std::fabs(scaled) >= kLargestExactUnits) return std::nullopt;
  double whole = std::floor(scaled);
  double fraction = scaled - whole;
  // For an odd whole, fmod gives 1 or -1, so negative halves also go to even: -12.5 floors to -13,
  // which is odd, and the result is -12.
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(whole, 2.0) != 0.0)) whole += 1.0;
  return static_cast<std::int64_t>(whole);
}

std::string TwoDecimals(std::int64_t minorUnits) {
  bool negative = minorUnits < 0;
  // The negation is done in unsigned arithmetic so the most negative int64 still converts without
  // overflow.
  std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(minorUnits)
                                     : static_cast<std::uint64_t>(minorUnits);
  std::string text = negative ? "-" : "";
  text += std::to_string(magnitude / 100);
  text += '.';
  // Writes the tens digit of the cents, then the units digit, so -1205 reads "-12.05".
  text += static_cast<char>('0' + magnitude % 100 / 10);
  text += static_cast<char>('0' + magnitude % 10);
  return text;
}

}  // namespace quarlo::integrations
