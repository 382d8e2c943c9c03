#ifndef BASE_MEMORY_ALLOCATION_H_
#define BASE_MEMORY_ALLOCATION_H_

// The program's raw allocation entry points. `AllocateMemory` never returns
// null: exhaustion ends the process as out of memory. Code that can live
// with failure calls `UncheckedAllocate` or `AlignedAllocate` and tests for
// null.

#include <cstddef>

namespace base {

void* AllocateMemory(size_t size);
void FreeMemory(void* memory);

// Null instead of ending the process.
void* UncheckedAllocate(size_t size);

// `alignment` is a power of two; null on failure. Free with `AlignedFree`.
void* AlignedAllocate(size_t size, size_t alignment);
void AlignedFree(void* memory);

// When on, a failed allocation calls the installed new-handler and retries.
void SetCallNewHandlerOnAllocationFailure(bool enabled);

// Frees the emergency block of address space reserved at start-up, if one
// is held; tells whether there was one. Callers retry a failed mapping or
// allocation once after it returns true.
bool ReleaseReservedAddressSpace();

// Called with the failed size before the process ends for lack of memory.
using OutOfMemoryHook = void (*)(size_t size);
void SetOutOfMemoryHook(OutOfMemoryHook hook);
void RunOutOfMemoryHook(size_t size);

}  // namespace base

#endif  // BASE_MEMORY_ALLOCATION_H_
