// UTF-8 <-> UTF-16 conversion and FILETIME arithmetic for the win32 platform files.
#include "platform/win32/win32_util.h"

#include "platform/system_path.h"

namespace quarlo::platform::win32 {
namespace {

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kUnixEpochIn100ns = 116444736000000000LL;

}  // namespace

// The first call measures the UTF-16 length and the second fills the string; if the measuring call
// fails and returns 0, the result is empty.
std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  int length =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
  if (length > 0) {
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(),
                          length);
  }
  return out;
}

// Returns an empty string for text that IsSystemPath rejects, so a file call given it fails.
std::wstring WidenPath(std::string_view utf8) {
  return IsSystemPath(utf8) ? Widen(utf8) : std::wstring();
}

// Works in the same two passes as Widen, in the other direction.
std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int length = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                     nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
  if (length > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(),
                          length, nullptr, nullptr);
  }
  return out;
}

// Subtracts the 1601-to-1970 offset and divides by 10^7, dropping sub-seconds: the epoch plus
// 15000000 units gives 1. Division truncates toward zero, so times before 1970 move up toward it.
std::int64_t FileTimeToUnix(const FILETIME& time) {
  ULARGE_INTEGER value;
  value.LowPart = time.dwLowDateTime;
  value.HighPart = time.dwHighDateTime;
  return (static_cast<std::int64_t>(value.QuadPart) - kUnixEpochIn100ns) / 10000000LL;
}

// The inverse conversion, always on whole seconds: 0 gives 116444736000000000 and 1 gives that
// plus 10000000.
FILETIME UnixToFileTime(std::int64_t unixSeconds) {
  ULARGE_INTEGER value;
  value.QuadPart = static_cast<ULONGLONG>(unixSeconds * 10000000LL + kUnixEpochIn100ns);
  FILETIME time;
  time.dwLowDateTime = value.LowPart;
  time.dwHighDateTime = value.HighPart;
  return time;
}

}  // namespace quarlo::platform::win32
