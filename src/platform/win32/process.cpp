// Child processes on Windows: CreateProcessW with a command line quoted so that each
// argument arrives unchanged, no console window, standard output and standard error joined in
// one pipe, standard input from NUL. Only the child's own pipe ends are inherited
// (an explicit handle list), never the engine's sockets or another child's pipes.
//
// The engine owns its children: each runs in a job object of its own that ends it,
// and everything it starts, when the job is terminated (a time limit, Terminate,
// StopAllChildren) or when its last handle closes, which happens when the engine's
// process ends however it ends. A registry (its own mutex) lists the running
// children's jobs, so shutdown can end them all and refuse new starts. Windows has no
// polite stop for a program without a window, so ending a child ends it at once.
#include <windows.h>

#include <algorithm>
#include <mutex>

#include "platform/child_registry.h"
#include "platform/platform.h"
#include "platform/win32/command_line.h"
#include "platform/win32/win32_util.h"

namespace quarlo::platform {
namespace {

using win32::Handle;
using win32::Widen;

constexpr int kPollSliceMs = 10;
// The exit code of a child ended by the engine.
constexpr UINT kEndedExitCode = 1;

// The jobs of running children.
using Children = ChildRegistry<HANDLE>;

// A job that ends its processes when terminated or when its last handle closes.
Handle NewKillOnCloseJob() {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.Valid()) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits));
  return job;
}

// The NUL device, inheritable, for a child's unused standard handles.
Handle OpenNul() {
  SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return Handle(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                              nullptr));
}

// Everything one start needs, with the program looked up and the command line built.
struct LaunchPlan {
  std::wstring program;
  std::wstring commandLine;
  std::wstring workFolder;

  bool Prepare(const std::vector<std::string>& argv, const std::string& folder) {
    if (argv.empty() || argv[0].empty()) return false;
    for (const std::string& arg : argv) {
      if (arg.find('\0') != std::string::npos) return false;  // cannot be passed whole
    }
    std::string found = FindProgram(argv[0]);
    if (found.empty()) return false;
    program = Widen(AbsolutePath(found));
    std::vector<std::wstring> wide;
    wide.push_back(program);
    for (std::size_t i = 1; i < argv.size(); ++i) wide.push_back(Widen(argv[i]));
    commandLine = win32::BuildCommandLine(wide);
    workFolder = Widen(folder);
    return true;
  }
};

// Starts the plan suspended with exactly `inherited` handed down as stdin, stdout and
// stderr; the process and thread handles, or invalid ones when it could not start.
bool CreateChild(LaunchPlan& plan, HANDLE input, HANDLE output, HANDLE error, DWORD extraFlags,
                 PROCESS_INFORMATION& info) {
  std::vector<HANDLE> inherited = {input};
  if (std::find(inherited.begin(), inherited.end(), output) == inherited.end()) {
    inherited.push_back(output);
  }
  if (std::find(inherited.begin(), inherited.end(), error) == inherited.end()) {
    inherited.push_back(error);
  }
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string attributeBuffer(size, '\0');
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return false;
  bool listed = ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                            inherited.data(), inherited.size() * sizeof(HANDLE),
                                            nullptr, nullptr) != 0;
  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb = sizeof(startup);
  // No console window (CREATE_NO_WINDOW below); a window the program opens itself, such
  // as a folder picker, shows as usual.
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input;
  startup.StartupInfo.hStdOutput = output;
  startup.StartupInfo.hStdError = error;
  if (listed) startup.lpAttributeList = attributes;
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | extraFlags |
                (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
  // CreateProcessW may write into the command line.
  std::wstring commandLine = plan.commandLine;
  BOOL started = ::CreateProcessW(
      plan.program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr,
      plan.workFolder.empty() ? nullptr : plan.workFolder.c_str(), &startup.StartupInfo, &info);
  ::DeleteProcThreadAttributeList(attributes);
  return started != 0;
}

// Inheritable handles exist only while this lock is held, so a start on another
// thread can never take a copy of them (where the handle list is not honoured).
std::mutex& InheritLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

class Win32ChildProcess final : public ChildProcess {
 public:
  Win32ChildProcess(Handle process, Handle job, Handle output, int pid)
      : process_(std::move(process)), job_(std::move(job)), output_(std::move(output)), pid_(pid) {}

  ~Win32ChildProcess() override {
    if (IsRunning()) Terminate(0);
    Children::Get().Remove(job_.Get());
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
    std::uint64_t deadline = TickMs() + static_cast<std::uint64_t>(std::max(timeoutMs, 0));
    for (;;) {
      std::size_t got = ReadPipe(out, 1 << 16);
      if (got > 0 || !output_.Valid()) {
        // No pipe (or its end): wait for the child instead, so callers do not spin.
        if (got == 0) {
          std::uint64_t now = TickMs();
          DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
          ::WaitForSingleObject(process_.Get(), left);
        }
        return got;
      }
      std::uint64_t now = TickMs();
      if (now >= deadline) return 0;
      ::Sleep(static_cast<DWORD>(std::min<std::uint64_t>(deadline - now, kPollSliceMs)));
    }
  }

  bool IsRunning() override {
    if (ended_) return false;
    if (::WaitForSingleObject(process_.Get(), 0) == WAIT_TIMEOUT) return true;
    Collect();
    return false;
  }

  int Wait() override {
    // Keep draining the pipe while waiting, so a child with more output than the pipe
    // holds cannot block forever on its write.
    while (IsRunning()) {
      if (output_.Valid()) ReadPipe(held_, 1 << 16);
      ::WaitForSingleObject(process_.Get(), kPollSliceMs);
    }
    return exitCode_;
  }

