// The JSON document model's reading and writing rules. Text is read through a SAX
// pass that builds the document itself: nesting deeper than kJsonMaxDepth is refused
// (so no later copy, comparison or serialisation can recurse without bound), and a
// large object is built in linear time (the document model's own object type looks
// each new member up one by one).
#include "common/json.h"

#include <unordered_map>
#include <utility>
#include <vector>

#include "common/text.h"

namespace quarlo {
namespace {

// Objects up to this size find a repeated member by a plain scan; larger ones keep an
// index of their member names while they are being read.
constexpr std::size_t kIndexFrom = 16;

class DocumentBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return Add(Json(nullptr)); }
  bool boolean(bool value) { return Add(Json(value)); }
  bool number_integer(number_integer_t value) { return Add(Json(value)); }
  bool number_unsigned(number_unsigned_t value) { return Add(Json(value)); }
  bool number_float(number_float_t value, const string_t&) { return Add(Json(value)); }
  bool string(string_t& value) { return Add(Json(std::move(value))); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return Open(Json::object()); }
  bool key(string_t& name) {
    key_ = std::move(name);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Json::array()); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  bool Done() const { return done_; }
  Json TakeRoot() { return std::move(root_); }

 private:
  struct Frame {
    Json* value;
    std::unordered_map<std::string, std::size_t> index;  // member name → position
  };
  using Members = Json::object_t::Container;

  // Places a value in the open container (or as the whole document) and returns it.
  Json* Place(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      done_ = true;
      return &root_;
    }
    Frame& frame = open_.back();
    if (frame.value->is_array()) {
      auto& items = frame.value->get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    // A repeated member keeps its first place and takes the later value.
    Members& members = frame.value->get_ref<Json::object_t&>();
    std::size_t at = members.size();
    if (members.size() < kIndexFrom) {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == key_) {
          at = i;
          break;
        }
      }
    } else {
      if (frame.index.empty()) {
        frame.index.reserve(members.size() * 2);
        for (std::size_t i = 0; i < members.size(); ++i) frame.index.emplace(members[i].first, i);
      }
      auto [found, added] = frame.index.try_emplace(key_, members.size());
      at = found->second;
    }
    if (at < members.size()) {
      members[at].second = std::move(value);
      return &members[at].second;
    }
    members.emplace_back(std::move(key_), std::move(value));
    return &members.back().second;
  }

  bool Add(Json&& value) {
    Place(std::move(value));
    return true;
  }

  bool Open(Json&& container) {
    if (open_.size() >= kJsonMaxDepth) return false;
    Json* placed = Place(std::move(container));
    done_ = false;
    open_.push_back(Frame{placed, {}});
    return true;
  }

  bool Close() {
    open_.pop_back();
    done_ = open_.empty();
    return true;
  }

  Json root_;
  std::vector<Frame> open_;
  std::string key_;
  bool done_ = false;
};

}  // namespace

bool ParseJson(std::string_view text, Json& out) {
  // The underlying reader takes a zero byte for the end of the text and would ignore
  // whatever follows it; JSON never holds one outside a string (where it is refused too).
  if (text.find('\0') != std::string_view::npos) return false;
  DocumentBuilder builder;
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                            /*strict=*/true);
  if (!ok || !builder.Done()) return false;
  out = builder.TakeRoot();
  return true;
}

std::string DumpJson(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string DumpJsonIndented(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string JsonStr(const Json& object, std::string_view name, std::string_view fallback) {
  if (!object.is_object()) return std::string(fallback);
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::string(fallback);
  return it->get<std::string>();
}

std::string JsonTrimmedStr(const Json& object, std::string_view name) {
  return Trim(JsonStr(object, name));
}

bool JsonHas(const Json& object, std::string_view name) {
  return object.is_object() && object.find(name) != object.end();
}

}  // namespace quarlo
