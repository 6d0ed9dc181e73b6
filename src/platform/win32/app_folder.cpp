// The app folder at start-up on Windows: the current folder, the extra DLL search
// folder, and SQLite loaded from sqlite3.dll beside the executable when it is there;
// and the outbound transfer tool's location.
#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/sqlite_library.h"
#include "platform/win32/win32_util.h"

namespace quarlo::platform {

void UseAppFolder(const std::string& appDir) {
  if (!FolderExists(appDir)) return;
  SetCurrentFolder(appDir);
  ::SetDllDirectoryW(win32::WidenPath(appDir).c_str());
  std::string beside = JoinPath(appDir, "sqlite3.dll");
  if (FileExists(beside)) win32::LoadSqliteLibrary(beside);
}

std::string TransferToolPath(const std::string& appDir) {
  std::string systemRoot = GetEnv("SystemRoot");
  if (!systemRoot.empty()) {
    std::string system = systemRoot + "\\System32\\curl.exe";
    if (FileExists(system)) return system;
  }
  return JoinPath(appDir, "curl.exe");
}

}  // namespace quarlo::platform
