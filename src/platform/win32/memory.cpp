// Memory the C library's heap keeps for reuse after large requests, given back to the
// system.
#include <windows.h>

#include <malloc.h>

#include "platform/platform.h"

namespace quarlo::platform {

// The process heap is one heap for every thread already.
void TuneAllocator() {}

// Large pages on Windows need a privilege a user account does not hold.
void PreferLargePages(void*, std::size_t) {}

void ReturnFreeMemory() {
  ::_heapmin();
  ::HeapCompact(::GetProcessHeap(), 0);
}

}  // namespace quarlo::platform
