// Helpers shared by the suite's own source files: reading rules for members of its
// JSON documents (a member of the wrong type reads as the default, never as an
// error), the request body rule and the text-lines form of files and bodies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/text.h"

namespace quarlo::suite {

// The member when `object` is an object holding it; nullptr otherwise.
inline const Json* Member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

inline bool BoolMember(const Json& object, std::string_view name, bool fallback) {
  const Json* value = Member(object, name);
  return value != nullptr && value->is_boolean() ? value->get<bool>() : fallback;
}

// An integer member (a whole number in range); the default for anything else.
inline std::int64_t IntMember(const Json& object, std::string_view name, std::int64_t fallback) {
  const Json* value = Member(object, name);
  if (value == nullptr) return fallback;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_unsigned() && value->get<std::uint64_t>() <= INT64_MAX) {
    return static_cast<std::int64_t>(value->get<std::uint64_t>());
  }
  return fallback;
}

inline bool IsTrue(const Json& object, std::string_view name) {
  return BoolMember(object, name, false);
}

// Deepest nesting a request body may have: far beyond any real form, and shallow
// enough that writing it out again never exhausts a thread's stack.
inline constexpr int kMaxBodyDepth = 64;

// True when no array or object in the JSON text nests deeper than `maxDepth`.
inline bool NestingWithin(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// The request body object a suite route receives: the trimmed body parsed as JSON
// when it is an object (of a sane depth), else an empty object.
inline Json BodyObject(std::string_view body) {
  Json parsed;
  std::string trimmed = Trim(body);
  if (trimmed.empty() || !NestingWithin(trimmed, kMaxBodyDepth) || !ParseJson(trimmed, parsed) ||
      !parsed.is_object()) {
    return Json::object();
  }
  return parsed;
}

// Every line break (CR LF, LF or CR) becomes CR LF and the last line ends with one
// too; an empty text stays empty.
inline std::string CrlfLines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  if (!out.empty() && !EndsWith(out, "\r\n")) out += "\r\n";
  return out;
}

}  // namespace quarlo::suite
