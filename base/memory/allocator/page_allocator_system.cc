// Alone in its file so that a test program can supply its own system calls
// at link time (see page_allocator.h).

#include "base/memory/allocator/page_allocator.h"

namespace base::allocator::internal {

LPVOID PageAllocatorVirtualAlloc(LPVOID address, SIZE_T size, DWORD type,
                                 DWORD protection) {
  return ::VirtualAlloc(address, size, type, protection);
}

void PageAllocatorSleep(DWORD milliseconds) { ::Sleep(milliseconds); }

}  // namespace base::allocator::internal
