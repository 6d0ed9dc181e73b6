// Files and folders on Windows: existence, sizes and times, folder creation and
// listing, replacing renames, and a read-only handle opened with full sharing (a
// file being played can still be replaced or deleted). Paths are UTF-8 in, UTF-16
// to the system; a path with an embedded NUL names no file (WidenPath).
#include <windows.h>

#include <vector>

#include "platform/platform.h"
#include "platform/win32/win32_util.h"

namespace quarlo::platform {
namespace {

using win32::Handle;
using win32::Narrow;
using win32::WidenPath;

// An empty path is rejected before the system call. Missing or inaccessible paths return false,
// leaving data unset.
bool Attributes(const std::string& path, WIN32_FILE_ATTRIBUTE_DATA& data) {
  return !path.empty() &&
         ::GetFileAttributesExW(WidenPath(path).c_str(), GetFileExInfoStandard, &data) != 0;
}

bool IsFolder(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

std::uint64_t Combine(DWORD high, DWORD low) {
  // For example, high 1 and low 5 give 4294967301.
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

class Win32ReadOnlyFile final : public ReadOnlyFile {
 public:
  explicit Win32ReadOnlyFile(Handle file) : file_(std::move(file)) {}

  std::uint64_t Size() const override {
    LARGE_INTEGER size;
    // A failed size query returns 0, the same as an empty file.
    return ::GetFileSizeEx(file_.Get(), &size) ? static_cast<std::uint64_t>(size.QuadPart) : 0;
  }

  std::int64_t Read(char* buffer, std::size_t count) override {
    // One read is capped at 2^30 bytes because ReadFile takes a DWORD. Callers can get fewer bytes
    // than asked, 0 at end of file and -1 on error.
    DWORD want = count > 0x40000000 ? 0x40000000 : static_cast<DWORD>(count);
    DWORD got = 0;
    if (!::ReadFile(file_.Get(), buffer, want, &got, nullptr)) {
      return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    }
    return static_cast<std::int64_t>(got);
  }

  bool Seek(std::uint64_t offset) override {
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    // The offset is absolute, measured from the start of the file.
    return ::SetFilePointerEx(file_.Get(), to, nullptr, FILE_BEGIN) != 0;
  }

 private:
  Handle file_;
};

}  // namespace

char PathSeparator() { return '\\'; }

std::string AppDir() {
  // Computed once. When the module path is cut off, GetModuleFileNameW returns the full buffer
  // size, so the buffer doubles (260, 520, ...) until the length fits with room to spare.
  static const std::string dir = [] {
    std::wstring exe(MAX_PATH, L'\0');
    for (;;) {
      DWORD length = ::GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
      if (length == 0) {
        exe.clear();
        break;
      }
      if (length < exe.size()) {
        exe.resize(length);
        break;
      }
      exe.resize(exe.size() * 2);
    }
    // If the module path cannot be read, a fixed program name is resolved against the current
    // folder instead.
    std::string full = AbsolutePath(exe.empty() ? std::string("QuarloPod.exe") : Narrow(exe));
    std::string folder = ParentFolder(full);
    // The folder always ends in a separator, so callers can append a file name directly.
    if (folder.empty() || (folder.back() != '\\' && folder.back() != '/')) folder += '\\';
    return folder;
  }();
  return dir;
}

std::string AbsolutePath(const std::string& path) {
  if (path.empty()) return path;
  std::wstring wide = WidenPath(path);
  DWORD length = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (length == 0) return path;
  std::wstring full(length, L'\0');
  length = ::GetFullPathNameW(wide.c_str(), length, full.data(), nullptr);
  // A second length at or above the buffer size means the result did not fit. On this and every
  // other failure the input path is returned unchanged.
  if (length == 0 || length >= full.size()) return path;
  full.resize(length);
  return Narrow(full);
}

bool SetCurrentFolder(const std::string& path) {
  return ::SetCurrentDirectoryW(WidenPath(path).c_str()) != 0;
}

bool FileExists(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  return Attributes(path, data) && !IsFolder(data.dwFileAttributes);
}

bool FolderExists(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  return Attributes(path, data) && IsFolder(data.dwFileAttributes);
}

bool CreateFolders(const std::string& path) {
  if (path.empty()) return false;
  if (FolderExists(path)) return true;
  // Missing ancestors are created first, recursively. The recursion stops at a drive ("C:") and at
  // a parent equal to the path itself. The recursive result is ignored; the final creation and
  // check decide.
  std::string parent = ParentFolder(path);
  // "C:" (a drive) is no folder to create.
  if (!parent.empty() && parent != path && parent.back() != ':' && !FolderExists(parent)) {
    CreateFolders(parent);
  }
  // Another thread or process may create it at the same moment.
  win32::OwnerOnlySecurity security(true);
  // Owner-only, inheritable access is used only after KeepNewFilesPrivate; otherwise the folder
  // gets the default access list.
  SECURITY_ATTRIBUTES* attributes = win32::NewFilesPrivate() ? security.Attributes() : nullptr;
  if (!::CreateDirectoryW(WidenPath(path).c_str(), attributes) &&
      ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return false;
  }
  // Checked again because ERROR_ALREADY_EXISTS also comes back when a file of that name exists,
  // and that must return false.
  return FolderExists(path);
}

std::optional<std::uint64_t> FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  // A folder gives nullopt, while FileModifiedTime accepts folders.
  if (!Attributes(path, data) || IsFolder(data.dwFileAttributes)) return std::nullopt;
  return Combine(data.nFileSizeHigh, data.nFileSizeLow);
}

std::optional<std::int64_t> FileModifiedTime(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!Attributes(path, data)) return std::nullopt;
  return win32::FileTimeToUnix(data.ftLastWriteTime);
}

bool SetFileModifiedTime(const std::string& path, std::int64_t unixSeconds) {
  // Only attribute-write access is asked for. Backup semantics let a folder be opened too, and
  // full sharing keeps open readers from blocking the call.
  Handle file(::CreateFileW(WidenPath(path).c_str(), FILE_WRITE_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.Valid()) return false;
  FILETIME written = win32::UnixToFileTime(unixSeconds);
  // Only the last-write time changes; the null arguments leave creation and access times as they
  // were.
  return ::SetFileTime(file.Get(), nullptr, nullptr, &written) != 0;
}

bool RemoveFile(const std::string& path) { return ::DeleteFileW(WidenPath(path).c_str()) != 0; }

bool RenameFile(const std::string& from, const std::string& to) {
  // An existing target is replaced. Write-through makes the call return only after the move
  // reaches the disk.
  return ::MoveFileExW(WidenPath(from).c_str(), WidenPath(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

std::vector<FolderEntry> ListFolder(const std::string& path) {
  std::vector<FolderEntry> entries;
  if (path.empty()) return entries;
  // The pattern is "folder\*". Basic info leaves out the short 8.3 names, and large fetch asks for
  // bigger batches per call.
  std::wstring pattern = WidenPath(JoinPath(path, "*"));
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  // A missing or unreadable folder gives an empty list, just like an empty folder.
  if (search == INVALID_HANDLE_VALUE) return entries;
  do {
    std::wstring_view name = found.cFileName;
    // continue in a do-while jumps to the loop condition, so FindNextFileW still advances past "."
    // and "..".
    if (name == L"." || name == L"..") continue;
    FolderEntry entry;
    entry.name = Narrow(name);
    entry.isFolder = IsFolder(found.dwFileAttributes);
    entry.size = entry.isFolder ? 0 : Combine(found.nFileSizeHigh, found.nFileSizeLow);
    entry.modifiedTime = win32::FileTimeToUnix(found.ftLastWriteTime);
    entries.push_back(std::move(entry));
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  return entries;
}

std::unique_ptr<ReadOnlyFile> ReadOnlyFile::Open(const std::string& path) {
  // A folder path gives null, just as a failed open does.
  if (FolderExists(path)) return nullptr;
  Handle file(::CreateFileW(WidenPath(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  // Only a file on disk is kept: a pipe or a device (CON, COM1) is nothing to read whole.
  if (!file.Valid() || ::GetFileType(file.Get()) != FILE_TYPE_DISK) return nullptr;
  return std::make_unique<Win32ReadOnlyFile>(std::move(file));
}

}  // namespace quarlo::platform
