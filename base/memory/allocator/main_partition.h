#ifndef BASE_MEMORY_ALLOCATOR_MAIN_PARTITION_H_
#define BASE_MEMORY_ALLOCATOR_MAIN_PARTITION_H_

// The main partition: the root that serves every allocation made through
// the dispatch table, made by the first allocating call of the process
// (whatever thread, however early) in static storage, and never destroyed.
// It serves the regular pool with thread caches, slot reference counts,
// quarantines and size hints off. Its table's operations are the root's
// allocation and free paths specialised for each way of asking.

#include <cstddef>

#include "base/memory/allocator/allocator_dispatch.h"
#include "base/memory/allocator/allocator_root.h"

namespace base::allocator {

AllocatorRoot* CreateMainAllocatorRoot();
AllocatorRoot* GetMainAllocatorRoot();
// Index 0 or 1; no root is ever installed there, so null.
AllocatorRoot* GetAuxiliaryAllocatorRoot(size_t index);

// The main partition's table of operations.
extern const AllocatorDispatch g_main_partition_dispatch;

}  // namespace base::allocator

#endif  // BASE_MEMORY_ALLOCATOR_MAIN_PARTITION_H_
