// Memory the C library's allocator keeps for reuse after large requests, given back
// to the system, and kept from piling up in the first place.
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>  // defines __GLIBC__ on the GNU C library
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/platform.h"

namespace quarlo::platform {

// One arena for every thread. Each connection thread would otherwise be handed an
// arena of its own, and the free space at the top of those arenas is never given back
// by trimming (only the main arena's is): megabyte documents built on connection
// threads then leave tens of megabytes behind for good. The requests that build them
// take the store's lock one at a time anyway, so a shared arena adds little waiting.
void TuneAllocator() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

// Each page of fresh memory costs a fault on first touch; tens of megabytes written
// once (a backup envelope) spend more time in those faults than in the work itself.
// Large pages cut their number by hundreds. Only a hint: without them nothing changes.
void PreferLargePages(void* data, std::size_t bytes) {
#if defined(MADV_HUGEPAGE)
  constexpr std::size_t kLargePage = 2u << 20;
  if (bytes < 2 * kLargePage) return;
  auto begin = (reinterpret_cast<std::uintptr_t>(data) + kLargePage - 1) & ~(kLargePage - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kLargePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

void ReturnFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace quarlo::platform
