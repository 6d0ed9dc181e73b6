// Process environment, clocks, local time, host name and the PATH search for
// programs. `envLock` serialises our own reads and writes of the environment.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "platform/system_path.h"

namespace quarlo::platform {
namespace {

// Only the functions in this file take this lock; getenv or setenv called elsewhere does not wait
// for it.
std::mutex envLock;

// struct tm counts years from 1900 and months from 0, so tm_mon 0 becomes month 1.
LocalDateTime FromTm(const struct tm& parts, int millisecond) {
  LocalDateTime when;
  when.year = parts.tm_year + 1900;
  when.month = parts.tm_mon + 1;
  when.day = parts.tm_mday;
  when.hour = parts.tm_hour;
  when.minute = parts.tm_min;
  when.second = parts.tm_sec;
  when.millisecond = millisecond;
  return when;
}

// stat follows links, and a folder fails S_ISREG even though it carries the execute bit; access
// checks this process's own rights.
bool IsExecutableFile(const std::string& path) {
  struct stat info;
  return IsSystemPath(path) && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string GetEnv(const std::string& name) {
  std::lock_guard<std::mutex> hold(envLock);
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? std::string(value) : std::string();
}

// Tells a variable that is set to empty apart from one that is unset, which GetEnv cannot.
bool HasEnv(const std::string& name) {
  std::lock_guard<std::mutex> hold(envLock);
  return std::getenv(name.c_str()) != nullptr;
}

void SetEnv(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> hold(envLock);
  ::setenv(name.c_str(), value.c_str(), 1);
}

// The monotonic clock does not jump when the wall clock is changed; 5 s and 250000000 ns give
// 5250.
std::uint64_t TickMs() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
         static_cast<std::uint64_t>(now.tv_nsec / 1000000);
}

// The milliseconds come from the same reading as the date, so the two always agree.
LocalDateTime LocalNow() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm parts;
  ::localtime_r(&now.tv_sec, &parts);
  return FromTm(parts, static_cast<int>(now.tv_nsec / 1000000));
}

LocalDateTime ToLocal(std::int64_t unixSeconds) {
  time_t seconds = static_cast<time_t>(unixSeconds);
  struct tm parts;
  ::localtime_r(&seconds, &parts);
  // Whole seconds only, so the millisecond is always 0.
  return FromTm(parts, 0);
}

void SleepMs(std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string HostName() {
  char buffer[256] = {};
  // Passing one byte less than the buffer keeps its last zero, so a truncated name still ends.
  if (::gethostname(buffer, sizeof(buffer) - 1) != 0) return "";
  return buffer;
}

// A name containing '/' is checked as a path and not searched. An unset PATH falls back to the
// default list, while a PATH that is set but empty is one empty entry, which means the current
// folder. The first executable match wins: "/usr/bin::/bin" tries /usr/bin, then ., then /bin.
std::string FindProgram(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return IsExecutableFile(name) ? name : "";
  std::string path = GetEnv("PATH");
  if (!HasEnv("PATH")) path = "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find(':', start);
    // For the last entry end is npos, and substr then takes the rest of the string.
    std::string folder = path.substr(start, end == std::string::npos ? end : end - start);
    // An empty PATH entry stands for the current folder, as in a shell.
    std::string candidate = JoinPath(folder.empty() ? "." : folder, name);
    if (IsExecutableFile(candidate)) return candidate;
    if (end == std::string::npos) return "";
    start = end + 1;
  }
}

}  // namespace quarlo::platform
