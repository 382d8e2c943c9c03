#ifndef BASE_MEMORY_ALLOCATOR_THREAD_CACHE_H_
#define BASE_MEMORY_ALLOCATOR_THREAD_CACHE_H_

// Per-thread caches of free slots for the small buckets (indexes 0..23,
// slots up to 512 bytes) of roots created with thread caches on. Up to four
// roots (slots 0..3) can have them; each thread keeps one block holding its
// four caches, allocated from the internal root on the thread's first
// allocation or free in such a root and returned at thread exit. A cache is
// used by its own thread only and takes no lock on a hit; transfers to and
// from the root take the root lock, in batches. A thread that is ending
// never gets a new cache. The block is reached through a fiber-local index
// (whose callback is the thread-exit routine) rather than compiler
// thread-local storage, which allocates on first use with this toolchain.

#include <cstddef>
#include <cstdint>

#include "base/memory/allocator/quarantine.h"

namespace base::allocator {

class AllocatorRoot;

inline constexpr size_t kThreadCacheBuckets = 72;
inline constexpr size_t kLargestCachedIndex = 23;

struct ThreadCacheBucket {
  uintptr_t head;
  uint8_t count;
  uint8_t limit;
  uint16_t slot_size;
};

struct ThreadCacheStats {
  uint64_t alloc_count;
  uint64_t alloc_hits;
  uint64_t alloc_misses;
  uint64_t alloc_miss_empty;
  uint64_t alloc_miss_too_large;
  uint64_t cache_fill_count;
  uint64_t cache_fill_hits;
  uint64_t cache_fill_misses;
  uint64_t batch_fill_count;
  uint32_t size;
  uint32_t metadata_overhead;
};

class ThreadCache {
 public:
  static ThreadCache* Create(AllocatorRoot* root, size_t slot);
  void Initialize(AllocatorRoot* root);
  static void Destroy(ThreadCache* cache);

  // A slot of bucket `index` (at most kLargestCachedIndex), filling the
  // bucket from the root when empty; null when even the fill found none.
  void* Allocate(size_t index);
  // Keeps a freed slot of bucket `index`; trims the bucket to half its
  // limit when it overflows.
  void Free(void* slot, size_t index);

  void FillBucket(size_t index);
  void ClearBucket(ThreadCacheBucket& bucket, size_t target);
  void ReturnListToRoot(uintptr_t first, size_t slot_size);
  void PurgeAll();

  uint32_t cached_bytes;
  uintptr_t pool_base;
  uintptr_t pool_base_mask;
  uint64_t alloc_count;
  uint64_t alloc_hits;
  uint64_t alloc_misses;
  uint64_t alloc_miss_empty;
  uint64_t alloc_miss_too_large;
  uint64_t cache_fill_count;
  uint64_t cache_fill_hits;
  uint64_t cache_fill_misses;
  uint64_t batch_fill_count;
  uint64_t allocation_count;
  uint64_t allocation_bytes;
  uint64_t deallocation_count;
  uint64_t deallocation_bytes;
  ThreadCacheBucket buckets[kThreadCacheBuckets];
  AllocatorRoot* root;
  ThreadCache* next;
  ThreadCache* previous;
  QuarantineBranch quarantine;

 private:
  void Push(ThreadCacheBucket& bucket, uintptr_t slot);
  uintptr_t Pop(ThreadCacheBucket& bucket);
};

// Root initialization: the index must exist whether or not the root uses
// caches; registration claims the root's slot and fills the limit table.
void EnsureThreadCacheIndex();
void RegisterRootForThreadCache(AllocatorRoot* root);

// The calling thread's cache for `root`, made when missing and possible
// (not while the thread ends, not while another thread creates one).
ThreadCache* GetOrCreateThreadCache(AllocatorRoot* root);
// The calling thread's cache for `root`, never made here.
ThreadCache* GetThreadCache(AllocatorRoot* root);

// Empties the calling thread's caches of every slot.
void PurgeCurrentThreadCaches();

// Of the calling thread's cache in `slot`, or of every cache.
ThreadCacheStats GetThreadCacheStats(bool calling_thread_only, size_t slot);

// The thread-exit routine of the cache index.
void OnThreadCacheThreadExit(void* block);

}  // namespace base::allocator

#endif  // BASE_MEMORY_ALLOCATOR_THREAD_CACHE_H_
