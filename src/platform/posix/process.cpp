// Child processes on POSIX: fork + execve of an argv array (never through a shell),
// stdout and stderr through one non-blocking pipe, a status pipe that reports a
// failed exec, and waiting by the child's own pid only (no SIGCHLD handler). Each
// child leads its own process group so a time limit also ends what it started.
//
// The engine owns its children: a registry (its own mutex) lists every child started
// and not yet reaped, so shutdown can end them all and refuse new ones. A child is
// taken off the registry before it is reaped, so a listed pid always names our child
// and never a stranger that reuses the number. On Linux each child asks to be killed
// when its parent dies; that fires when the *thread* that forked it ends, so every
// owned child is forked by one launcher thread that lives as long as the process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/child_registry.h"
#include "platform/platform.h"

extern char** environ;

namespace quarlo::platform {
namespace {

constexpr int kPollSliceMs = 20;

// Moves a descriptor above the standard three so the child's dup2 calls cannot
// collide with it (a parent started with closed stdio hands out 0..2 again).
int KeepAboveStdio(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return moved;
}

void CloseIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Everything the child needs, prepared before fork: after fork only
// async-signal-safe calls are allowed in a threaded process.
struct LaunchPlan {
  std::string program;
  std::vector<std::string> args;
  std::vector<char*> argv;
  std::string workFolder;
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  int statusFd = -1;  // write end, close-on-exec
  int closeFrom = 3;
  long openMax = 1024;
  bool newGroup = false;
  bool dieWithParent = false;
  pid_t parentPid = 0;  // the engine's pid, checked by a child that must die with it
  int fileCreationMask = -1;  // >= 0: the child's own, instead of the engine's

  bool Prepare(const std::vector<std::string>& argvIn) {
    if (argvIn.empty() || argvIn[0].empty()) return false;
    program = FindProgram(argvIn[0]);
    if (program.empty()) return false;
    // The child may change folder before its exec; a relative name must not move with it.
    if (program.front() != '/') program = AbsolutePath(program);
    args = argvIn;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    openMax = ::sysconf(_SC_OPEN_MAX);
    if (openMax <= 0 || openMax > 65536) openMax = 65536;
    return true;
  }
};

// Runs in the child after fork; never returns.
[[noreturn]] void ExecChild(const LaunchPlan& plan) {
  if (plan.newGroup) ::setpgid(0, 0);
  if (plan.dieWithParent) {
#if defined(__linux__)
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    // The engine may have died before the request above took effect.
    if (::getppid() != plan.parentPid) ::_exit(127);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);  // the engine blocks its stop signals
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGXFSZ, SIG_DFL);  // ignored by the engine, not by what it runs
  if (plan.fileCreationMask >= 0) ::umask(static_cast<mode_t>(plan.fileCreationMask));
  ::dup2(plan.stdinFd, STDIN_FILENO);
  ::dup2(plan.stdoutFd, STDOUT_FILENO);
  ::dup2(plan.stderrFd, STDERR_FILENO);
  // No inherited descriptor (listening sockets above all) may leak into the child.
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0)
#endif
  {
    for (long fd = 3; fd < plan.openMax; ++fd) {
      if (fd != plan.statusFd) ::close(static_cast<int>(fd));
    }
  }
  int error = 0;
  if (!plan.workFolder.empty() && ::chdir(plan.workFolder.c_str()) != 0) {
    error = errno;
  } else {
    ::execve(plan.program.c_str(), plan.argv.data(), environ);
    error = errno;
  }
  (void)!::write(plan.statusFd, &error, sizeof(error));
  ::_exit(127);
}

// True once the child has ended, without reaping it (its pid stays reserved).
bool HasEnded(int pid) {
  siginfo_t info = {};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno != EINTR;
  }
  return info.si_pid != 0;
}

// Signals the child's process group, or the child alone before it has one.
void SignalGroup(int pid, int signal) {
  if (::kill(-pid, signal) != 0) ::kill(pid, signal);
}

// The children started by ChildProcess::Start and not yet reaped.
using Children = ChildRegistry<int>;

// Forks and registers under the registry's lock, so a stop either sees the new child
// or has already refused it. -1 when refused or when fork fails.
int ForkRegistered(LaunchPlan& plan) {
  Children& registry = Children::Get();
  std::lock_guard<std::mutex> lock(registry.mutex);
  if (registry.holds > 0) return -1;
  registry.children.reserve(registry.children.size() + 1);  // no allocation failure after fork
  int pid = ::fork();
  if (pid == 0) ExecChild(plan);
  if (pid < 0) return -1;
  // Also set here: a stop arriving before the child runs must still reach its group.
  if (plan.newGroup) ::setpgid(pid, pid);
  registry.children.push_back(pid);
  return pid;
}

// The one thread that forks owned children. It is started on first use and never
// ends, so a child's death-with-parent request fires only when the process dies.
class Launcher {
 public:
  static Launcher& Get() {
    static Launcher* launcher = new Launcher;  // never destroyed, like its thread
    return *launcher;
  }

