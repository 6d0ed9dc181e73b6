// Files and folders on POSIX: existence, sizes and times, folder creation and
// listing, atomic rename, and a read-only file handle over open/read/lseek. A path
// with an embedded NUL names no file here (system_path.h).
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/platform.h"
#include "platform/system_path.h"

namespace quarlo::platform {
namespace {

// stat follows symbolic links, so FileExists and FolderExists judge a link by its target.
bool StatPath(const std::string& path, struct stat& info) {
  return IsSystemPath(path) && ::stat(path.c_str(), &info) == 0;
}

// Owns the descriptor and closes it when destroyed; reads go on from the current offset that Seek
// sets.
class PosixReadOnlyFile final : public ReadOnlyFile {
 public:
  explicit PosixReadOnlyFile(int fd) : fd_(fd) {}
  ~PosixReadOnlyFile() override { ::close(fd_); }

  std::uint64_t Size() const override {
    struct stat info;
    // Read fresh each call, so a file that grows shows its new size; a failed fstat gives 0, which
    // looks like an empty file.
    return ::fstat(fd_, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  }

  // Returns the byte count, 0 at end of file or -1 on error, and retries a call interrupted by a
  // signal; a read may return fewer bytes than asked.
  std::int64_t Read(char* buffer, std::size_t count) override {
    for (;;) {
      ssize_t got = ::read(fd_, buffer, count);
      if (got >= 0) return got;
      if (errno != EINTR) return -1;
    }
  }

  // The offset counts from the start of the file; lseek accepts a place past the end, and a later
  // Read there returns 0.
  bool Seek(std::uint64_t offset) override {
    return ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(-1);
  }

 private:
  int fd_;
};

}  // namespace

char PathSeparator() { return '/'; }

// Worked out once and cached for the life of the process. readlink writes no terminating zero, so
// its returned length bounds the string. When it fails, the executable is taken to be quarlo-pod
// in the current folder. The result always ends in '/'.
std::string AppDir() {
  static const std::string dir = [] {
    char buffer[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    std::string exe = length > 0 ? std::string(buffer, static_cast<std::size_t>(length))
                                 : AbsolutePath("quarlo-pod");
    std::string folder = ParentFolder(exe);
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
  }();
  return dir;
}

// On error the input comes back unchanged. lexically_normal only rewrites the text, without
// resolving links: "/a/b/../c" becomes "/a/c".
std::string AbsolutePath(const std::string& path) {
  std::error_code error;
  auto absolute = std::filesystem::absolute(std::filesystem::path(path), error);
  if (error) return path;
  return absolute.lexically_normal().string();
}

bool SetCurrentFolder(const std::string& path) {
  return IsSystemPath(path) && ::chdir(path.c_str()) == 0;
}

bool FileExists(const std::string& path) {
  struct stat info;
  return StatPath(path, info) && S_ISREG(info.st_mode);
}

bool FolderExists(const std::string& path) {
  struct stat info;
  return StatPath(path, info) && S_ISDIR(info.st_mode);
}

// Creates missing parents first, deepest last. A failed parent is not reported here; the mkdir
// below then fails and returns false. The mode 0777 is reduced by the umask.
bool CreateFolders(const std::string& path) {
  if (!IsSystemPath(path)) return false;
  if (FolderExists(path)) return true;
  std::string parent = ParentFolder(path);
  if (!parent.empty() && parent != path && !FolderExists(parent)) CreateFolders(parent);
  // Another thread or process may create it at the same moment; EEXIST is success then.
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return false;
  // Checked again because EEXIST is also returned when the name belongs to a file rather than a
  // folder.
  return FolderExists(path);
}

std::optional<std::uint64_t> FileSize(const std::string& path) {
  struct stat info;
  if (!StatPath(path, info) || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

// No type check, so a folder has a time as well; sub-second parts are dropped.
std::optional<std::int64_t> FileModifiedTime(const std::string& path) {
  struct stat info;
  if (!StatPath(path, info)) return std::nullopt;
  return static_cast<std::int64_t>(info.st_mtim.tv_sec);
}

bool SetFileModifiedTime(const std::string& path, std::int64_t unixSeconds) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;  // leave the access time alone
  times[1].tv_sec = static_cast<time_t>(unixSeconds);
  times[1].tv_nsec = 0;
  // Flag 0 follows a link, so the target's time changes, not the link's.
  return IsSystemPath(path) && ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool RemoveFile(const std::string& path) {
  return IsSystemPath(path) && ::unlink(path.c_str()) == 0;
}

bool RenameFile(const std::string& from, const std::string& to) {
  // rename replaces an existing target in one step within one file system; across file systems it
  // fails and returns false.
  return IsSystemPath(from) && IsSystemPath(to) && ::rename(from.c_str(), to.c_str()) == 0;
}

// Entries come in readdir order, unsorted; an unreadable or refused folder yields an empty list.
std::vector<FolderEntry> ListFolder(const std::string& path) {
  std::vector<FolderEntry> entries;
  if (!IsSystemPath(path)) return entries;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return entries;
  int dirFd = ::dirfd(dir);
  while (struct dirent* item = ::readdir(dir)) {
    std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry entry;
    entry.name = name;
    struct stat info;
    // fstatat relative to the open folder follows links; when it fails, size and time keep the
    // values FolderEntry starts with.
    if (::fstatat(dirFd, item->d_name, &info, 0) == 0) {
      entry.isFolder = S_ISDIR(info.st_mode);
      entry.size = entry.isFolder ? 0 : static_cast<std::uint64_t>(info.st_size);
      entry.modifiedTime = static_cast<std::int64_t>(info.st_mtim.tv_sec);
    } else {
      entry.isFolder = item->d_type == DT_DIR;  // a dangling link still shows by name
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  return entries;
}

std::unique_ptr<ReadOnlyFile> ReadOnlyFile::Open(const std::string& path) {
  if (!IsSystemPath(path)) return nullptr;
  // Opened without waiting, so a pipe with no writer cannot hold the caller; only a
  // regular file is kept (a device such as /dev/zero never ends).
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return std::make_unique<PosixReadOnlyFile>(fd);
}

}  // namespace quarlo::platform
