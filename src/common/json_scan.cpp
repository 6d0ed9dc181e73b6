// A checking scanner for JSON text that builds nothing: it accepts exactly what the
// JSON reader (json.cpp) accepts — a leading UTF-8 byte-order mark, strict syntax,
// well-formed UTF-8, escapes with paired surrogates, finite numbers, nesting up to
// kJsonMaxDepth — so a body can be read member by member without a copy of its values.
#include "common/json_scan.h"

#include <cmath>
#include <cstdlib>

#include "common/json.h"
#include "common/text.h"

namespace quarlo {
namespace {

// Encodes one code point as one to four UTF-8 bytes, chosen by its size. For example, 0xE9 becomes
// 0xC3 (0xC0 | 0xE9 >> 6) and then 0xA9 (0x80 | 0x29). Callers pass at most 0xFFFF from one
// escape, or at most 0x10FFFF from a combined pair, so the four-byte branch stays within range.
void AppendUtf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Makes one pass over the text with a single cursor, pos_. Each rule method starts at pos_ and
// leaves it just past what it accepted. After a false return, pos_ points somewhere inside the
// fault and the scan is abandoned.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool TopObject(const std::function<void(const std::string&, std::string_view)>& member) {
    // A leading byte-order mark is skipped before anything else, as the JSON reader skips it.
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    Blank();
    if (!At('{')) return false;
    ++pos_;
    Blank();
    if (At('}')) {
      ++pos_;
    } else {
      for (;;) {
        std::size_t nameStart = pos_;
        if (!String()) return false;
        std::string name;
        // The name's text has already passed String(), so unescaping it here cannot fail.
        UnescapeJsonString(text_.substr(nameStart, pos_ - nameStart),
                           [&](std::string_view piece) { name.append(piece); });
        Blank();
        if (!At(':')) return false;
        ++pos_;
        Blank();
        std::size_t valueStart = pos_;
        // Passing 1 counts the top object as one open container. A container reached with open =
        // 255 is therefore the 256th level and the last one allowed, which matches ParseJson's
        // limit.
        if (!Value(1)) return false;
        // A member is handed over only after its whole value has been checked. A fault in a later
        // member still leaves the earlier ones delivered.
        member(name, text_.substr(valueStart, pos_ - valueStart));
        Blank();
        if (At(',')) {
          ++pos_;
          Blank();
          continue;
        }
        if (!At('}')) return false;
        ++pos_;
        break;
      }
    }
    Blank();
    // Only whitespace may follow the closing brace. Any other trailing byte makes the whole text
    // fail.
    return pos_ == text_.size();
  }

