// Every operating-system call the engine makes goes through this header. Paths are
// UTF-8 text with the platform's own separator (one with a NUL names no file); the
// posix/ and win32/ folders hold the two implementations.
#pragma once

#include <array>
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
// Start-up of the app folder: when it exists it becomes the current folder (so relative
// program names resolve there) and the first place libraries are loaded from; on
// Windows the SQLite library is then taken from sqlite3.dll in it when that is there.
void UseAppFolder(const std::string& appDir);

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
// Renames, replacing an existing target.
bool RenameFile(const std::string& from, const std::string& to);

// A file created (or truncated) for writing; closed when destroyed.
class WritableFile {
 public:
  // nullptr when it cannot be created. `ownerOnly` makes it readable and writable by
  // this user only.
  static std::unique_ptr<WritableFile> Create(const std::string& path, bool ownerOnly);
  virtual ~WritableFile() = default;
  // Writes every byte or reports false (a full disk, a size limit).
  virtual bool Write(std::string_view bytes) = 0;
  // Flushes what was written to the disk.
  virtual bool Sync() = 0;
};

struct FolderEntry {
  std::string name;
  bool isFolder = false;
  std::uint64_t size = 0;
  std::int64_t modifiedTime = 0;  // seconds since 1970 (UTC)
};
// Entries of one folder in directory order, without "." and "..".
std::vector<FolderEntry> ListFolder(const std::string& path);

// A regular file (no folder, device or pipe) opened for reading; closed when destroyed.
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
// The outbound transfer tool: on Windows the system's curl (System32\curl.exe under
// SystemRoot) else curl.exe in `appDir`; elsewhere curl on PATH else curl in `appDir`.
// The path in `appDir` is returned even when no file is there.
std::string TransferToolPath(const std::string& appDir);

// ---- name resolution and interface addresses ------------------------------

// One IP address: IPv4 in the first four bytes, or IPv6 in all sixteen (network
// order), with its numeric text (IPv6 without brackets).
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
  std::string text;
};
// A numeric address in its usual text form (dotted IPv4, IPv6); nullopt otherwise.
std::optional<IpAddress> ParseIpAddress(const std::string& text);
// Every address a host name (or numeric host) resolves to for TCP, in the resolver's
// order, without repeats; empty when it does not resolve. Blocks while it asks.
std::vector<IpAddress> ResolveHost(const std::string& host);
// The addresses of this machine's network interfaces (loopback included).
std::vector<IpAddress> InterfaceAddresses();

// ---- child processes ------------------------------------------------------

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is the program; never parsed by a shell
  std::string workFolder;         // "" = the current folder
  bool joinStderr = true;         // stderr into the same pipe as stdout; else discarded
  bool captureOutput = true;      // false: output discarded
  // RunProcess keeps at most this many bytes of output (0 = all); the rest is still
  // read, so the child never blocks on a full pipe, and dropped.
  std::size_t outputBudget = 0;
};

