/*
 * Defines the head dispatch table, whose slots forward their arguments unchanged to the main
 * partition's table, and the public entry points that call it through g_dispatch. Checked
 * allocating entry points wrap the slot call in WithNewHandlerRetry and pass it the requested byte
 * count. Unchecked entry points and every free call the slot directly. ReallocateZeroed combines
 * size_estimate with reallocate or allocate so that only the newly exposed tail is zeroed.
 * SetNewMode keeps g_new_mode and the shared internal::g_call_new_handler flag in step.
 */
#include "base/memory/allocator/allocator_dispatch.h"

#include <cstring>

#include "base/memory/allocator/allocator_check.h"
#include "base/memory/allocator/allocator_random.h"
#include "base/memory/allocator/main_partition.h"
#include "base/memory/allocator/new_handler_retry.h"

namespace base::allocator {

namespace internal {

// SetNewMode sets this to whether the mode is non-zero. It sits outside the anonymous namespace,
// so it has external linkage.
bool g_call_new_handler = false;

}  // namespace internal

namespace {

// Written while the run-time library starts and by the out-of-memory
// set-up, before further threads exist.
int g_new_mode = 0;

// The head table forwards every slot, arguments unchanged, to the table
// behind the next-table pointer, read at every call.
const AllocatorDispatch* const g_next_table = &g_main_partition_dispatch;

// Next() reads the pointer on every forwarded call. The head table's own next field stays null, so
// forwarding goes only through this pointer.
const AllocatorDispatch& Next() { return *g_next_table; }

void* HeadAllocate(size_t size) { return Next().allocate(size); }
void* HeadAllocateUnchecked(size_t size) {
  return Next().allocate_unchecked(size);
}
void* HeadAllocateZeroed(size_t count, size_t size) {
  return Next().allocate_zeroed(count, size);
}
void* HeadAllocateZeroedUnchecked(size_t count, size_t size) {
  return Next().allocate_zeroed_unchecked(count, size);
}
void* HeadAllocateAligned(size_t alignment, size_t size) {
  return Next().allocate_aligned(alignment, size);
}
void* HeadReallocate(void* address, size_t size) {
  return Next().reallocate(address, size);
}
void* HeadReallocateUnchecked(void* address, size_t size) {
  return Next().reallocate_unchecked(address, size);
}
void HeadFree(void* address) { Next().free(address); }
void HeadFreeWithSize(void* address, size_t size) {
  Next().free_with_size(address, size);
}
void HeadFreeWithAlignment(void* address, size_t alignment) {
  Next().free_with_alignment(address, alignment);
}
void HeadFreeWithSizeAndAlignment(void* address, size_t size,
                                  size_t alignment) {
  Next().free_with_size_and_alignment(address, size, alignment);
}
size_t HeadSizeEstimate(void* address) { return Next().size_estimate(address); }
unsigned HeadBatchAllocate(size_t size, void** results, unsigned count) {
  return Next().batch_allocate(size, results, count);
}
void HeadBatchFree(void** addresses, unsigned count) {
  Next().batch_free(addresses, count);
}
void* HeadAlignedAllocate(size_t size, size_t alignment) {
  return Next().aligned_allocate(size, alignment);
}
void* HeadAlignedAllocateUnchecked(size_t size, size_t alignment) {
  return Next().aligned_allocate_unchecked(size, alignment);
}
void* HeadAlignedReallocate(void* address, size_t size, size_t alignment) {
  return Next().aligned_reallocate(address, size, alignment);
}
void* HeadAlignedReallocateUnchecked(void* address, size_t size,
                                     size_t alignment) {
  return Next().aligned_reallocate_unchecked(address, size, alignment);
}
void HeadAlignedFree(void* address) { Next().aligned_free(address); }

// The three unused slots and next are null, so only the named operations can be forwarded through
// this table.
constexpr AllocatorDispatch kHeadDispatch = {
    .allocate = &HeadAllocate,
    .allocate_unchecked = &HeadAllocateUnchecked,
    .allocate_zeroed = &HeadAllocateZeroed,
    .allocate_zeroed_unchecked = &HeadAllocateZeroedUnchecked,
    .allocate_aligned = &HeadAllocateAligned,
    .reallocate = &HeadReallocate,
    .reallocate_unchecked = &HeadReallocateUnchecked,
    .free = &HeadFree,
    .free_with_size = &HeadFreeWithSize,
    .free_with_alignment = &HeadFreeWithAlignment,
    .free_with_size_and_alignment = &HeadFreeWithSizeAndAlignment,
    .size_estimate = &HeadSizeEstimate,
    .empty12 = nullptr,
    .empty13 = nullptr,
    .batch_allocate = &HeadBatchAllocate,
    .batch_free = &HeadBatchFree,
    .empty16 = nullptr,
    .aligned_allocate = &HeadAlignedAllocate,
    .aligned_allocate_unchecked = &HeadAlignedAllocateUnchecked,
    .aligned_reallocate = &HeadAlignedReallocate,
    .aligned_reallocate_unchecked = &HeadAlignedReallocateUnchecked,
    .aligned_free = &HeadAlignedFree,
    .next = nullptr,
};

// Both pointers are constants: set at load, never changed.
const AllocatorDispatch* const g_dispatch = &kHeadDispatch;

const AllocatorDispatch& Dispatch() { return *g_dispatch; }

}  // namespace

using internal::WithNewHandlerRetry;

// Returns the head table, not the main partition's, so direct callers of its slots go through the
// same forwarding as the entry points.
const AllocatorDispatch* GetAllocatorDispatch() { return g_dispatch; }

void* AllocateMemory(size_t size) {
  return WithNewHandlerRetry(size, [&] { return Dispatch().allocate(size); });
}

// The unchecked variants skip WithNewHandlerRetry and return whatever the slot returns.
void* UncheckedAllocate(size_t size) {
  return Dispatch().allocate_unchecked(size);
}

void* AllocateZeroed(size_t count, size_t size) {
  return WithNewHandlerRetry(
      count * size, [&] { return Dispatch().allocate_zeroed(count, size); });
}

void* ReallocateMemory(void* address, size_t size) {
  // A zero size is a request to free, and null is then the normal result rather than a failure, so
  // it bypasses the retry wrapper.
  if (size == 0) {
    return Dispatch().reallocate(address, 0);
  }
  return WithNewHandlerRetry(
      size, [&] { return Dispatch().reallocate(address, size); });
}

void* ReallocateUnchecked(void* address, size_t size) {
  return Dispatch().reallocate_unchecked(address, size);
}

void FreeMemory(void* address) { Dispatch().free(address); }

void SizedDelete(void* address, size_t size) {
  Dispatch().free_with_size(address, size);
}

void* AlignedAllocate(size_t size, size_t alignment) {
  return WithNewHandlerRetry(
      size, [&] { return Dispatch().aligned_allocate(size, alignment); });
}

void* AlignedAllocateUnchecked(size_t size, size_t alignment) {
  return Dispatch().aligned_allocate_unchecked(size, alignment);
}

void* AlignedReallocateUnchecked(void* address, size_t size, size_t alignment) {
  return Dispatch().aligned_reallocate_unchecked(address, size, alignment);
}

void AlignedFree(void* address) { Dispatch().aligned_free(address); }

void AlignedDelete(void* address, size_t alignment) {
  Dispatch().free_with_alignment(address, alignment);
}

void SizedAlignedDelete(void* address, size_t size, size_t alignment) {
  Dispatch().free_with_size_and_alignment(address, size, alignment);
}

void* ReallocateZeroed(void* address, size_t count, size_t size) {
  size_t total;
  // __builtin_mul_overflow reports whether the product wrapped. For example, count 2^33 times size
  // 2^32 on a 64-bit target wraps, and the check ends the process instead of allocating a short
  // block.
  ALLOCATOR_CHECK(!__builtin_mul_overflow(count, size, &total));
  size_t old = 0;
  void* result;
  if (address) {
    // The old usable size must be read before reallocate, which may move or free the block. A null
    // address keeps old at 0, so the whole new block is zeroed.
    old = Dispatch().size_estimate(address);
    result = total == 0 ? Dispatch().reallocate(address, 0)
                        : WithNewHandlerRetry(total, [&] {
                            return Dispatch().reallocate(address, total);
                          });
  } else {
    result =
        WithNewHandlerRetry(total, [&] { return Dispatch().allocate(total); });
  }
  // Only the grown tail is cleared. With old 32 and total 100, bytes 32 to 99 (68 bytes) are
  // zeroed. A shrink, an equal size or a null result writes nothing.
  if (result && total > old) {
    std::memset(static_cast<char*>(result) + old, 0, total - old);
  }
  return result;
}

// Returns the mode in force before the call. Any non-zero mode, not only 1, turns the flag on.
int SetNewMode(int mode) {
  const int previous = g_new_mode;
  g_new_mode = mode;
  internal::g_call_new_handler = mode != 0;
  return previous;
}

}  // namespace base::allocator
