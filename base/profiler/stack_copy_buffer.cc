/*
 * Allocates the buffer with 16-byte alignment through AlignedAllocOrTrap, which traps instead of
 * returning null, and frees it with AlignedFree. A zero size fails the CHECK after the allocation.
 */
#include "base/profiler/stack_copy_buffer.h"

#include "base/check.h"
#include "base/memory/allocation.h"
#include "base/task/aligned_alloc.h"

namespace base {

// static
std::unique_ptr<StackCopyBuffer> StackCopyBuffer::Create() {
  return std::make_unique<StackCopyBuffer>(DefaultSize);
}

StackCopyBuffer::StackCopyBuffer(size_t size)
    : size_(size),
      data_(static_cast<uintptr_t*>(AlignedAllocOrTrap(size, 16))) {
  CHECK(size != 0);
}

StackCopyBuffer::~StackCopyBuffer() { AlignedFree(data_); }

}  // namespace base
