// Whole-file reads and crash-safe writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarlo {

// The whole file's bytes; nullopt when it cannot be opened or read.
std::optional<std::string> ReadFileBytes(const std::string& path);
// Writes to a temporary file beside `path`, flushes it to disk and renames it into
// place, so a crash never leaves half a file. `ownerOnly` creates it readable by
// this user only.
bool WriteFileAtomic(const std::string& path, std::string_view bytes, bool ownerOnly = false);

}  // namespace quarlo
