// Helpers shared by the win32 half of the platform layer only: UTF-8 <-> UTF-16
// conversion (every Windows call here is a "W" call fed from UTF-8 text), owned
// handles, and the stop event that console and window closes set.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace quarlo::platform::win32 {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);
// A path for a file call: empty when it is not one (an embedded NUL, see
// platform/system_path.h), so the call fails instead of reaching a shorter name.
std::wstring WidenPath(std::string_view utf8);

// A PowerShell expression that yields the UTF-8 text unchanged: the text travels as
// Base64 data, so no quote in it (PowerShell also ends strings at typographic quotes)
// can end a string and become script.
std::string PowerShellText(const std::string& text);

// A kernel handle closed when the owner goes away.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : handle_(other.Release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  ~Handle() { Reset(); }

  HANDLE Get() const { return handle_; }
  bool Valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE Release() {
    HANDLE taken = handle_;
    handle_ = nullptr;
    return taken;
  }
  void Reset(HANDLE handle = nullptr) {
    if (Valid()) ::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// Set by a console close, Ctrl+C or RaiseStopSignal; manual reset, so every waiter
// sees it. Created on first use and never closed.
HANDLE StopEvent();

// Seconds since 1970 (UTC) from a FILETIME and back.
std::int64_t FileTimeToUnix(const FILETIME& time);
FILETIME UnixToFileTime(std::int64_t unixSeconds);

}  // namespace quarlo::platform::win32

namespace quarlo::platform::win32 {

// A security descriptor whose access list lets only this process's user in (full
// control, nothing inherited from above). For folders the entry is inherited by
// everything created inside, which is how new files stay private on Windows.
class OwnerOnlySecurity {
 public:
  explicit OwnerOnlySecurity(bool forFolder);
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;  // the descriptor points into it
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;
  bool Valid() const { return valid_; }
  SECURITY_ATTRIBUTES* Attributes() { return valid_ ? &attributes_ : nullptr; }
  PACL Acl() { return valid_ ? reinterpret_cast<PACL>(acl_.data()) : nullptr; }

 private:
  std::string sid_;
  std::string acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  bool valid_ = false;
};

// True once KeepNewFilesPrivate ran: folders and files the engine creates get the
// owner-only access list.
bool NewFilesPrivate();

}  // namespace quarlo::platform::win32

namespace quarlo::platform::win32 {

// Starts the Windows socket library (version 2.2) once for the process; every socket
// call of the platform layer makes sure of it first. True when it is running.
bool EnsureWinsock();

}  // namespace quarlo::platform::win32
