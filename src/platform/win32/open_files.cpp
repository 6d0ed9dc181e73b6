// Which files of a folder running processes hold open, on Windows: a file that
// cannot be opened without sharing is in use by someone (a writer still at work, such
// as another engine copy's transfer). The check opens each file for an instant and
// closes it at once. No state, no lock.
#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/win32_util.h"

namespace quarlo::platform {

std::vector<std::string> FilesHeldOpen(const std::string& folder) {
  std::vector<std::string> names;
  for (const FolderEntry& entry : ListFolder(folder)) {
    if (entry.isFolder) continue;
    std::wstring path = win32::WidenPath(JoinPath(folder, entry.name));
    HANDLE probe = ::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
      ::CloseHandle(probe);
    } else if (::GetLastError() == ERROR_SHARING_VIOLATION) {
      names.push_back(entry.name);
    }
  }
  return names;
}

}  // namespace quarlo::platform
