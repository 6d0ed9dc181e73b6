// Printers on POSIX through the CUPS command-line tools: `lpstat -e` lists the
// destinations, `lpstat -d` names the default one, `lp` prints a file. Each tool gets
// an argument array; a missing tool or print service gives an empty list (and, for
// `lp`, a failed start that the caller reports). No shared state.
#include <algorithm>

#include "platform/platform.h"

namespace quarlo::platform {
namespace {

// Every non-empty line of a tool's output, without its line end and outer spaces.
std::vector<std::string> OutputLines(const std::string& output) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    std::string line = output.substr(start, end == std::string::npos ? end : end - start);
    std::size_t first = line.find_first_not_of(" \t\r");
    std::size_t last = line.find_last_not_of(" \t\r");
    if (first != std::string::npos) lines.push_back(line.substr(first, last - first + 1));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// The output of a tool that ended by itself with exit code 0 in time; nullopt otherwise.
std::optional<std::string> ToolOutput(std::vector<std::string> argv, int timeLimitMs) {
  ProcessOptions options;
  options.argv = std::move(argv);
  options.joinStderr = false;
  ProcessResult run = RunProcess(options, std::max(timeLimitMs, 1));
  if (!run.started || run.timedOut || run.exitCode != 0) return std::nullopt;
  return run.output;
}

}  // namespace

PrinterList ListPrinters(int timeLimitMs) {
  PrinterList list;
  std::uint64_t deadline = TickMs() + static_cast<std::uint64_t>(std::max(timeLimitMs, 1));
  std::optional<std::string> names = ToolOutput({"lpstat", "-e"}, timeLimitMs);
  if (!names) return list;
  for (const std::string& line : OutputLines(*names)) {
    // A destination name holds no spaces; anything else on a line is not a name.
    if (line.find_first_of(" \t") == std::string::npos) list.names.push_back(line);
  }
  std::uint64_t now = TickMs();
  if (list.names.empty() || now >= deadline) return list;
  std::optional<std::string> fallback =
      ToolOutput({"lpstat", "-d"}, static_cast<int>(deadline - now));
  if (!fallback) return list;
  // The line reads "<words in the user's language>: <name>", or has no name at all;
  // only a name that is one of the listed printers counts.
  for (const std::string& line : OutputLines(*fallback)) {
    std::size_t colon = line.rfind(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(colon + 1);
    name.erase(0, name.find_first_not_of(" \t"));
    if (std::find(list.names.begin(), list.names.end(), name) != list.names.end()) {
      list.defaultName = name;
      break;
    }
  }
  return list;
}

std::vector<std::string> PrintFileCommand(const std::string& printer, const std::string& path,
                                          bool raw) {
  std::vector<std::string> argv = {"lp"};
  if (!printer.empty()) argv.insert(argv.end(), {"-d", printer});
  if (raw) argv.insert(argv.end(), {"-o", "raw"});
  argv.push_back(path);
  return argv;
}

}  // namespace quarlo::platform