// A running child with its output pipe. Destroying it terminates a child still running.
// Every child started here belongs to the engine: StopAllChildren ends it, and it dies
// with the engine's process however that ends (a kill included), whichever thread
// started it and whether or not that thread still runs.
class ChildProcess {
 public:
  // nullptr when the program cannot be started (missing, not executable) or while
  // starts are refused (StopAllChildren).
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
// cannot be started. It is not the engine's: it outlives the engine and StopAllChildren
// leaves it alone.
bool StartDetached(const std::vector<std::string>& argv);

// While it lives, ChildProcess::Start and RunProcess refuse to start anything.
class ChildStartHold {
 public:
  virtual ~ChildStartHold() = default;  // starts are allowed again (unless another hold lives)
};
// Ends every child started by ChildProcess::Start or RunProcess that still runs: each
// one's process group is asked to end, and killed after `graceMs`. Returns once they
// have ended (their owners still collect their exit codes), holding new starts off
// until the hold is released. Shutdown keeps it until nothing it owns can start a
// program any more, so a handler waiting on a child returns at once and none starts
// another.
[[nodiscard]] std::unique_ptr<ChildStartHold> StopAllChildren(int graceMs = 500);

// Names of the files directly in `folder` that a running process holds open (a
// writer still at work, such as another engine copy's transfer). Processes this
// user may not inspect are not seen.
std::vector<std::string> FilesHeldOpen(const std::string& folder);

// ---- dynamic libraries ----------------------------------------------------

class DynamicLibrary {
 public:
  static std::unique_ptr<DynamicLibrary> Load(const std::string& path);
  virtual ~DynamicLibrary() = default;  // unloads
  virtual void* Symbol(const std::string& name) = 0;
};

// ---- digests and randomness ------------------------------------------------
// Published algorithms from the system's own provider (OpenSSL's libcrypto on Linux,
// CNG on Windows). Each throws std::runtime_error when the provider fails.

std::string Sha256Digest(std::string_view bytes);  // the raw 32 bytes
std::string Md5Digest(std::string_view bytes);     // the raw 16 bytes
std::string Sha1Digest(std::string_view bytes);    // the raw 20 bytes
std::string HmacSha256Digest(std::string_view key, std::string_view message);  // raw 32 bytes
// Bytes from the operating system's CSPRNG.
std::string SystemRandomBytes(std::size_t count);

// ---- private files ----------------------------------------------------------

// From now on the files and folders this process and the programs it runs create are
// readable by this user only; programs started detached get the user's own setting.
void KeepNewFilesPrivate();
// The user's own file-creation mask from before KeepNewFilesPrivate; -1 before it.
int UserFileCreationMask();
// Makes an existing file or folder readable by this user only (the owner's own bits
// are kept); false when it does not exist or cannot be changed.
bool MakeOwnerOnly(const std::string& path);
// A write beyond the process's file-size limit then fails and is reported, instead
// of ending the process.
void IgnoreFileSizeLimitSignal();

// ---- process limits -------------------------------------------------------

// Gives back to the system the free memory the allocator keeps for reuse (what a burst
// of large requests left behind); slow enough to call only when the process is idle.
void ReturnFreeMemory();
// Sets up the allocator so that what ReturnFreeMemory gives back is all the free
// memory there is; call early in main, before any thread starts.
void TuneAllocator();
// A hint that a large buffer about to be written for the first time should get large
// pages where the system has them. Harmless on any memory.
void PreferLargePages(void* data, std::size_t bytes);

// Raises this process's open-descriptor limit to the most it may have (the soft
// limit to the hard one); call early in main. Returns the limit now in force.
std::uint64_t RaiseDescriptorLimit();
// How many descriptors (files, sockets, pipes, event queues) this process may have
// open at once; 0 when unknown, UINT64_MAX when unlimited.
std::uint64_t DescriptorLimit();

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

// The part of each screen a window may use (the screen less task bars and docks),
// the primary screen first; empty where the window itself measures its screens (the
// webview library on Linux does, with its toolkit).
struct WorkArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};
std::vector<WorkArea> ScreenWorkAreas();

// Where a top-level window is: its outer frame in screen pixels, and whether it is
// maximised (the frame is then the place it goes back to).
struct WindowFrame {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximized = false;
};
// Follows this process's top-level window titled `title` that a library the host does
// not own shows (the webview on Windows): once it appears it is put at `place`, and
// from then on its place is noted as the user moves, resizes or maximises it. Null
// where the window keeps its own place (the webview library on Linux does).
class WindowPlaceKeeper {
 public:
  static std::unique_ptr<WindowPlaceKeeper> Start(const std::string& title,
                                                  const WindowFrame& place);
  virtual ~WindowPlaceKeeper() = default;
  // Stops following; the window's last place, or nothing when it never appeared.
  virtual std::optional<WindowFrame> Stop() = 0;
};

// ---- printers and serial ports (Linux side of the suite's hardware services) ----
// Windows reaches printers and GSM modems through the product's PowerShell scripts
// run by the suite; these are the native equivalents the suite uses elsewhere.

struct PrinterList {
  std::vector<std::string> names;  // in the printing system's order
  std::string defaultName;         // "" when the system has no default printer
};
// The printers the system's print service knows. Empty when there are none, when
// there is no print service, or when it does not answer within `timeLimitMs`.
PrinterList ListPrinters(int timeLimitMs);
// The command (program first) that prints a file on `printer` ("" = the system's
// default printer); `raw` hands the bytes to the printer unchanged. The file must
// exist until the command has ended.
std::vector<std::string> PrintFileCommand(const std::string& printer, const std::string& path,
                                          bool raw);

