// Stop signals (interrupt, terminate) for an orderly shutdown: they stay blocked in
// every thread and are taken from a signalfd; RaiseStopSignal wakes the waiter
// through an eventfd, so no signal handler and no thread-directed signal is needed.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/platform.h"

namespace quarlo::platform {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

struct StopChannel {
  int signalFd = -1;
  int wakeFd = -1;
};

StopChannel& Channel() {
  static StopChannel channel = [] {
    StopChannel made;
    sigset_t set = StopSignals();
    made.signalFd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    made.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return made;
  }();
  return channel;
}

// Takes what the ready descriptors hold; true when a stop was among it.
bool Consume(const struct pollfd* watch) {
  bool stopped = false;
  if (watch[0].revents & POLLIN) {
    struct signalfd_siginfo info;
    while (::read(watch[0].fd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
      stopped = true;
    }
  }
  if (watch[1].revents & POLLIN) {
    std::uint64_t count = 0;
    if (::read(watch[1].fd, &count, sizeof(count)) == static_cast<ssize_t>(sizeof(count))) {
      stopped = true;
    }
  }
  return stopped;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Channel();
}

bool WaitForStopSignal(int deadlineMs) {
  StopChannel& channel = Channel();
  std::uint64_t deadline = TickMs() + static_cast<std::uint64_t>(deadlineMs > 0 ? deadlineMs : 0);
  for (;;) {
    struct pollfd watch[2] = {{channel.signalFd, POLLIN, 0}, {channel.wakeFd, POLLIN, 0}};
    int left = -1;
    if (deadlineMs >= 0) {
      std::uint64_t now = TickMs();
      left = now >= deadline ? 0 : static_cast<int>(deadline - now);
    }
    int ready = ::poll(watch, 2, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    if (Consume(watch)) return true;
  }
}

void RaiseStopSignal() {
  std::uint64_t one = 1;
  (void)!::write(Channel().wakeFd, &one, sizeof(one));
}

bool HasConsole() {
  int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  return flags != -1 && (flags & O_ACCMODE) != O_RDONLY;
}

}  // namespace quarlo::platform