  // A string starting at pos_; pos_ ends after its closing quote.
  bool String() {
    if (!At('"')) return false;
    ++pos_;
    while (pos_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Raw control bytes inside a string are refused; they must be written as escapes.
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!Escape()) return false;
      } else if (c < 0x80) {
        ++pos_;
      } else if (!Utf8Sequence()) {
        return false;
      }
    }
    return false;
  }

 private:
  bool At(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  void Blank() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool Value(std::size_t open) {
    if (pos_ >= text_.size()) return false;
    switch (text_[pos_]) {
      case '{':
      case '[':
        return Container(open);
      case '"':
        return String();
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default:
        // Any other first byte is treated as a number. Number() fails unless it finds a digit,
        // after an optional minus sign.
        return Number();
    }
  }

  // An object or array while `open` containers enclose it.
  bool Container(std::size_t open) {
    // Refuses a container that would be nested deeper than kJsonMaxDepth levels.
    if (open >= kJsonMaxDepth) return false;
    const bool object = text_[pos_] == '{';
    const char close = object ? '}' : ']';
    ++pos_;
    Blank();
    if (At(close)) {
      ++pos_;
      return true;
    }
    for (;;) {
      if (object) {
        // Names of nested members are only checked here, never unescaped, because nothing is
        // handed over for them.
        if (!String()) return false;
        Blank();
        if (!At(':')) return false;
        ++pos_;
        Blank();
      }
      if (!Value(open + 1)) return false;
      Blank();
      if (At(',')) {
        ++pos_;
        Blank();
        continue;
      }
      if (!At(close)) return false;
      ++pos_;
      return true;
    }
  }

  bool Word(std::string_view word) {
    // substr stops at the end of the text, so a word cut short by the end fails the comparison.
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // The number grammar, and a value the reader can hold (an overflowing one does not
  // read).
  bool Number() {
    std::size_t start = pos_;
    if (At('-')) ++pos_;
    if (At('0')) {
      ++pos_;
    } else if (!Digits()) {
      return false;
    }
    bool integral = true;
    if (At('.')) {
      ++pos_;
      if (!Digits()) return false;
      integral = false;
    }
    if (At('e') || At('E')) {
      ++pos_;
      if (At('+') || At('-')) ++pos_;
      if (!Digits()) return false;
      integral = false;
    }
    std::string token(text_.substr(start, pos_ - start));
    // An integer token of at most 18 characters, sign included, stays below 10^18 and so fits in
    // 64 bits. Longer integers, fractions and exponents go through strtod, and one that overflows
    // to infinity, such as 1e400, is refused.
    if (integral && token.size() <= 18) return true;  // always within 64 bits
    return std::isfinite(std::strtod(token.c_str(), nullptr));
  }

  bool Digits() {
    std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool Escape() {
    ++pos_;  // the backslash
    if (pos_ >= text_.size()) return false;
    char c = text_[pos_++];
    if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' ||
        c == 't') {
      return true;
    }
    if (c != 'u') return false;
    int code = Hex4();
    if (code < 0) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a low half alone
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (!(Word("\\u"))) return false;
      int low = Hex4();
      if (low < 0xDC00 || low > 0xDFFF) return false;
    }
    return true;
  }

  int Hex4() {
    if (pos_ + 4 > text_.size()) return -1;
    int code = 0;
    for (int i = 0; i < 4; ++i) {
      int digit = HexDigitValue(text_[pos_ + i]);
      if (digit < 0) return -1;
      code = code * 16 + digit;
    }
    pos_ += 4;
    return code;
  }

  // One well-formed multi-byte UTF-8 sequence (no overlong forms, no surrogates, at
  // most U+10FFFF).
  bool Utf8Sequence() {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text_[pos_ + i]); };
    auto in = [](unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; };
    unsigned char c = byte(0);
    // Lead bytes 0x80–0xC1 and 0xF5–0xFF give length 0 and fail. ASCII never reaches this
    // function.
    std::size_t length = in(c, 0xC2, 0xDF) ? 2 : in(c, 0xE0, 0xEF) ? 3 : in(c, 0xF0, 0xF4) ? 4 : 0;
    // The length check comes before the continuation bytes are read, so byte(i) never reads past
    // the text.
    if (length == 0 || pos_ + length > text_.size()) return false;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // Narrowing the second byte's range excludes overlong forms after E0 and F0, surrogates after
    // ED, and values above U+10FFFF after F4.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    if (!in(byte(1), lo, hi)) return false;
    for (std::size_t i = 2; i < length; ++i) {
      if (!in(byte(i), 0x80, 0xBF)) return false;
    }
    pos_ += length;
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

bool ScanJsonObject(std::string_view text,
                    const std::function<void(const std::string&, std::string_view)>& member) {
  return Scanner(text).TopObject(member);
}

bool UnescapeJsonString(std::string_view raw, const std::function<void(std::string_view)>& piece) {
  // The text must be at least a pair of quotes; everything between them is walked.
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return false;
  std::string_view inside = raw.substr(1, raw.size() - 2);
  std::string escaped;
  std::size_t from = 0;
  for (std::size_t i = 0; i < inside.size(); ++i) {
    if (inside[i] != '\\') continue;
    // The run of plain bytes before each escape is handed over in one piece before the escape's
    // own bytes.
    if (i > from) piece(inside.substr(from, i - from));
    if (i + 1 >= inside.size()) return false;
    char c = inside[++i];
    escaped.clear();
    switch (c) {
      case 'b': escaped = "\b"; break;
      case 'f': escaped = "\f"; break;
      case 'n': escaped = "\n"; break;
      case 'r': escaped = "\r"; break;
      case 't': escaped = "\t"; break;
      case 'u': {
        auto hex4 = [&](std::size_t at) {
          int code = 0;
          for (std::size_t k = 0; k < 4; ++k) {
            int digit = at + k < inside.size() ? HexDigitValue(inside[at + k]) : -1;
            if (digit < 0) return -1;
            code = code * 16 + digit;
          }
          return code;
        };
        int code = hex4(i + 1);
        if (code < 0) return false;
        i += 4;
        if (code >= 0xD800 && code <= 0xDBFF && inside.substr(i + 1, 2) == "\\u") {
          int low = hex4(i + 3);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        AppendUtf8(escaped, static_cast<unsigned>(code));
        break;
      }
      // Every other escape letter stands for itself: a quote, a backslash or a slash, as the
      // scanner admits them.
      default: escaped.assign(1, c); break;  // quote, backslash, slash
    }
    piece(escaped);
    from = i + 1;
  }
  // Hands over the plain bytes after the last escape, or the whole inside when there were no
  // escapes.
  if (from < inside.size()) piece(inside.substr(from));
  return true;
}

}  // namespace quarlo
