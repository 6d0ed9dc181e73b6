// Child processes: started from an argv array (never through a shell), output read
// through a pipe, waited for by their own pid only.
#include "platform/platform.h"

namespace quarlo::platform {

std::unique_ptr<ChildProcess> ChildProcess::Start(const ProcessOptions& options) {
  return nullptr;
}

ProcessResult RunProcess(const ProcessOptions& options, int timeoutMs) { return {}; }

bool StartDetached(const std::vector<std::string>& argv) { return false; }

}  // namespace quarlo::platform
