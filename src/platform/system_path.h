// The check every file call of the platform layer makes before it hands a path to the
// system. The system reads a path up to its first NUL, so a path with an embedded NUL
// would reach a shorter name, another file than the caller's ("notes.json\0.tmp" is
// "notes.json"): such a path, like an empty one, names no file at all. Shared by the
// posix and win32 halves only.
#pragma once

#include <string_view>

namespace quarlo::platform {

inline bool IsSystemPath(std::string_view path) {
  return !path.empty() && path.find('\0') == std::string_view::npos;
}

}  // namespace quarlo::platform
