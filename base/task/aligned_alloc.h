#ifndef BASE_TASK_ALIGNED_ALLOC_H_
#define BASE_TASK_ALIGNED_ALLOC_H_

// AlignedAllocOrTrap: aligned memory for objects placed ahead of time and
// handed to another sequence. Never returns null: exhaustion stops the
// process. Free with AlignedFree (base/memory/allocation.h).

#include <cstddef>

namespace base {

void* AlignedAllocOrTrap(size_t size, size_t alignment);

}  // namespace base

#endif  // BASE_TASK_ALIGNED_ALLOC_H_
