// Every operating-system call the engine makes goes through this header. Paths are
// UTF-8 text with the platform's own separator; the posix/ and win32/ folders hold
// the two implementations.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/timefmt.h"

namespace quarlo::platform {

// ---- paths and folders ----------------------------------------------------

// The platform's path separator ("/" here, "\" on Windows).
char PathSeparator();
// The running executable's folder, absolute, always ending with the separator.
std::string AppDir();
// Joins with exactly one separator between the parts.
std::string JoinPath(std::string_view folder, std::string_view name);
// The absolute form of a path (relative paths resolve against the current folder).
std::string AbsolutePath(const std::string& path);
// The folder part of a path (without a trailing separator); "" when there is none.
std::string ParentFolder(const std::string& path);
bool SetCurrentFolder(const std::string& path);

bool FileExists(const std::string& path);    // a regular file
bool FolderExists(const std::string& path);  // a directory
// Creates the folder with every missing parent; true when it exists afterwards.
bool CreateFolders(const std::string& path);
// File size in bytes; nullopt when it is not a readable regular file.
std::optional<std::uint64_t> FileSize(const std::string& path);
// Last write time as seconds since 1970 (UTC); nullopt when missing.
std::optional<std::int64_t> FileModifiedTime(const std::string& path);
bool SetFileModifiedTime(const std::string& path, std::int64_t unixSeconds);
bool RemoveFile(const std::string& path);
// Creates or truncates the file, writes the bytes and flushes them to disk;
// `ownerOnly` makes it readable and writable by this user only.
bool WriteFileDurably(const std::string& path, std::string_view bytes, bool ownerOnly);
// Renames, replacing an existing target.
bool RenameFile(const std::string& from, const std::string& to);

struct FolderEntry {
  std::string name;
  bool isFolder = false;
  std::uint64_t size = 0;
  std::int64_t modifiedTime = 0;  // seconds since 1970 (UTC)
};
// Entries of one folder in directory order, without "." and "..".
std::vector<FolderEntry> ListFolder(const std::string& path);

// A file opened for reading with sharing allowed; closed when destroyed.
class ReadOnlyFile {
 public:
  static std::unique_ptr<ReadOnlyFile> Open(const std::string& path);
  virtual ~ReadOnlyFile() = default;
  virtual std::uint64_t Size() const = 0;
  // Reads up to `count` bytes at the current position; 0 at the end, -1 on error.
  virtual std::int64_t Read(char* buffer, std::size_t count) = 0;
  virtual bool Seek(std::uint64_t offset) = 0;
};

// ---- environment, time, host ---------------------------------------------

std::string GetEnv(const std::string& name);  // "" when unset
bool HasEnv(const std::string& name);
void SetEnv(const std::string& name, const std::string& value);
// Monotonic milliseconds since an arbitrary start.
std::uint64_t TickMs();
LocalDateTime LocalNow();
LocalDateTime ToLocal(std::int64_t unixSeconds);
void SleepMs(std::uint32_t ms);
// This machine's host name ("" when unknown).
std::string HostName();
// True when a TCP connection to host:port is accepted within the timeout.
bool TcpConnectProbe(const std::string& host, std::uint16_t port, int timeoutMs = 250);
// True when the peer of a connected socket has closed or reset it (checked without
// waiting and without consuming data); false while it is open or when unknown.
bool SocketPeerClosed(std::intptr_t nativeSocket);
// Locates a program the way a shell would, without running one; "" when absent.
std::string FindProgram(const std::string& name);

// ---- child processes ------------------------------------------------------

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is the program; never parsed by a shell
  std::string workFolder;         // "" = the current folder
  bool joinStderr = true;         // stderr into the same pipe as stdout; else discarded
  bool captureOutput = true;      // false: output discarded
};

// A running child with its output pipe. Destroying it terminates a child still running.
class ChildProcess {
 public:
  // nullptr when the program cannot be started (missing, not executable).
  static std::unique_ptr<ChildProcess> Start(const ProcessOptions& options);
  virtual ~ChildProcess() = default;
  virtual int Pid() const = 0;
  // Moves whatever output is available now into `out` without waiting (at most
  // `maxBytes`); returns the number of bytes moved, 0 when none is ready or at the end.
  virtual std::size_t ReadAvailable(std::string& out, std::size_t maxBytes = 8192) = 0;
  // Waits up to `timeoutMs` for output or the end of output; reads what came.
  virtual std::size_t ReadSome(std::string& out, int timeoutMs) = 0;
  virtual bool IsRunning() = 0;
  // Waits for the child to end; its exit code (128 + signal when killed).
  virtual int Wait() = 0;
  // Asks the child to end, then kills it after `graceMs`; waits for it.
  virtual void Terminate(int graceMs = 1000) = 0;
};

struct ProcessResult {
  bool started = false;  // false: the program could not be started
  bool timedOut = false; // the time limit ended it
  int exitCode = -1;
  std::string output;    // stdout and stderr joined, as they came
};

// Runs a child to the end (or the time limit, which terminates it), reading its
// joined output while it runs. timeoutMs <= 0 means no limit.
ProcessResult RunProcess(const ProcessOptions& options, int timeoutMs);
// Starts a program without waiting for it or keeping any handle; false when it
// cannot be started.
bool StartDetached(const std::vector<std::string>& argv);

// ---- dynamic libraries ----------------------------------------------------

class DynamicLibrary {
 public:
  static std::unique_ptr<DynamicLibrary> Load(const std::string& path);
  virtual ~DynamicLibrary() = default;  // unloads
  virtual void* Symbol(const std::string& name) = 0;
};

// ---- process signals ------------------------------------------------------

// Blocks the stop signals (interrupt, terminate) in the calling thread and in every
// thread it starts afterwards; call first thing in main.
void BlockStopSignals();
// Waits until a stop signal arrives or `deadlineMs` passes (<0 = forever); true when
// a signal arrived. Requires BlockStopSignals first.
bool WaitForStopSignal(int deadlineMs);
// Makes a pending or future WaitForStopSignal return true (used to end the wait from
// inside the process).
void RaiseStopSignal();
// True when standard output is a terminal or a pipe that can be written.
bool HasConsole();

// ---- desktop services of the suite ----------------------------------------
// Windows reaches these through PowerShell and the command interpreter, with the
// scripts the product specifies; the Linux side uses the native tools.

// The first private IPv4 address of this machine (beginning 192.168., 10. or 172.);
// "" when there is none or it cannot be learnt within 3.5 s.
std::string PrivateIpv4Address();
// The command (program first) that shows a desktop notification from `appName`, for
// the caller's process runner; empty when the system has no notification tool, so
// the notification cannot be delivered. Texts are single arguments, never parsed.
std::vector<std::string> DesktopNotificationCommand(const std::string& title,
                                                    const std::string& body,
                                                    const std::string& appName);
// Opens a web address in the user's default browser without waiting; the address is
// handed over as data, never as command syntax. False when no opener could start.
bool OpenUrlInBrowser(const std::string& url);

}  // namespace quarlo::platform
