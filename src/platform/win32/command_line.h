// Windows passes a child one command-line string, which the child's runtime splits
// back into arguments. BuildCommandLine quotes each argument so that the split
// (the Microsoft C runtime's rules, which CommandLineToArgvW and .NET share) gives
// every argument back unchanged: blanks, quotes, backslashes before quotes, empty
// arguments and any Unicode text.
#pragma once

#include <string>
#include <vector>

namespace quarlo::platform::win32 {

std::wstring QuoteArgument(const std::wstring& argument);
// The program (argv[0]) first, then each argument, joined by single spaces.
std::wstring BuildCommandLine(const std::vector<std::wstring>& argv);

}  // namespace quarlo::platform::win32
