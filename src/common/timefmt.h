// Date and time patterns: "yyyy" year, "mm" month (minutes right after "hh"), "dd"
// day, "hh" hour, "nn" minutes, "ss" seconds, "zzz" milliseconds, all local time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quarlo {

struct LocalDateTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, millisecond = 0;
};

std::string FormatDateTime(std::string_view pattern, const LocalDateTime& when);
// The current local time in the pattern.
std::string FormatNow(std::string_view pattern);
// Seconds since 1970-01-01 UTC.
std::int64_t UnixSeconds();

}  // namespace quarlo
