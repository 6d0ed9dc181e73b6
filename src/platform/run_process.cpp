// Running a child to its end with a time limit and an output budget, over the
// ChildProcess interface each platform half provides.
#include <algorithm>
#include <cstdint>

#include "platform/platform.h"

namespace quarlo::platform {

ProcessResult RunProcess(const ProcessOptions& options, int timeoutMs) {
  ProcessResult result;
  auto child = ChildProcess::Start(options);
  if (!child) return result;
  result.started = true;
  auto keepWithinBudget = [&] {
    if (options.outputBudget > 0 && result.output.size() > options.outputBudget) {
      result.output.resize(options.outputBudget);
    }
  };
  std::uint64_t deadline = TickMs() + static_cast<std::uint64_t>(std::max(timeoutMs, 0));
  for (;;) {
    int slice = 100;
    if (timeoutMs > 0) {
      std::uint64_t now = TickMs();
      if (now >= deadline) {
        result.timedOut = true;
        child->Terminate(500);
        break;
      }
      slice = static_cast<int>(std::min<std::uint64_t>(deadline - now, 100));
    }
    child->ReadSome(result.output, slice);
    keepWithinBudget();
    if (!child->IsRunning()) break;
  }
  result.exitCode = child->Wait();
  // What the child wrote just before it ended, or what Wait kept while draining.
  while (child->ReadAvailable(result.output, 1 << 16) > 0) keepWithinBudget();
  return result;
}

}  // namespace quarlo::platform
