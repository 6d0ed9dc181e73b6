// Recognising JSON text that is already in the store's normalised form, the exact
// text the document model writes for its own reading of it, without building the
// document: a whole progress map sent by an interface (JSON.stringify writes the same
// form) is then stored as it came instead of being read and written again. Any text
// this cannot vouch for (spacing, another number form, other escapes, a repeated
// member, deep nesting) goes the long way. Pure functions; no lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarlo::normalised_json {

struct Member {
  std::string_view key;    // as written, between the quotes
  std::string_view value;  // the member's whole value text
};

// True when DumpJson(ParseJson(text)) would give `text` back unchanged. When the text
// is an object and `members` is given, it receives the object's members in order.
bool IsNormalised(std::string_view text, std::vector<Member>* members = nullptr);
// The text of a string written between quotes in normalised form (see Member::key).
std::string Unescape(std::string_view written);
// `text` without the blanks (space, tab, line feed, carriage return) between its
// tokens, so that a body written with spacing can be recognised too. False when a
// blank is the only thing between two tokens that would run together ("1 2", "tr ue"):
// such text is not JSON, and the document model's reader is left to say so.
bool RemoveBlanks(std::string_view text, std::string& out);

}  // namespace quarlo::normalised_json