  // The registered child's pid, or -1 when it could not be forked or starts are refused.
  int Fork(LaunchPlan& plan) {
    Job job{&plan};
    std::unique_lock<std::mutex> lock(mutex_);
    if (!running_) {
      try {
        std::thread([this] { Loop(); }).detach();
      } catch (const std::exception&) {
        return -1;
      }
      running_ = true;
    }
    queue_.push_back(&job);
    wake_.notify_one();
    done_.wait(lock, [&] { return job.finished; });
    return job.pid;
  }

 private:
  struct Job {
    LaunchPlan* plan;
    int pid = -1;
    bool finished = false;
  };

  void Loop() {
    for (;;) {
      Job* job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        job = queue_.front();
        queue_.pop_front();
      }
      int pid = ForkRegistered(*job->plan);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        job->pid = pid;
        job->finished = true;
      }
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Job*> queue_;
  bool running_ = false;
};

// Reads the status pipe until the child has exec'd (end of file) or reported why it
// could not; true when the exec went through.
bool ExecSucceeded(int statusReadFd) {
  int error = 0;
  for (;;) {
    ssize_t got = ::read(statusReadFd, &error, sizeof(error));
    if (got < 0 && errno == EINTR) continue;
    return got <= 0;
  }
}

class PosixChildProcess final : public ChildProcess {
 public:
  PosixChildProcess(int pid, int outputFd) : pid_(pid), outputFd_(outputFd) {}

  ~PosixChildProcess() override {
    if (IsRunning()) Terminate(1000);
    CloseIfOpen(outputFd_);
  }

  int Pid() const override { return pid_; }

  std::size_t ReadAvailable(std::string& out, std::size_t maxBytes) override {
    std::size_t moved = 0;
    if (heldFrom_ < held_.size()) {
      moved = std::min(maxBytes, held_.size() - heldFrom_);
      out.append(held_, heldFrom_, moved);
      heldFrom_ += moved;
      if (heldFrom_ == held_.size()) {
        held_.clear();
        heldFrom_ = 0;
      }
    }
    return moved + ReadPipe(out, maxBytes - moved);
  }

  std::size_t ReadSome(std::string& out, int timeoutMs) override {
    if (heldFrom_ < held_.size()) return ReadAvailable(out, held_.size() - heldFrom_);
    if (outputFd_ < 0) {
      // No output to wait for: wait for the child's end instead, so callers that
      // loop on ReadSome do not spin.
      std::uint64_t deadline = TickMs() + static_cast<std::uint64_t>(std::max(timeoutMs, 0));
      while (IsRunning() && TickMs() < deadline) SleepMs(kPollSliceMs / 4);
      return 0;
    }
    struct pollfd watch = {outputFd_, POLLIN, 0};
    int ready = ::poll(&watch, 1, std::max(timeoutMs, 0));
    if (ready <= 0) return 0;
    return ReadAvailable(out, 1 << 16);
  }

  bool IsRunning() override {
    if (reaped_) return false;
    if (!HasEnded(pid_)) return true;
    Reap();
    return false;
  }

  int Wait() override {
    // Keep draining the pipe while waiting, so a child with more output than the
    // pipe holds cannot block forever on its write.
    while (!reaped_ && outputFd_ >= 0) {
      struct pollfd watch = {outputFd_, POLLIN, 0};
      if (::poll(&watch, 1, kPollSliceMs) > 0) ReadPipe(held_, 1 << 16);
      if (!IsRunning()) break;
    }
    if (!reaped_) {
      siginfo_t info = {};
      while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
             errno == EINTR) {
      }
      Reap();
    }
    return exitCode_;
  }

  void Terminate(int graceMs) override {
    if (!IsRunning()) return;
    SignalGroup(pid_, SIGTERM);
    std::uint64_t deadline = TickMs() + static_cast<std::uint64_t>(std::max(graceMs, 0));
    while (!HasEnded(pid_) && TickMs() < deadline) {
      if (outputFd_ >= 0) ReadPipe(held_, 1 << 16);  // a child flushing on exit
      SleepMs(5);
    }
    // Not reaped yet, so the group id cannot belong to a stranger: end the child if it
    // ignored the request, and whatever it started in its group with it.
    ::kill(-pid_, SIGKILL);
    Wait();
  }

 private:
  // Moves what the pipe holds now (at most maxBytes) into `out`, without waiting.
  std::size_t ReadPipe(std::string& out, std::size_t maxBytes) {
    std::size_t moved = 0;
    while (moved < maxBytes && outputFd_ >= 0) {
      char buffer[16384];
      std::size_t want = std::min(sizeof(buffer), maxBytes - moved);
      ssize_t got = ::read(outputFd_, buffer, want);
      if (got > 0) {
        out.append(buffer, static_cast<std::size_t>(got));
        moved += static_cast<std::size_t>(got);
      } else if (got == 0) {
        CloseIfOpen(outputFd_);  // every writer has closed its end
      } else if (errno != EINTR) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) CloseIfOpen(outputFd_);
        break;
      }
    }
    return moved;
  }

  // Collects the ended child's exit code. It leaves the registry first: once reaped,
  // its pid may be handed to a stranger that a stop must never signal.
  void Reap() {
    Children::Get().Remove(pid_);
    int status = 0;
    int got;
    do {
      got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    reaped_ = true;
    exitCode_ = got == pid_ ? DecodeStatus(status) : -1;
  }

  int pid_;
  int outputFd_;
  std::string held_;  // output read while waiting, handed out before the pipe's
  std::size_t heldFrom_ = 0;
  bool reaped_ = false;
  int exitCode_ = -1;
};

