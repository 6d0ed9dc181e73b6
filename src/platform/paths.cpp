// Path text helpers that need no operating-system call: joining and splitting on the
// platform's separator ("/" is accepted as a separator everywhere).
#include "platform/platform.h"

namespace quarlo::platform {
namespace {

bool IsSeparator(char c) { return c == '/' || c == PathSeparator(); }

}  // namespace

std::string JoinPath(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  while (!name.empty() && IsSeparator(name.front())) name.remove_prefix(1);
  std::string joined(folder);
  if (!IsSeparator(joined.back())) joined += PathSeparator();
  joined += name;
  return joined;
}

std::string ParentFolder(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && IsSeparator(path[end - 1])) --end;  // "a/b/" names the folder "b"
  std::size_t cut = end;
  while (cut > 0 && !IsSeparator(path[cut - 1])) --cut;
  if (cut == 0) return "";
  std::size_t parentEnd = cut - 1;
  while (parentEnd > 0 && IsSeparator(path[parentEnd - 1])) --parentEnd;
  if (parentEnd == 0) return path.substr(0, 1);  // the root keeps its separator
  return path.substr(0, parentEnd);
}

}  // namespace quarlo::platform
