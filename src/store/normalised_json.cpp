// Recognising text already in normalised form (see normalised_json.h). The rules are
// the document model's writing rules: no spacing; strings of valid UTF-8 with only
// the escapes it writes (\" \\ \b \f \n \r \t and \u00xx in lower case for the other
// control characters); integers in their shortest form within 64 bits; other numbers
// exactly as the model writes the value they read as; no object with a repeated
// member. Whatever does not follow them is "not normalised", never an error.
#include "store/normalised_json.h"

#include <charconv>
#include <cstdint>
#include <unordered_set>

#include "common/json.h"

namespace quarlo::normalised_json {
namespace {

// Deeper text is left to the document model's reader, which knows its own limit.
constexpr int kMaxDepth = 64;
// Objects this small look for a repeated member by a plain scan.
constexpr std::size_t kSetFrom = 16;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLowerHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); }
int HexValue(char c) { return IsDigit(c) ? c - '0' : c - 'a' + 10; }

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool Whole(std::vector<Member>* members) {
    if (!Value(0, members)) return false;
    return at_ == text_.size();
  }

 private:
  char Peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  bool Take(char c) {
    if (Peek() != c || at_ >= text_.size()) return false;
    ++at_;
    return true;
  }
  bool Word(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool Value(int depth, std::vector<Member>* members) {
    switch (Peek()) {
      case '{': return Object(depth + 1, members);
      case '[': return Array(depth + 1);
      case '"': return String(nullptr);
      case 't': return Word("true");
      case 'f': return Word("false");
      case 'n': return Word("null");
      default: return Number();
    }
  }

  bool Object(int depth, std::vector<Member>* members) {
    if (depth > kMaxDepth) return false;
    ++at_;
    if (Take('}')) return true;
    std::vector<std::string_view> keys;
    std::unordered_set<std::string_view> keySet;
    while (true) {
      std::string_view key;
      if (!String(&key) || !Take(':')) return false;
      if (keySet.empty() && keys.size() < kSetFrom) {
        for (std::string_view seen : keys) {
          if (seen == key) return false;
        }
        keys.push_back(key);
        if (keys.size() == kSetFrom) keySet.insert(keys.begin(), keys.end());
      } else if (!keySet.insert(key).second) {
        return false;
      }
      std::size_t start = at_;
      if (!Value(depth, nullptr)) return false;
      if (members != nullptr) members->push_back({key, text_.substr(start, at_ - start)});
      if (Take('}')) return true;
      if (!Take(',')) return false;
    }
  }

  bool Array(int depth) {
    if (depth > kMaxDepth) return false;
    ++at_;
    if (Take(']')) return true;
    while (true) {
      if (!Value(depth, nullptr)) return false;
      if (Take(']')) return true;
      if (!Take(',')) return false;
    }
  }

  // A string in normalised form; `inside` receives the text between the quotes.
  bool String(std::string_view* inside) {
    if (!Take('"')) return false;
    std::size_t start = at_;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
    std::size_t size = text_.size();
    while (at_ < size) {
      unsigned char c = bytes[at_];
      if (c == '"') {
        if (inside != nullptr) *inside = text_.substr(start, at_ - start);
        ++at_;
        return true;
      }
      if (c >= 0x20 && c < 0x80 && c != '\\') {
        ++at_;
        continue;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!Escape()) return false;
        continue;
      }
      if (!Utf8Sequence()) return false;
    }
    return false;
  }

  // Only the escapes the model writes, each for the character it writes it for.
  bool Escape() {
    if (at_ + 1 >= text_.size()) return false;
    char kind = text_[at_ + 1];
    if (kind == '"' || kind == '\\' || kind == 'b' || kind == 'f' || kind == 'n' || kind == 'r' ||
        kind == 't') {
      at_ += 2;
      return true;
    }
    if (kind != 'u' || at_ + 6 > text_.size()) return false;
    std::string_view hex = text_.substr(at_ + 2, 4);
    if (hex[0] != '0' || hex[1] != '0' || !IsLowerHex(hex[2]) || !IsLowerHex(hex[3])) return false;
    int code = HexValue(hex[2]) * 16 + HexValue(hex[3]);
    if (code >= 0x20 || code == 0x08 || code == 0x09 || code == 0x0A || code == 0x0C ||
        code == 0x0D) {
      return false;
    }
    at_ += 6;
    return true;
  }

  // One well-formed UTF-8 sequence of two to four bytes (no overlong forms, no
  // surrogates, nothing above U+10FFFF).
  bool Utf8Sequence() {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
    std::size_t size = text_.size();
    unsigned char lead = bytes[at_];
    auto cont = [&](std::size_t i, unsigned char low, unsigned char high) {
      return at_ + i < size && bytes[at_ + i] >= low && bytes[at_ + i] <= high;
    };
    std::size_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = cont(1, 0x80, 0xBF) ? 2 : 0;
    } else if (lead == 0xE0) {
      length = cont(1, 0xA0, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
      length = cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
    } else if (lead == 0xED) {
      length = cont(1, 0x80, 0x9F) && cont(2, 0x80, 0xBF) ? 3 : 0;
    } else if (lead == 0xF0) {
      length = cont(1, 0x90, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      length = cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
    } else if (lead == 0xF4) {
      length = cont(1, 0x80, 0x8F) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
    }
    at_ += length;
    return length != 0;
  }

  bool Number() {
    std::size_t start = at_;
    bool negative = Take('-');
    std::size_t digits = at_;
    if (Take('0')) {
      if (IsDigit(Peek())) return false;
    } else {
      if (!IsDigit(Peek()) || Peek() == '0') return false;
      while (IsDigit(Peek())) ++at_;
    }
    std::size_t integerEnd = at_;
    bool fraction = false;
    if (Take('.')) {
      fraction = true;
      if (!IsDigit(Peek())) return false;
      while (IsDigit(Peek())) ++at_;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      fraction = true;
      ++at_;
      if (Peek() == '+' || Peek() == '-') ++at_;
      if (!IsDigit(Peek())) return false;
      while (IsDigit(Peek())) ++at_;
    }
    std::string_view token = text_.substr(start, at_ - start);
    if (!fraction) {
      // Read as a 64-bit integer and written back the same, except -0 (written 0) and
      // values beyond 64 bits (read as floating point).
      std::string_view magnitude = text_.substr(digits, integerEnd - digits);
      if (negative) {
        if (magnitude == "0") return false;
        std::int64_t value = 0;
        auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
        return error == std::errc() && end == token.data() + token.size();
      }
      std::uint64_t value = 0;
      auto [end, error] = std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), value);
      return error == std::errc() && end == magnitude.data() + magnitude.size();
    }
    double value = 0;
    auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (error != std::errc() || end != token.data() + token.size()) return false;
    return DumpJson(Json(value)) == token;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

