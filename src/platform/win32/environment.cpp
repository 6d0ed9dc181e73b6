// Process environment, clocks, local time, host name and the PATH search for
// programs on Windows. The environment is the process's own block (the one children
// inherit), read and written through the system calls, which serialise themselves.
#include <windows.h>

#include <thread>

#include "platform/platform.h"
#include "platform/win32/win32_util.h"

namespace quarlo::platform {
namespace {

using win32::Narrow;
using win32::Widen;

// Copies the fields one to one. Month stays 1 to 12 as Windows gives it, and milliseconds are
// kept.
LocalDateTime FromSystemTime(const SYSTEMTIME& parts) {
  LocalDateTime when;
  when.year = parts.wYear;
  when.month = parts.wMonth;
  when.day = parts.wDay;
  when.hour = parts.wHour;
  when.minute = parts.wMinute;
  when.second = parts.wSecond;
  when.millisecond = parts.wMilliseconds;
  return when;
}

std::optional<std::string> ReadEnv(const std::string& name) {
  std::wstring wideName = Widen(name);
  // With a zero-sized buffer the call returns the size needed, terminator included. Zero with
  // ERROR_ENVVAR_NOT_FOUND means unset; any other zero result is reported as a present, empty
  // value.
  DWORD length = ::GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (length == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(length, L'\0');
  // The second call returns the length without the terminator, so the resize drops the trailing
  // NUL.
  length = ::GetEnvironmentVariableW(wideName.c_str(), value.data(), length);
  value.resize(length);
  return Narrow(value);
}

// Empty pieces are kept: "a;;b" gives "a", "", "b", and "" gives one empty piece. Callers skip the
// blanks themselves.
std::vector<std::string> SplitAt(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(separator, start);
    pieces.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) return pieces;
    start = end + 1;
  }
}

// Every byte up to 32 (space and control characters) counts as blank. UTF-8 bytes above 127 are
// never trimmed.
std::string TrimBlanks(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 32) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 32) --end;
  return text.substr(begin, end - begin);
}

bool HasExtension(const std::string& name) {
  std::size_t dot = name.find_last_of('.');
  std::size_t separator = name.find_last_of("\\/");
  // A dot counts only after the last slash or backslash: "C:\my.dir\tool" has no extension,
  // "tool.exe" has one.
  return dot != std::string::npos && (separator == std::string::npos || dot > separator);
}

// The name itself when it has an extension, else the name with each PATHEXT ending.
std::vector<std::string> Candidates(const std::string& path) {
  if (HasExtension(path)) return {path};
  std::string extensions = GetEnv("PATHEXT");
  // An unset or empty PATHEXT falls back to the four common endings. Each ending is trimmed only
  // to test for blankness; it is appended as written.
  if (extensions.empty()) extensions = ".COM;.EXE;.BAT;.CMD";
  std::vector<std::string> out;
  for (const std::string& ending : SplitAt(extensions, ';')) {
    if (!TrimBlanks(ending).empty()) out.push_back(path + ending);
  }
  return out;
}

std::string FirstExisting(const std::string& path) {
  for (const std::string& candidate : Candidates(path)) {
    if (FileExists(candidate)) return candidate;
  }
  // An empty string means no candidate exists. FileExists rejects folders, so a folder named like
  // the program is passed over.
  return "";
}

}  // namespace

// Unset and empty both give "" here; only HasEnv tells them apart.
std::string GetEnv(const std::string& name) { return ReadEnv(name).value_or(""); }

bool HasEnv(const std::string& name) { return ReadEnv(name).has_value(); }

void SetEnv(const std::string& name, const std::string& value) {
  ::SetEnvironmentVariableW(Widen(name).c_str(), Widen(value).c_str());
}

// Milliseconds since boot, from a 64-bit counter, so it does not wrap after 49 days as the 32-bit
// tick count does.
std::uint64_t TickMs() { return ::GetTickCount64(); }

LocalDateTime LocalNow() {
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  return FromSystemTime(now);
}

LocalDateTime ToLocal(std::int64_t unixSeconds) {
  FILETIME utc = win32::UnixToFileTime(unixSeconds);
  SYSTEMTIME utcParts;
  SYSTEMTIME localParts;
  if (!::FileTimeToSystemTime(&utc, &utcParts) ||
      !::SystemTimeToTzSpecificLocalTime(nullptr, &utcParts, &localParts)) {
    return LocalDateTime{};
  }
  LocalDateTime when = FromSystemTime(localParts);
  // The input has whole seconds only, so the milliseconds are set to 0.
  when.millisecond = 0;
  return when;
}

void SleepMs(std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string HostName() {
  wchar_t buffer[256];
  DWORD size = static_cast<DWORD>(std::size(buffer));
  // size goes in as the buffer's capacity and comes back as the character count without
  // terminator. A name that does not fit in 256 characters gives "".
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buffer, &size)) return "";
  return Narrow(std::wstring_view(buffer, size));
}

std::string FindProgram(const std::string& name) {
  if (name.empty()) return "";
  // A name containing a slash, backslash or drive colon is tried as given (relative to the current
  // folder) and never searched along PATH.
  if (name.find_first_of("\\/:") != std::string::npos) return FirstExisting(name);
  for (const std::string& folder : SplitAt(GetEnv("PATH"), ';')) {
    std::string trimmed = TrimBlanks(folder);
    // Quoted entries are allowed in PATH ("C:\Program Files\x").
    if (trimmed.size() >= 2 && trimmed.front() == '"' && trimmed.back() == '"') {
      trimmed = trimmed.substr(1, trimmed.size() - 2);
    }
    if (trimmed.empty()) continue;
    // Every PATHEXT ending is tried in one folder before moving to the next, so PATH order
    // outranks extension order.
    std::string found = FirstExisting(JoinPath(trimmed, name));
    if (!found.empty()) return found;
  }
  return "";
}

}  // namespace quarlo::platform