// The serial devices a GSM modem may be attached to (USB serial and modem-class
// devices), in name order.
std::vector<std::string> SerialPortNames();

// An open serial device: 8 data bits, no parity, one stop bit, no flow control, and
// opening never waits for a carrier. Closed when destroyed.
class SerialPort {
 public:
  // nullptr when the device cannot be opened or is not a serial terminal device;
  // nothing has been written to it then.
  static std::unique_ptr<SerialPort> Open(const std::string& name, int baud);
  virtual ~SerialPort() = default;
  // Writes every byte within `timeoutMs`; false on an error or when the device does
  // not take them in time.
  virtual bool Write(std::string_view bytes, int timeoutMs) = 0;
  // Appends what arrives within `timeoutMs`, returning as soon as something was
  // read; the number of bytes read, 0 when nothing came, -1 when the device failed.
  virtual int Read(std::string& out, int timeoutMs) = 0;
};

// ---- native controller window ---------------------------------------------

// The small window shown while the interface runs in the default browser: a message,
// a default "open" button and a "quit" button. Windows has one (a Win32 window); on
// other systems the shell provides its own and Create gives nullptr.
class ControllerWindow {
 public:
  enum class Action { kOpen, kQuit };
  struct Texts {
    std::string title;
    std::string message;    // lines separated by "\n"
    std::string openLabel;  // plain text: an "&" shows as itself
    std::string quitLabel;
    std::string iconPath;   // an .ico file; "" = the executable's own icon
  };
  // Creates and shows the window; nullptr when this system has no native one.
  static std::unique_ptr<ControllerWindow> Create(const Texts& texts);
  virtual ~ControllerWindow() = default;
  // Runs the window until the user presses "open" (kOpen), or quits with the button
  // or the close box, or a stop signal arrives (kQuit; the window is gone then).
  virtual Action NextAction() = 0;
};

// ---- backup destinations ---------------------------------------------------

// The last failed system call's reason in the system's words, for messages.
std::string LastSystemErrorText();
// A folder where a synced drive or removable medium keeps files, to propose as a
// backup destination: a label for the user and the folder (which may not exist).
struct DriveCandidate {
  std::string label;
  std::string folder;
};
// Every candidate of this system, in the order to propose them.
std::vector<DriveCandidate> CloudDriveCandidates();
// The command (program first) of a native folder chooser titled `title`, opened at
// `initialFolder` ("" for its default), that prints the chosen folder and exits 0;
// empty when the system has no chooser. Texts are single arguments, never parsed.
std::vector<std::string> FolderPickerCommand(const std::string& title,
                                             const std::string& initialFolder);

// ---- self-update ------------------------------------------------------------
// The engine replaces its own program file through a script that runs after it has
// ended: "apply_update.bat" through cmd.exe on Windows, "apply_update.sh" through
// /bin/sh here.

// The running program file's full path.
std::string ExecutablePath();
// This process's id.
int CurrentProcessId();
// The update script's file name on this platform.
std::string UpdateScriptName();
// The text of an update script that waits until the process `enginePid` has ended,
// keeps `programFile` beside itself with ".bak" appended, moves `newFile` in its place
// (with the old file's permissions), starts it and deletes itself (`scriptPath`).
// Every path is written as data the interpreter never expands.
std::string UpdateScriptText(const std::string& programFile, const std::string& newFile,
                             const std::string& scriptPath, int enginePid);
// Starts the script through the system's command interpreter without a window and
// without waiting; it is not the engine's child and outlives it. False when it could
// not be started.
bool StartUpdateScript(const std::string& scriptPath);
// True when `signature` is a valid RSASSA-PKCS1-v1_5 signature with SHA-256 (RFC 8017)
// over `message` by the RSA public key with the big-endian `modulus` and `exponent`:
// as long as the modulus, below it, and encoding exactly that digest.
bool VerifyRsaSha256Signature(std::string_view modulus, std::string_view exponent,
                              std::string_view message, std::string_view signature);

}  // namespace quarlo::platform
