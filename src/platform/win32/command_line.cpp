// Quoting of command-line arguments for CreateProcessW (see command_line.h).
#include "platform/win32/command_line.h"

namespace quarlo::platform::win32 {

std::wstring QuoteArgument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    return argument;
  }
  std::wstring quoted = L"\"";
  for (auto it = argument.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != argument.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == argument.end()) {
      // Backslashes before the closing quote are doubled, so none escapes it.
      quoted.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      // Backslashes before a quote are doubled and the quote itself escaped.
      quoted.append(backslashes * 2 + 1, L'\\');
      quoted.push_back(L'"');
    } else {
      // Elsewhere backslashes stand for themselves.
      quoted.append(backslashes, L'\\');
      quoted.push_back(*it);
    }
  }
  quoted.push_back(L'"');
  return quoted;
}

std::wstring BuildCommandLine(const std::vector<std::wstring>& argv) {
  std::wstring line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line.push_back(L' ');
    // The program name is read up to the next blank or between quotes, without
    // backslash escapes; a path holds no quote, so quoting it whole is enough.
    line += i == 0 ? (argv[0].find_first_of(L" \t") == std::wstring::npos ? argv[0]
                                                                          : L"\"" + argv[0] + L"\"")
                   : QuoteArgument(argv[i]);
  }
  return line;
}

}  // namespace quarlo::platform::win32
