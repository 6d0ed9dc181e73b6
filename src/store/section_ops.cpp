// Reading and applying per-item changes (see section_ops.h). No lock: a SectionValue
// belongs to the store, which callers use under the API lock.
#include "store/section_ops.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <iterator>
#include <string_view>
#include <utility>

#include "common/text.h"
#include "store/normalised_json.h"

namespace quarlo::section_ops {
namespace {

// Objects this small find a member by a plain scan.
constexpr std::size_t kIndexFrom = 16;


// The empty string is returned only for a value outside the four enumerators.
const char* TypeName(Op::Type type) {
  switch (type) {
    case Op::Type::kSet: return "set";
    case Op::Type::kInsert: return "insert";
    case Op::Type::kRemove: return "remove";
    case Op::Type::kMove: return "move";
  }
  return "";
}

// "set" changes an object section; every other operation changes a list section.
Kind KindOfType(Op::Type type) { return type == Op::Type::kSet ? Kind::kObject : Kind::kList; }

// Positions are 1-based, because ReadOps passes out.size() + 1.
std::string Label(std::size_t position, Op::Type type) {
  return "Operation " + std::to_string(position) + " (" + TypeName(type) + ")";
}

// A whole number 0 or more; nullopt otherwise.
std::optional<std::uint64_t> ReadIndex(const Json& value) {
  // A negative integer or a floating-point number such as 2.0 gives nullopt.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// Fills op from one raw operation and returns an error message or nullopt; after an error, op may
// be partly filled.
std::optional<std::string> ReadOp(const Json& raw, std::size_t position, Op& op) {
  std::string number = "Operation " + std::to_string(position);
  if (!raw.is_object()) return number + " is not an object.";
  auto name = raw.find("op");
  if (name == raw.end() || !name->is_string()) {
    return number + " has no \"op\"; use \"set\", \"insert\", \"remove\" or \"move\".";
  }
  const std::string& text = name->get_ref<const std::string&>();
  if (text == "set") {
    op.type = Op::Type::kSet;
  } else if (text == "insert") {
    op.type = Op::Type::kInsert;
  } else if (text == "remove") {
    op.type = Op::Type::kRemove;
  } else if (text == "move") {
    op.type = Op::Type::kMove;
  } else {
    return number + ": " + DumpJson(Json(text)) +
           " is not an operation; use \"set\", \"insert\", \"remove\" or \"move\".";
  }
  std::string label = Label(position, op.type);
  auto member = [&raw](const char* key) -> const Json* {
    auto found = raw.find(key);
    return found == raw.end() ? nullptr : &*found;
  };
  switch (op.type) {
    case Op::Type::kSet: {
      const Json* key = member("key");
      if (key == nullptr || !key->is_string()) return label + " needs a text \"key\".";
      const Json* value = member("value");
      // A null value is still an operation: Set takes it as removal of the member.
      if (value == nullptr) return label + " needs a \"value\" (null removes the member).";
      op.key = key->get<std::string>();
      op.value = *value;
      break;
    }
    case Op::Type::kInsert: {
      const Json* item = member("item");
      if (item == nullptr) return label + " needs an \"item\".";
      op.value = *item;
      break;
    }
    case Op::Type::kRemove:
    case Op::Type::kMove: {
      const Json* id = member("id");
      if (id == nullptr || id->is_null()) return label + " needs the \"id\" of the item.";
      op.id = *id;
      break;
    }
  }
  // An "index" is ignored on set and remove, optional on insert and required on move.
  const Json* index = member("index");
  if (op.type == Op::Type::kMove && index == nullptr) return label + " needs an \"index\".";
  if ((op.type == Op::Type::kMove || op.type == Op::Type::kInsert) && index != nullptr) {
    op.index = ReadIndex(*index);
    if (!op.index) return label + ": \"index\" must be a whole number, 0 or more.";
  }
  return std::nullopt;
}

// The "updatedAt" stamp of an object value, when it has a number one.
std::optional<double> UpdatedAt(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto stamp = value.find("updatedAt");
  if (stamp == value.end() || !stamp->is_number()) return std::nullopt;
  return stamp->get<double>();
}

// True when `value` carries an older stamp than the stored member's text. Only the
// member being replaced is read, and only when the new value has a stamp.
bool OlderThan(const Json& value, const std::string& storedText) {
  // Equal stamps are not older, so the replacement goes ahead. A stored member that is not an
  // object, or does not parse, never blocks it.
  std::optional<double> incoming = UpdatedAt(value);
  if (!incoming || storedText.empty() || storedText.front() != '{') return false;
  Json stored;
  if (!ParseJson(storedText, stored)) return false;
  std::optional<double> kept = UpdatedAt(stored);
  return kept && *incoming < *kept;
}

}  // namespace

// out is cleared first; on an error it holds the operations read so far. An empty array is
// accepted and leaves out empty.
std::optional<std::string> ReadOps(const Json& ops, std::vector<Op>& out) {
  out.clear();
  if (!ops.is_array()) return "The change has no list of operations (\"ops\").";
  out.reserve(ops.size());
  for (const Json& raw : ops) {
    Op op;
    if (auto error = ReadOp(raw, out.size() + 1, op)) return error;
    // Every operation is compared with the first one, so a mix such as set followed by insert is
    // refused at the insert's position.
    if (!out.empty() && KindOfType(op.type) != KindOfType(out.front().type)) {
      return Label(out.size() + 1, op.type) + " cannot follow \"" +
             TypeName(out.front().type) +
             "\": one change holds either \"set\" operations for an object section or "
             "\"insert\", \"remove\" and \"move\" for a list section.";
    }
    out.push_back(std::move(op));
  }
  return std::nullopt;
}

// ops must not be empty, because front() is read.
Kind KindOf(const std::vector<Op>& ops) { return KindOfType(ops.front().type); }

// Inverse of ReadOps: each entry carries the members that ReadOps requires for its type, and
// "index" only when one is set.
Json OpsToJson(const std::vector<Op>& ops) {
  Json list = Json::array();
  for (const Op& op : ops) {
    Json entry = Json::object();
    entry["op"] = TypeName(op.type);
    switch (op.type) {
      case Op::Type::kSet:
        entry["key"] = op.key;
        entry["value"] = op.value;
        break;
      case Op::Type::kInsert:
        entry["item"] = op.value;
        break;
      case Op::Type::kRemove:
      case Op::Type::kMove:
        entry["id"] = op.id;
        break;
    }
    if (op.index) entry["index"] = *op.index;
    list.push_back(std::move(entry));
  }
  return list;
}

std::optional<SectionValue> SectionValue::Read(std::string section, std::string_view text) {
  // Text made only of bytes at or below 32, including empty text, reads as a null value, which
  // accepts either kind.
  bool blank = std::all_of(text.begin(), text.end(),
                           [](char c) { return static_cast<unsigned char>(c) <= 32; });
  if (blank) return SectionValue(std::move(section), Json());
  // The usual case: text this store wrote, read member by member without a document.
  std::vector<normalised_json::Member> members;
  // Fast path: normalised object text is split into members without building a document. The
  // member key is wrapped in quotes, so the name matches how DumpJson writes it.
  if (!text.empty() && text.front() == '{' && normalised_json::IsNormalised(text, &members)) {
    SectionValue value(std::move(section));
    value.isObject_ = true;
    value.members_.reserve(members.size());
    for (const auto& member : members) {
      value.members_.push_back({"\"" + std::string(member.key) + "\"", std::string(member.value)});
    }
    return value;
  }
  Json parsed;
  // Any other text is parsed in full; text that does not parse gives nullopt.
  if (!ParseJson(text, parsed)) return std::nullopt;
  return SectionValue(std::move(section), std::move(parsed));
}

// An object is kept as a list of members whose name and value texts are written by DumpJson, in
// the object's order; any other value is kept whole.
SectionValue::SectionValue(std::string section, Json value) : section_(std::move(section)) {
  if (!value.is_object()) {
    value_ = std::move(value);
    return;
  }
  isObject_ = true;
  members_.reserve(value.size());
  for (const auto& [name, member] : value.items()) {
    members_.push_back({DumpJson(Json(name)), DumpJson(member)});
  }
}

// A null value accepts both kinds, an object accepts only set, a list accepts only list
// operations, and any scalar refuses both.
std::optional<std::string> SectionValue::CheckKind(Kind kind) const {
  std::string name = DumpJson(Json(section_));
  if (isObject_) {
    if (kind == Kind::kObject) return std::nullopt;
    return "Section " + name + " is an object: change it with \"set\".";
  }
  if (value_.is_null()) return std::nullopt;
  if (value_.is_array()) {
    if (kind == Kind::kList) return std::nullopt;
    return "Section " + name + " is a list: change it with \"insert\", \"remove\" and \"move\".";
  }
  return "Section " + name +
         " holds neither an object nor a list, so it cannot be changed item by item.";
}

bool SectionValue::Apply(const Op& op) {
  // The first operation decides the shape of a null value: set makes an empty object, and any list
  // operation makes an empty array.
  if (!isObject_ && value_.is_null()) {
    if (op.type == Op::Type::kSet) {
      isObject_ = true;
    } else {
      value_ = Json::array();
    }
  }
  // Only Set can return false, for an older stamp. List operations report true even when their id
  // matches no item.
  switch (op.type) {
    case Op::Type::kSet: return Set(op.key, op.value);
    case Op::Type::kInsert: Insert(Json(op.value), op.index); break;
    case Op::Type::kRemove: Remove(op.id); break;
    case Op::Type::kMove: Move(op.id, op.index.value_or(0)); break;
  }
  return true;
}

// Runs the same stamp test as Set without changing anything; removals, new members and non-object
// values always count as applied.
bool SectionValue::WouldApply(const Op& op) {
  if (op.type != Op::Type::kSet || op.value.is_null() || !isObject_) return true;
  std::optional<std::size_t> at = FindMember(DumpJson(Json(op.key)));
  return !at || !OlderThan(op.value, members_[*at].text);
}

std::string SectionValue::Text() const {
  if (!isObject_) return DumpJson(value_);
  // The reserve counts two braces plus, for each member, its name, text, colon and a comma, which
  // is one byte more than the written text.
  std::size_t size = 2;
  for (const Member& member : members_) size += member.name.size() + member.text.size() + 2;
  std::string text;
  text.reserve(size);
  text += '{';
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (i > 0) text += ',';
    text += members_[i].name;
    text += ':';
    text += members_[i].text;
  }
  text += '}';
  return text;
}

// With fewer than 16 members this scans in order. Otherwise it builds a lazy multimap from name
// hash to position and compares names to resolve hash collisions.
std::optional<std::size_t> SectionValue::FindMember(const std::string& writtenName) {
  if (members_.size() < kIndexFrom) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (members_[i].name == writtenName) return i;
    }
    return std::nullopt;
  }
  std::hash<std::string_view> hash;
  if (!indexed_) {
    memberIndex_.clear();
    memberIndex_.reserve(members_.size() * 2);
    for (std::size_t i = 0; i < members_.size(); ++i) memberIndex_.emplace(hash(members_[i].name), i);
    indexed_ = true;
  }
  auto [first, last] = memberIndex_.equal_range(hash(writtenName));
  for (auto it = first; it != last; ++it) {
    if (members_[it->second].name == writtenName) return it->second;
  }
  return std::nullopt;
}

