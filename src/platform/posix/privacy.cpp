// Private files: from start-up on, everything the engine and its own children create is
// readable by this user only (the file-creation mask), existing data can be tightened,
// and a write beyond the file-size limit fails instead of ending the process. Programs
// started detached (the browser) get the user's own mask back.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>

#include "platform/platform.h"
#include "platform/system_path.h"

namespace quarlo::platform {
namespace {

std::atomic<int> g_userMask{-1};

}  // namespace

void KeepNewFilesPrivate() {
  mode_t previous = ::umask(077);
  int expected = -1;
  g_userMask.compare_exchange_strong(expected, static_cast<int>(previous));
}

int UserFileCreationMask() { return g_userMask.load(); }

bool MakeOwnerOnly(const std::string& path) {
  struct stat info;
  if (!IsSystemPath(path) || ::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) {
    return false;
  }
  mode_t mode = S_ISDIR(info.st_mode) ? 0700 : (info.st_mode & 0700);
  return (info.st_mode & 07777) == mode || ::chmod(path.c_str(), mode) == 0;
}

void IgnoreFileSizeLimitSignal() { ::signal(SIGXFSZ, SIG_IGN); }

}  // namespace quarlo::platform
