// Whole-file reads and crash-safe writes (temporary file, flush, rename).
#include "common/files.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>

#include "common/crypto.h"
#include "platform/platform.h"

namespace quarlo {

std::optional<std::string> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

bool WriteFileAtomic(const std::string& path, std::string_view bytes, bool ownerOnly) {
  const std::string temp = path + "." + HexEncode(RandomBytes(6)) + ".tmp";
  if (!platform::WriteFileDurably(temp, bytes, ownerOnly)) {
    platform::RemoveFile(temp);
    return false;
  }
  if (!platform::RenameFile(temp, path)) {
    platform::RemoveFile(temp);
    return false;
  }
  return true;
}

}  // namespace quarlo