  void Terminate(int graceMs) override {
    if (!IsRunning()) return;
    // The whole job: the child and whatever it started.
    ::TerminateJobObject(job_.Get(), kEndedExitCode);
    ::TerminateProcess(process_.Get(), kEndedExitCode);  // in case it is in no job
    Wait();
  }

 private:
  // Moves what the pipe holds now (at most maxBytes) into `out`, without waiting.
  std::size_t ReadPipe(std::string& out, std::size_t maxBytes) {
    std::size_t moved = 0;
    while (moved < maxBytes && output_.Valid()) {
      DWORD available = 0;
      if (!::PeekNamedPipe(output_.Get(), nullptr, 0, nullptr, &available, nullptr)) {
        output_.Reset();  // every writer has closed its end
        break;
      }
      if (available == 0) break;
      char buffer[16384];
      DWORD want =
          static_cast<DWORD>(std::min<std::size_t>({sizeof(buffer), maxBytes - moved, available}));
      DWORD got = 0;
      if (!::ReadFile(output_.Get(), buffer, want, &got, nullptr)) {
        output_.Reset();
        break;
      }
      out.append(buffer, got);
      moved += got;
    }
    return moved;
  }

  void Collect() {
    DWORD code = 0;
    exitCode_ = ::GetExitCodeProcess(process_.Get(), &code) ? static_cast<int>(code) : -1;
    ended_ = true;
    Children::Get().Remove(job_.Get());
  }

  Handle process_;
  Handle job_;
  Handle output_;
  int pid_;
  std::string held_;  // output read while waiting, handed out before the pipe's
  std::size_t heldFrom_ = 0;
  bool ended_ = false;
  int exitCode_ = -1;
};

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const ProcessOptions& options) {
  LaunchPlan plan;
  if (!plan.Prepare(options.argv, options.workFolder)) return nullptr;
  Handle job = NewKillOnCloseJob();
  if (!job.Valid()) return nullptr;

  Handle readEnd;
  PROCESS_INFORMATION info = {};
  bool started = false;
  {
    std::lock_guard<std::mutex> inheritLock(InheritLock());
    Handle nul = OpenNul();
    if (!nul.Valid()) return nullptr;
    Handle writeEnd;
    if (options.captureOutput) {
      SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
      HANDLE reader = nullptr;
      HANDLE writer = nullptr;
      if (!::CreatePipe(&reader, &writer, &inherit, 1 << 16)) return nullptr;
      readEnd.Reset(reader);
      writeEnd.Reset(writer);
      ::SetHandleInformation(reader, HANDLE_FLAG_INHERIT, 0);  // the engine's end
    }
    HANDLE output = options.captureOutput ? writeEnd.Get() : nul.Get();
    HANDLE error = options.captureOutput && options.joinStderr ? writeEnd.Get() : nul.Get();

    Children& registry = Children::Get();
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (registry.holds > 0) return nullptr;
    // Suspended until it is in its job, so nothing it starts can escape the job.
    started = CreateChild(plan, nul.Get(), output, error, CREATE_SUSPENDED, info);
    if (started) {
      if (!::AssignProcessToJobObject(job.Get(), info.hProcess)) {
        // Without a job it cannot be owned: it never runs.
        ::TerminateProcess(info.hProcess, kEndedExitCode);
        ::CloseHandle(info.hThread);
        ::CloseHandle(info.hProcess);
        return nullptr;
      }
      registry.children.push_back(job.Get());
      ::ResumeThread(info.hThread);
      ::CloseHandle(info.hThread);
    }
  }  // the engine's copies of the child's ends close here
  if (!started) return nullptr;
  return std::make_unique<Win32ChildProcess>(Handle(info.hProcess), std::move(job),
                                             std::move(readEnd),
                                             static_cast<int>(info.dwProcessId));
}

std::unique_ptr<ChildStartHold> StopAllChildren(int graceMs) {
  Children& registry = Children::Get();
  // From here on no child starts, so the list below is complete.
  auto hold = std::make_unique<RegistryStartHold<HANDLE>>();
  {
    // Listed jobs belong to children whose owners have not collected them yet, so the
    // handles are still open.
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (HANDLE job : registry.children) ::TerminateJobObject(job, kEndedExitCode);
  }
  // A terminated job's processes end at once; wait for that (the owners collect
  // their exit codes and take them off the list).
  std::uint64_t deadline = TickMs() + 1000 + static_cast<std::uint64_t>(std::max(graceMs, 0));
  for (;;) {
    bool anyRunning = false;
    {
      std::lock_guard<std::mutex> lock(registry.mutex);
      for (HANDLE job : registry.children) {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting = {};
        if (::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting,
                                        sizeof(accounting), nullptr) &&
            accounting.ActiveProcesses > 0) {
          anyRunning = true;
        }
      }
    }
    if (!anyRunning || TickMs() >= deadline) break;
    ::Sleep(2);
  }
  return hold;
}

bool StartDetached(const std::vector<std::string>& argv) {
  LaunchPlan plan;
  if (!plan.Prepare(argv, "")) return false;
  std::lock_guard<std::mutex> inheritLock(InheritLock());
  Handle nul = OpenNul();
  if (!nul.Valid()) return false;
  // Not the engine's: no job, so it outlives the engine and StopAllChildren leaves it.
  PROCESS_INFORMATION info = {};
  if (!CreateChild(plan, nul.Get(), nul.Get(), nul.Get(),
                   CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB, info) &&
      !CreateChild(plan, nul.Get(), nul.Get(), nul.Get(), CREATE_NEW_PROCESS_GROUP, info)) {
    return false;
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return true;
}

}  // namespace quarlo::platform
