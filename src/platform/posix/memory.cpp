// Memory the C library's allocator keeps for reuse after large requests, given back
// to the system.
#include <cstdlib>  // defines __GLIBC__ on the GNU C library
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/platform.h"

namespace quarlo::platform {

void ReturnFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace quarlo::platform
