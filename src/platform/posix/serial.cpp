// Serial devices on POSIX through termios: the device list (/dev/ttyUSB*, /dev/ttyACM*)
// and an open port in raw mode with bounded reads and writes. The descriptor is
// non-blocking from the open on, so neither a missing carrier nor a device that stops
// taking bytes can hold the caller past its time-out. No shared state.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/platform.h"
#include "platform/system_path.h"

namespace quarlo::platform {
namespace {

constexpr const char* kDeviceFolder = "/dev";
constexpr const char* kSerialPrefixes[] = {"ttyUSB", "ttyACM"};

speed_t SpeedOf(int baud) {
  switch (baud) {
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 230400:
      return B230400;
    default:
      return B115200;
  }
}

class PosixSerialPort : public SerialPort {
 public:
  explicit PosixSerialPort(int fd) : fd_(fd) {}
  ~PosixSerialPort() override { ::close(fd_); }

  bool Write(std::string_view bytes, int timeoutMs) override {
    std::uint64_t deadline = TickMs() + static_cast<std::uint64_t>(std::max(timeoutMs, 0));
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t wrote = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (wrote > 0) {
        done += static_cast<std::size_t>(wrote);
        continue;
      }
      if (wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      std::uint64_t now = TickMs();
      if (now >= deadline) return false;
      struct pollfd ready = {fd_, POLLOUT, 0};
      ::poll(&ready, 1, static_cast<int>(deadline - now));
    }
    return true;
  }

  int Read(std::string& out, int timeoutMs) override {
    struct pollfd ready = {fd_, POLLIN, 0};
    int polled = ::poll(&ready, 1, std::max(timeoutMs, 0));
    if (polled < 0) return errno == EINTR ? 0 : -1;
    if (polled == 0) return 0;
    char buffer[4096];
    ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got > 0) {
      out.append(buffer, static_cast<std::size_t>(got));
      return static_cast<int>(got);
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    return -1;  // hung up, or the device went away
  }

 private:
  int fd_;
};

}  // namespace

std::vector<std::string> SerialPortNames() {
  std::vector<std::string> names;
  for (const FolderEntry& entry : ListFolder(kDeviceFolder)) {
    for (const char* prefix : kSerialPrefixes) {
      if (entry.name.rfind(prefix, 0) == 0) names.push_back(JoinPath(kDeviceFolder, entry.name));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::unique_ptr<SerialPort> SerialPort::Open(const std::string& name, int baud) {
  // Only a character device is opened at all, and only a terminal is kept: a path
  // to anything else is never written to.
  struct stat info {};
  if (!IsSystemPath(name) || ::stat(name.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) {
    return nullptr;
  }
  int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct termios settings {};
  if (::tcgetattr(fd, &settings) != 0) {
    ::close(fd);
    return nullptr;
  }
  ::cfmakeraw(&settings);
  settings.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  settings.c_cflag |= CS8 | CLOCAL | CREAD;
  settings.c_iflag &= ~(IXON | IXOFF | IXANY);
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  ::cfsetispeed(&settings, SpeedOf(baud));
  ::cfsetospeed(&settings, SpeedOf(baud));
  if (::tcsetattr(fd, TCSANOW, &settings) != 0) {
    ::close(fd);
    return nullptr;
  }
  // An answer left over from an earlier conversation is not this one's.
  ::tcflush(fd, TCIFLUSH);
  return std::make_unique<PosixSerialPort>(fd);
}

}  // namespace quarlo::platform
