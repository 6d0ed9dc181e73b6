// Date and time patterns in local time.
#include "common/timefmt.h"

#include <chrono>
#include <cstdio>

#include "platform/platform.h"

namespace quarlo {

namespace {

void AppendNumber(std::string& out, int value, int width) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%0*d", width, value);
  out += buffer;
}

}  // namespace

std::string FormatDateTime(std::string_view pattern, const LocalDateTime& when) {
  std::string out;
  bool afterHour = false;  // "mm" right after an hour means minutes
  std::size_t i = 0;
  while (i < pattern.size()) {
    std::string_view rest = pattern.substr(i);
    if (rest.substr(0, 4) == "yyyy") {
      AppendNumber(out, when.year, 4);
      i += 4;
      afterHour = false;
    } else if (rest.substr(0, 3) == "zzz") {
      AppendNumber(out, when.millisecond, 3);
      i += 3;
      afterHour = false;
    } else if (rest.substr(0, 2) == "mm") {
      AppendNumber(out, afterHour ? when.minute : when.month, 2);
      i += 2;
      afterHour = false;
    } else if (rest.substr(0, 2) == "dd") {
      AppendNumber(out, when.day, 2);
      i += 2;
      afterHour = false;
    } else if (rest.substr(0, 2) == "hh") {
      AppendNumber(out, when.hour, 2);
      i += 2;
      afterHour = true;
    } else if (rest.substr(0, 2) == "nn") {
      AppendNumber(out, when.minute, 2);
      i += 2;
      afterHour = false;
    } else if (rest.substr(0, 2) == "ss") {
      AppendNumber(out, when.second, 2);
      i += 2;
      afterHour = false;
    } else {
      out += pattern[i];
      ++i;
      // a separator between "hh" and "mm" keeps the minutes meaning
      if (pattern[i - 1] != ':') afterHour = false;
    }
  }
  return out;
}

std::string FormatNow(std::string_view pattern) {
  return FormatDateTime(pattern, platform::LocalNow());
}

std::int64_t UnixSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace quarlo
