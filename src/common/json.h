// The JSON document model: ordered objects, plus the reading rules every subsystem
// uses. Include it from .cpp files; headers read by many units keep it out.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quarlo {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects a document may have; deeper text does not read.
inline constexpr std::size_t kJsonMaxDepth = 256;

// Parses UTF-8 JSON text; false (and `out` untouched) on any syntax error, invalid
// UTF-8 or nesting deeper than kJsonMaxDepth. A repeated member keeps its first place
// and takes the later value.
bool ParseJson(std::string_view text, Json& out);
// Compact serialisation; invalid UTF-8 in strings is replaced, never thrown.
std::string DumpJson(const Json& value);
// Serialisation indented by `indent` spaces.
std::string DumpJsonIndented(const Json& value, int indent);
// The member as text when it exists and is a JSON string, else the default.
std::string JsonStr(const Json& object, std::string_view name, std::string_view fallback = "");
// JsonStr, trimmed.
std::string JsonTrimmedStr(const Json& object, std::string_view name);
// True when `object` is an object holding `name`.
bool JsonHas(const Json& object, std::string_view name);

}  // namespace quarlo