// Names and values are kept as the document model writes them, so joining them gives
// the same text as writing the whole object.
bool SectionValue::Set(const std::string& key, const Json& value) {
  // The name is looked up in its written form, quotes and escapes included, as members_ holds it.
  std::string name = DumpJson(Json(key));
  std::optional<std::size_t> at = FindMember(name);
  if (value.is_null()) {
    // Removing an absent member is a no-op that still reports success.
    if (!at) return true;
    members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(*at));
    indexed_ = false;  // later positions moved down by one
    memberIndex_.clear();
    return true;
  }
  if (at) {
    if (OlderThan(value, members_[*at].text)) return false;
    members_[*at].text = DumpJson(value);
    return true;
  }
  // A new member goes at the end, so existing members keep their order. A built index only gains
  // the new position.
  members_.push_back({std::move(name), DumpJson(value)});
  if (indexed_) {
    memberIndex_.emplace(std::hash<std::string_view>()(members_.back().name), members_.size() - 1);
  }
  return true;
}

std::optional<std::string> SectionValue::ItemIdentity(const Json& item) const {
  // Subscriptions are identified by feedUrl and other lists by "id". An item without one has no
  // identity and never matches another.
  if (!item.is_object()) return std::nullopt;
  if (section_ == "subscriptions") {
    auto feed = item.find("feedUrl");
    if (feed == item.end()) return std::nullopt;
    return IdIdentity(*feed);
  }
  auto id = item.find("id");
  if (id == item.end()) return std::nullopt;
  return IdIdentity(*id);
}

