// Per-item changes to one section value: reading the operations of a change request
// and applying them. Pure functions over JSON values, used by the store under the
// API lock; nothing here touches the database.
//
// An object section takes "set" (a null value removes the member); a list section
// takes "insert", "remove" and "move", finding items by their identity: "feedUrl"
// in "subscriptions", "id" everywhere else. The one rule, which the interface's copy
// (ui/js/core/section-ops.js) follows too: a feed address is the same feed whatever the
// case of its ASCII letters and whatever characters up to U+0020 surround it (other
// letters and blanks count as written); any other id is the same when it is the same
// JSON value, strings by their exact text and numbers by their value (1 and 1.0 are
// one id).
//
// Newer wins: a "set" whose value is an object with a number "updatedAt" (the moment
// the device made that value, ms since 1970) is ignored when the member it would
// replace is an object with a larger number "updatedAt", so a device that was asleep
// or offline never puts back an older listening position over a newer one. Equal
// times, members without the stamp, new members and removals (null) always apply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.h"

namespace quarlo::section_ops {

enum class Kind { kObject, kList };

struct Op {
  enum class Type { kSet, kInsert, kRemove, kMove };
  Type type = Type::kSet;
  std::string key;                      // set
  Json value;                           // set: the new value; insert: the item
  Json id;                              // remove, move
  std::optional<std::uint64_t> index;   // insert (none = append), move
};

// Reads a change's operations; on failure returns the message for the user and
// `out` is unspecified. Every operation of one change is of one kind.
std::optional<std::string> ReadOps(const Json& ops, std::vector<Op>& out);
Kind KindOf(const std::vector<Op>& ops);  // ops must not be empty
// The operations in the form the change log keeps and other devices receive: only
// the members each operation uses.
Json OpsToJson(const std::vector<Op>& ops);

// A section value changed in place, item by item. An object keeps each member as its
// written text (a progress map of years is then a fraction of its size as a document,
// is read without building one, and is written back by joining the texts) with an
// index of the member names, so one "set" costs the same for ten members or fifty
// thousand. A list is kept as a document.
class SectionValue {
 public:
  // The value of a section's stored text; nullopt when the text is not JSON. Blank
  // text is null.
  static std::optional<SectionValue> Read(std::string section, std::string_view text);
  // A value already read.
  SectionValue(std::string section, Json value);

  // nullopt when the value is of that kind (a null value becomes an empty one of the
  // kind on the first change); otherwise the message for the user.
  std::optional<std::string> CheckKind(Kind kind) const;
  // The value must be of the operation's kind (CheckKind). Never fails otherwise: an
  // item that is not there is not removed or moved, an index past the end appends.
  // False only for a "set" ignored because the member holds a newer value (above).
  bool Apply(const Op& op);
  // Whether Apply would take the op (false: a set older than the stored entry), unchanged.
  bool WouldApply(const Op& op);
  // The value as the document model writes it.
  std::string Text() const;

 private:
  struct Member {
    std::string name;  // written: quoted and escaped
    std::string text;  // the value, written
  };

  explicit SectionValue(std::string section) : section_(std::move(section)) {}
  bool Set(const std::string& key, const Json& value);
  void Insert(Json&& item, std::optional<std::uint64_t> index);
  void Remove(const Json& id);
  void Move(const Json& id, std::uint64_t index);
  std::optional<std::size_t> FindMember(const std::string& writtenName);
  std::optional<std::size_t> FindItem(const std::optional<std::string>& identity) const;
  std::optional<std::string> ItemIdentity(const Json& item) const;
  std::optional<std::string> IdIdentity(const Json& id) const;

  std::string section_;
  bool isObject_ = false;
  std::vector<Member> members_;  // when isObject_
  Json value_;                   // otherwise
  // Written member name hash → position, built on first use for large objects; dropped
  // when a member is removed (positions shift) and rebuilt on the next lookup.
  std::unordered_multimap<std::size_t, std::size_t> memberIndex_;
  bool indexed_ = false;
};

}  // namespace quarlo::section_ops
