/*
 * Wraps AlignedAllocate so that a null result stops the process instead of reaching the caller.
 */
#include "base/task/aligned_alloc.h"

#include "base/check.h"
#include "base/memory/allocation.h"

namespace base {

void* AlignedAllocOrTrap(size_t size, size_t alignment) {
  void* memory = AlignedAllocate(size, alignment);
  CHECK(memory);
  return memory;
}

}  // namespace base