// Forks (on the launcher thread) and execs the plan as an owned child; its pid, or -1
// when it could not be started.
int LaunchOwned(LaunchPlan& plan) {
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) return -1;
  status[0] = KeepAboveStdio(status[0]);
  status[1] = KeepAboveStdio(status[1]);
  plan.statusFd = status[1];
  plan.newGroup = true;
  plan.dieWithParent = true;
  plan.parentPid = ::getpid();
  int pid = Launcher::Get().Fork(plan);
  ::close(status[1]);
  bool execOk = pid > 0 && ExecSucceeded(status[0]);
  ::close(status[0]);
  if (pid > 0 && !execOk) {
    Children::Get().Remove(pid);
    int ignored;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return -1;
  }
  return pid;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const ProcessOptions& options) {
  LaunchPlan plan;
  if (!plan.Prepare(options.argv)) return nullptr;
  plan.workFolder = options.workFolder;
  int devNull = KeepAboveStdio(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devNull < 0) return nullptr;
  int output[2] = {-1, -1};
  if (options.captureOutput) {
    if (::pipe2(output, O_CLOEXEC) != 0) {
      ::close(devNull);
      return nullptr;
    }
    output[0] = KeepAboveStdio(output[0]);
    output[1] = KeepAboveStdio(output[1]);
    ::fcntl(output[0], F_SETFL, ::fcntl(output[0], F_GETFL) | O_NONBLOCK);
  }
  plan.stdinFd = devNull;
  plan.stdoutFd = options.captureOutput ? output[1] : devNull;
  plan.stderrFd = options.captureOutput && options.joinStderr ? output[1] : devNull;
  int pid = LaunchOwned(plan);
  ::close(devNull);
  CloseIfOpen(output[1]);
  if (pid < 0) {
    CloseIfOpen(output[0]);
    return nullptr;
  }
  return std::make_unique<PosixChildProcess>(pid, output[0]);
}

std::unique_ptr<ChildStartHold> StopAllChildren(int graceMs) {
  Children& registry = Children::Get();
  // Signals go out under the lock: a listed child is not reaped yet, so its pid and
  // group are still ours.
  auto anyRunning = [&] {
    std::lock_guard<std::mutex> lock(registry.mutex);
    return std::any_of(registry.children.begin(), registry.children.end(),
                       [](int pid) { return !HasEnded(pid); });
  };
  // From here on no child is forked, so the list below is complete.
  auto hold = std::make_unique<RegistryStartHold<int>>();
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (int pid : registry.children) SignalGroup(pid, SIGTERM);
  }
  std::uint64_t deadline = TickMs() + static_cast<std::uint64_t>(std::max(graceMs, 0));
  while (anyRunning() && TickMs() < deadline) SleepMs(5);
  {
    // Children that ignored the request, and whatever any child left in its group.
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (int pid : registry.children) SignalGroup(pid, SIGKILL);
  }
  // A killed child ends at once; wait for that so none runs once this returns.
  std::uint64_t killDeadline = TickMs() + 1000;
  while (anyRunning() && TickMs() < killDeadline) SleepMs(2);
  return hold;
}

bool StartDetached(const std::vector<std::string>& argv) {
  LaunchPlan plan;
  if (!plan.Prepare(argv)) return false;
  // Not the engine's: the browser saves the user's files with the user's own mask.
  plan.fileCreationMask = UserFileCreationMask();
  int devNull = KeepAboveStdio(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devNull < 0) return false;
  plan.stdinFd = plan.stdoutFd = plan.stderrFd = devNull;
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) {
    ::close(devNull);
    return false;
  }
  status[0] = KeepAboveStdio(status[0]);
  status[1] = KeepAboveStdio(status[1]);
  plan.statusFd = status[1];
  // Double fork: the middle process ends at once and is reaped here, so the
  // program is adopted by init and never stays a zombie of ours. It is not the
  // engine's child: not registered, and free to outlive the engine.
  int middle = ::fork();
  if (middle == 0) {
    ::setsid();
    int pid = ::fork();
    if (pid == 0) ExecChild(plan);
    if (pid < 0) {
      int error = errno;
      (void)!::write(plan.statusFd, &error, sizeof(error));
    }
    ::_exit(0);
  }
  ::close(devNull);
  ::close(status[1]);
  bool started = false;
  if (middle > 0) {
    int ignored;
    while (::waitpid(middle, &ignored, 0) < 0 && errno == EINTR) {
    }
    started = ExecSucceeded(status[0]);
  }
  ::close(status[0]);
  return started;
}

}  // namespace quarlo::platform