// Subscriptions are the same feed whatever the case and blanks of its address, as
// search and the interface see them.
std::optional<std::string> SectionValue::IdIdentity(const Json& id) const {
  if (id.is_null()) return std::nullopt;
  if (section_ == "subscriptions") {
    if (!id.is_string()) return std::nullopt;
    std::string key = LowerAscii(Trim(id.get_ref<const std::string&>()));
    if (key.empty()) return std::nullopt;
    return key;
  }
  // A number by its value, as a browser reads it: 1, 1.0 and 1e0 are one id.
  if (id.is_number()) {
    double value = id.get<double>();
    if (value == 0) value = 0;  // -0 is 0
    char text[32];
    auto written = std::to_chars(text, text + sizeof text, value);
    // For example, 1, 1.0 and 1e0 all give "#1". The "#" prefix keeps the number apart from the
    // string "1", whose identity is its quoted JSON text.
    return "#" + std::string(text, written.ptr);
  }
  // Any other id is identified by its JSON text, so the string a gives "\"a\"".
  return DumpJson(id);
}

std::optional<std::size_t> SectionValue::FindItem(
    const std::optional<std::string>& identity) const {
  // A missing identity never matches, even an item that also has none. value_ must hold an array.
  if (!identity) return std::nullopt;
  const auto& items = value_.get_ref<const Json::array_t&>();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (ItemIdentity(items[i]) == identity) return i;
  }
  return std::nullopt;
}

