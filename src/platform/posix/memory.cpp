// Memory the C library's allocator keeps for reuse after large requests, given back
// to the system, and kept from piling up in the first place.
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

void ReturnFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace quarlo::platform
