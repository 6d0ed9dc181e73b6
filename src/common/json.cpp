// The JSON document model's reading and writing rules.
#include "common/json.h"

#include "common/text.h"

namespace quarlo {

bool ParseJson(std::string_view text, Json& out) {
  Json parsed = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return false;
  out = std::move(parsed);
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
