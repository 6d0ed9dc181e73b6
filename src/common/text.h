// Small text helpers shared by every subsystem. Trimming removes characters with
// code 32 or below; case changes touch ASCII letters only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarlo {

std::string Trim(std::string_view text);
std::string LowerAscii(std::string_view text);
std::string UpperAscii(std::string_view text);
bool StartsWith(std::string_view text, std::string_view prefix);
bool EndsWith(std::string_view text, std::string_view suffix);
// Splits at every occurrence of the separator; empty pieces are kept.
std::vector<std::string> Split(std::string_view text, char separator);
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to);
// A whole decimal integer with an optional sign and nothing else; nullopt otherwise.
std::optional<std::int64_t> ParseInt64(std::string_view text);
// The value of a hexadecimal digit (either case); -1 for any other character.
int HexDigitValue(char c);
// Escapes a text as the inside of a JSON string (quote, backslash, control characters).
std::string JsonEscape(std::string_view text);

}  // namespace quarlo
