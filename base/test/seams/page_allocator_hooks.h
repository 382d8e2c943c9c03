#ifndef BASE_TEST_SEAMS_PAGE_ALLOCATOR_HOOKS_H_
#define BASE_TEST_SEAMS_PAGE_ALLOCATOR_HOOKS_H_

// The test programs' page allocator system calls: the system's until a
// test names its own. Shipped programs call the system's directly.

#include <windows.h>

namespace base::allocator {

struct PageAllocatorHooksForTesting {
  LPVOID(WINAPI* virtual_alloc)(LPVOID, SIZE_T, DWORD, DWORD);
  VOID(WINAPI* sleep)(DWORD);
};
// Null restores the system's calls.
void SetPageAllocatorHooksForTesting(const PageAllocatorHooksForTesting* hooks);

}  // namespace base::allocator

#endif  // BASE_TEST_SEAMS_PAGE_ALLOCATOR_HOOKS_H_