bool IsNormalised(std::string_view text, std::vector<Member>* members) {
  if (members != nullptr) members->clear();
  Scanner scanner(text);
  return scanner.Whole(members);
}

std::string Unescape(std::string_view written) {
  std::string text;
  text.reserve(written.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    char c = written[i];
    if (c != '\\' || i + 1 >= written.size()) {
      text += c;
      continue;
    }
    char kind = written[++i];
    switch (kind) {
      case 'b': text += '\b'; break;
      case 'f': text += '\f'; break;
      case 'n': text += '\n'; break;
      case 'r': text += '\r'; break;
      case 't': text += '\t'; break;
      case 'u':  // \u00xx: a control character
        if (i + 4 < written.size()) {
          text += static_cast<char>(HexValue(written[i + 3]) * 16 + HexValue(written[i + 4]));
          i += 4;
        }
        break;
      default: text += kind; break;  // \" and \\ stand for themselves
    }
  }
  return text;
}

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsStructural(char c) {
  return c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}';
}

}  // namespace

bool RemoveBlanks(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  bool inString = false;
  bool blankSince = false;  // blanks since the last character kept
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (inString) {
      // Copy up to the next quote or backslash in one piece.
      std::size_t stop = text.find_first_of("\"\\", i);
      if (stop == std::string_view::npos) return false;  // unterminated
      out.append(text.data() + i, stop - i);
      if (text[stop] == '"') {
        out += '"';
        inString = false;
        i = stop + 1;
      } else {
        if (stop + 1 >= text.size()) return false;
        out.append(text.data() + stop, 2);
        i = stop + 2;
      }
      continue;
    }
    if (IsBlank(c)) {
      blankSince = true;
      ++i;
      continue;
    }
    if (blankSince && !out.empty() && !IsStructural(out.back()) && !IsStructural(c)) {
      return false;
    }
    blankSince = false;
    out += c;
    if (c == '"') inString = true;
    ++i;
  }
  return !inString;
}

}  // namespace quarlo::normalised_json
