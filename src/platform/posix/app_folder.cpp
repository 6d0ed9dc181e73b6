// The app folder at start-up and the outbound transfer tool's location on POSIX.
// Libraries need no search folder here: the SQLite library is linked normally.
#include "platform/platform.h"

namespace quarlo::platform {

void UseAppFolder(const std::string& appDir) {
  if (FolderExists(appDir)) SetCurrentFolder(appDir);
}

std::string TransferToolPath(const std::string& appDir) {
  std::string found = FindProgram("curl");
  if (!found.empty()) return found;
  return JoinPath(appDir, "curl");
}

}  // namespace quarlo::platform
