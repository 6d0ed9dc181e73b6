// Process limits on Windows: sockets, files and pipes are kernel handles with no
// per-process limit beyond memory, so the descriptor limit is "unlimited" and the
// HTTP server's own ceiling caps its connections.
#include <cstdint>

#include "platform/platform.h"

namespace quarlo::platform {

std::uint64_t RaiseDescriptorLimit() { return DescriptorLimit(); }

std::uint64_t DescriptorLimit() { return UINT64_MAX; }

}  // namespace quarlo::platform
