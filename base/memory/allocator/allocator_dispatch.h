#ifndef BASE_MEMORY_ALLOCATOR_ALLOCATOR_DISPATCH_H_
#define BASE_MEMORY_ALLOCATOR_ALLOCATOR_DISPATCH_H_

// The table of allocation operations and the entry points that call it.
// Every entry point reads the process's dispatch pointer at each call and
// calls one slot of the head table, which forwards to the table behind its
// next pointer: the main partition's. Both tables and both pointers are
// constants. The entry points add only the new-handler retry, the zeroing
// of ReallocateZeroed and the choice between checked and unchecked slots.
// Checked slots never return null for a non-zero request: exhaustion ends
// the process as out of memory. They may be called from any thread, at any
// time, also before the program's start-up code has run.
//
// What reaches them: operator new and delete of the program and of the
// statically linked C++ library (operator_new.cc), and the base library's
// allocation calls. The C library's malloc, calloc, realloc and free are
// not replaced: with this toolchain they are imports of msvcrt.dll, whose
// own functions (strdup, _wcsdup, _fullpath, stdio buffers, locale data,
// getenv copies and others) allocate from its private heap by internal
// calls that no definition of ours can intercept. Their blocks reach the
// program's free(), and blocks of ours would reach msvcrt's own free and
// realloc; a process-wide malloc of ours would then either stop on a free
// outside its pools or corrupt msvcrt's heap. So C allocations stay with
// msvcrt, and C++ allocations, whose new and delete always pair within the
// program, come here.

#include <cstddef>
#include <cstdint>

namespace base::allocator {

struct AllocatorDispatch {
  using AllocateFn = void* (*)(size_t size);
  using AllocateZeroedFn = void* (*)(size_t count, size_t size);
  using AllocateAlignedFn = void* (*)(size_t alignment, size_t size);
  using ReallocateFn = void* (*)(void* address, size_t size);
  using FreeFn = void (*)(void* address);
  using FreeWithSizeFn = void (*)(void* address, size_t size);
  using FreeWithAlignmentFn = void (*)(void* address, size_t alignment);
  using FreeWithSizeAndAlignmentFn = void (*)(void* address, size_t size,
                                              size_t alignment);
  using SizeEstimateFn = size_t (*)(void* address);
  using BatchAllocateFn = unsigned (*)(size_t size, void** results,
                                       unsigned count);
  using BatchFreeFn = void (*)(void** addresses, unsigned count);
  using AlignedAllocateFn = void* (*)(size_t size, size_t alignment);
  using AlignedReallocateFn = void* (*)(void* address, size_t size,
                                        size_t alignment);
  using Unused = void (*)();

  AllocateFn allocate;                                      // 0
  AllocateFn allocate_unchecked;                            // 1
  AllocateZeroedFn allocate_zeroed;                         // 2
  AllocateZeroedFn allocate_zeroed_unchecked;               // 3
  AllocateAlignedFn allocate_aligned;                       // 4
  ReallocateFn reallocate;                                  // 5
  ReallocateFn reallocate_unchecked;                        // 6
  FreeFn free;                                              // 7
  FreeWithSizeFn free_with_size;                            // 8
  FreeWithAlignmentFn free_with_alignment;                  // 9
  FreeWithSizeAndAlignmentFn free_with_size_and_alignment;  // 10
  SizeEstimateFn size_estimate;                             // 11
  Unused empty12;
  Unused empty13;
  BatchAllocateFn batch_allocate;  // 14
  BatchFreeFn batch_free;          // 15
  Unused empty16;
  AlignedAllocateFn aligned_allocate;                // 17
  AlignedAllocateFn aligned_allocate_unchecked;      // 18
  AlignedReallocateFn aligned_reallocate;            // 19
  AlignedReallocateFn aligned_reallocate_unchecked;  // 20
  FreeFn aligned_free;                               // 21
  const AllocatorDispatch* next;
};

// The table the entry points call.
const AllocatorDispatch* GetAllocatorDispatch();

void* AllocateMemory(size_t size);
void* UncheckedAllocate(size_t size);
void* AllocateZeroed(size_t count, size_t size);
// Size 0 frees the block and returns null, without a retry.
void* ReallocateMemory(void* address, size_t size);
void* ReallocateUnchecked(void* address, size_t size);
void FreeMemory(void* address);
void SizedDelete(void* address, size_t size);
void* AlignedAllocate(size_t size, size_t alignment);
void* AlignedAllocateUnchecked(size_t size, size_t alignment);
void* AlignedReallocateUnchecked(void* address, size_t size, size_t alignment);
void AlignedFree(void* address);
void AlignedDelete(void* address, size_t alignment);
void SizedAlignedDelete(void* address, size_t size, size_t alignment);
// Zeroes the bytes past the block's old usable size; count x size
// overflowing stops the process.
void* ReallocateZeroed(void* address, size_t count, size_t size);

// The run-time library's new mode: non-zero makes the checked entry points
// call the new-handler and retry when an allocation fails. Returns the
// previous mode.
int SetNewMode(int mode);

}  // namespace base::allocator

#endif  // BASE_MEMORY_ALLOCATOR_ALLOCATOR_DISPATCH_H_
