// Writing files and flushing them to disk, for the crash-safe writers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"
#include "platform/system_path.h"

namespace quarlo::platform {
namespace {

// Owns the descriptor and closes it when destroyed; callers Write and then Sync, because written
// bytes may sit in the kernel's cache until fsync.
class PosixWritableFile final : public WritableFile {
 public:
  explicit PosixWritableFile(int fd) : fd_(fd) {}
  ~PosixWritableFile() override { ::close(fd_); }

  bool Write(std::string_view bytes) override {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    // A single write may take fewer bytes than asked, so the loop advances past what was taken; an
    // interrupted call is retried, and any other error returns false with part of the bytes
    // already written.
    while (left > 0) {
      ssize_t written = ::write(fd_, data, left);
      if (written < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      data += written;
      left -= static_cast<std::size_t>(written);
    }
    return true;
  }

  bool Sync() override { return ::fsync(fd_) == 0; }

 private:
  int fd_;
};

}  // namespace

// Truncates an existing file to empty. The new file gets 0600 or 0644 less the umask; a path
// refused by IsSystemPath yields null.
std::unique_ptr<WritableFile> WritableFile::Create(const std::string& path, bool ownerOnly) {
  if (!IsSystemPath(path)) return nullptr;
  const mode_t mode = ownerOnly ? 0600 : 0644;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return nullptr;
  if (ownerOnly) ::fchmod(fd, 0600);  // an existing file keeps its old mode otherwise
  return std::make_unique<PosixWritableFile>(fd);
}

}  // namespace quarlo::platform