void SectionValue::Insert(Json&& item, std::optional<std::uint64_t> index) {
  auto& items = value_.get_ref<Json::array_t&>();
  // An item with the same identity is removed first, so an insert replaces it instead of adding a
  // duplicate.
  if (std::optional<std::size_t> at = FindItem(ItemIdentity(item))) {
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(*at));
  }
  // The index counts positions after that removal and is capped at the size. With three items,
  // index 10 appends, and no index also appends.
  std::size_t to = index ? static_cast<std::size_t>(std::min<std::uint64_t>(*index, items.size()))
                         : items.size();
  items.insert(items.begin() + static_cast<std::ptrdiff_t>(to), std::move(item));
}

void SectionValue::Remove(const Json& id) {
  auto& items = value_.get_ref<Json::array_t&>();
  // An id that matches no item leaves the list unchanged.
  if (std::optional<std::size_t> at = FindItem(IdIdentity(id))) {
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(*at));
  }
}

void SectionValue::Move(const Json& id, std::uint64_t index) {
  auto& items = value_.get_ref<Json::array_t&>();
  std::optional<std::size_t> at = FindItem(IdIdentity(id));
  if (!at) return;
  Json item = std::move(items[*at]);
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(*at));
  // The index counts positions after the item is taken out. In [a,b,c], moving a to 2 gives
  // [b,c,a], and moving a to 1 gives [b,a,c].
  std::size_t to = static_cast<std::size_t>(std::min<std::uint64_t>(index, items.size()));
  items.insert(items.begin() + static_cast<std::ptrdiff_t>(to), std::move(item));
}

}  // namespace quarlo::section_ops
