// Which files of a folder running processes hold open, read from the descriptor
// links under /proc (Linux). No state, no lock.
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>

#include "platform/platform.h"
#include "platform/system_path.h"

namespace quarlo::platform {
namespace {

// True only for a non-empty name made wholly of ASCII digits, so "" and "12a" are false; this
// filters the numeric process and descriptor entries and skips ".", ".." and names such as "self".
bool AllDigits(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

}  // namespace

// Collects each /proc/<pid>/fd/<n> link whose target lies directly inside the folder; the set
// drops duplicates and sorts. Any failure gives an empty list, and unreadable processes are
// skipped.
std::vector<std::string> FilesHeldOpen(const std::string& folder) {
  char real[PATH_MAX];
  // realpath resolves links and "..", so the prefix is canonical and can be compared with the
  // descriptor link targets.
  if (!IsSystemPath(folder) || ::realpath(folder.c_str(), real) == nullptr) return {};
  std::string prefix = real;
  // The trailing slash keeps "/data" from matching "/database/x"; the root "/" already ends with
  // one.
  if (prefix.back() != '/') prefix += '/';

  std::set<std::string> names;
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return {};
  while (struct dirent* process = ::readdir(processes)) {
    if (!AllDigits(process->d_name)) continue;
    const std::string fdFolder = std::string("/proc/") + process->d_name + "/fd/";
    DIR* descriptors = ::opendir(fdFolder.c_str());
    if (descriptors == nullptr) continue;  // ended meanwhile, or another user's
    while (struct dirent* fd = ::readdir(descriptors)) {
      if (!AllDigits(fd->d_name)) continue;
      char target[PATH_MAX];
      ssize_t length = ::readlink((fdFolder + fd->d_name).c_str(), target, sizeof(target));
      // readlink adds no terminator, and a result that fills the whole buffer may be cut short, so
      // it is skipped.
      if (length <= 0 || static_cast<std::size_t>(length) >= sizeof(target)) continue;
      std::string_view path(target, static_cast<std::size_t>(length));
      if (path.size() <= prefix.size() || path.substr(0, prefix.size()) != prefix) continue;
      std::string_view name = path.substr(prefix.size());
      // Only direct children count: with prefix "/a/", the target "/a/b/c" leaves "b/c", which
      // holds a slash and is dropped.
      if (name.find('/') == std::string_view::npos) names.emplace(name);
    }
    ::closedir(descriptors);
  }
  ::closedir(processes);
  return {names.begin(), names.end()};
}

}  // namespace quarlo::platform
