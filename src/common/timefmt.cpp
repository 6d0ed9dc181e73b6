// Date and time patterns in local time.
#include "common/timefmt.h"

#include <chrono>
#include <cstdio>

#include "platform/platform.h"

namespace quarlo {

namespace {

void AppendNumber(std::string& out, int value, int width) {
  char buffer[16];
  // The token's length is used as the zero-padded width, so month 3 under "mm" gives "03" and
  // millisecond 7 under "zzz" gives "007". A value wider than its token is printed in full.
  std::snprintf(buffer, sizeof buffer, "%0*d", width, value);
  out += buffer;
}

}  // namespace

std::string FormatDateTime(std::string_view pattern, const LocalDateTime& when) {
  struct Token {
    std::string_view text;
    int LocalDateTime::*field;
  };
  // Longest tokens first; "mm" is the month unless it follows an hour (below).
  static constexpr Token kTokens[] = {
      {"yyyy", &LocalDateTime::year},   {"zzz", &LocalDateTime::millisecond},
      {"mm", &LocalDateTime::month},    {"dd", &LocalDateTime::day},
      {"hh", &LocalDateTime::hour},     {"nn", &LocalDateTime::minute},
      {"ss", &LocalDateTime::second},
  };
  std::string out;
  bool afterHour = false;  // "mm" right after an hour (a ":" between allowed) is minutes
  std::size_t i = 0;
  while (i < pattern.size()) {
    const Token* match = nullptr;
    // Tokens are tried in table order at each position, and the first that matches wins. Text
    // matching no token is copied as it is.
    for (const Token& token : kTokens) {
      if (pattern.substr(i, token.text.size()) == token.text) {
        match = &token;
        break;
      }
    }
    if (match == nullptr) {
      // A colon keeps the hour context. With "hh:mm", the "mm" prints minutes, while with "dd.mm"
      // it prints the month.
      if (pattern[i] != ':') afterHour = false;
      out += pattern[i++];
      continue;
    }
    int LocalDateTime::*field = match->field;
    if (field == &LocalDateTime::month && afterHour) field = &LocalDateTime::minute;
    AppendNumber(out, when.*field, static_cast<int>(match->text.size()));
    // Only an hour token sets afterHour, so "hhmm" also reads minutes, but "nnmm" prints the
    // month.
    afterHour = field == &LocalDateTime::hour;
    i += match->text.size();
  }
  return out;
}

std::string FormatNow(std::string_view pattern) {
  return FormatDateTime(pattern, platform::LocalNow());
}

std::int64_t UnixSeconds() {
  using namespace std::chrono;
  // duration_cast truncates toward zero to whole seconds since the system clock's epoch.
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace quarlo
