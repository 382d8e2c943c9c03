/*
 * Keeps per-thread caches of free slots for small buckets, with one block of caches per thread
 * stored under a fiber-local index. Registration claims a root's slot and fills the per-bucket
 * limit table; a thread's first cache for a root allocates the block and links each initialized
 * cache into a global list guarded by the registry lock. Allocate and Free work on a bucket's
 * singly linked list without locks. FillBucket and ClearBucket move slots between that list and
 * the root's spans in batches under the root lock. At thread exit every live cache is emptied back
 * to its root, the block is freed and the index is left holding kThreadEnding.
 */
#include "base/memory/allocator/thread_cache.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "base/memory/allocator/allocator_check.h"
#include "base/memory/allocator/allocator_lock.h"
#include "base/memory/allocator/allocator_root.h"
#include "base/memory/allocator/freelist_entry.h"

namespace base::allocator {

namespace {

// A block holds one cache per root slot, so at most four roots can have thread caches.
constexpr size_t kRootSlots = 4;
constexpr uint32_t kCacheRecordSize = 1488;
// Written into each slot as it enters a cache; see Push.
constexpr uint64_t kCachedSlotFill = 0xBADBAD00BADBAD00ull;

// The index's value on a thread whose caches are gone for good.
void* const kThreadEnding = reinterpret_cast<void*>(1);

// Indexed by the root's thread_cache_slot; a cache whose root is null is unused.
struct ThreadCacheBlock {
  ThreadCache caches[kRootSlots];
};

// Guards g_caches and the creation of g_index.
AllocatorLock g_registry_lock;
ThreadCache* g_caches = nullptr;
DWORD g_index = FLS_OUT_OF_INDEXES;
std::atomic<bool> g_index_exists{false};
// Per-bucket limits written at registration and read when a cache is initialized.
std::atomic<uint8_t> g_limits[kThreadCacheBuckets];
// Each slot takes at most one root: the compare-exchange below fails on a second claim.
std::atomic<AllocatorRoot*> g_roots[kRootSlots];

// Called with the value stored under g_index for the exiting thread.
void WINAPI ThreadExitCallback(void* block) { OnThreadCacheThreadExit(block); }

// Reads the block without disturbing the thread's last error.
void* CurrentBlock() {
  // Null before the index exists, so early callers see "no cache".
  if (!g_index_exists.load(std::memory_order_acquire)) {
    return nullptr;
  }
  // FlsGetValue may change the last error, so it is saved and restored around the call.
  const DWORD error = GetLastError();
  void* value = FlsGetValue(g_index);
  SetLastError(error);
  return value;
}

}  // namespace

// Double-checked: the acquire load pairs with the release store, so a reader that sees true also
// sees g_index.
void EnsureThreadCacheIndex() {
  if (g_index_exists.load(std::memory_order_acquire)) {
    return;
  }
  AllocatorLockGuard guard(g_registry_lock);
  if (g_index_exists.load(std::memory_order_relaxed)) {
    return;
  }
  g_index = FlsAlloc(&ThreadExitCallback);
  ALLOCATOR_CHECK(g_index != FLS_OUT_OF_INDEXES);
  g_index_exists.store(true, std::memory_order_release);
}

void RegisterRootForThreadCache(AllocatorRoot* root) {
  // Checks the root's bucket table has the layout the limits and cached indexes assume.
  ALLOCATOR_CHECK(root->bucket(71)->slot_size == 32768 &&
                  root->bucket(kLargestCachedIndex)->slot_size == 512);
  EnsureThreadCacheIndex();
  const size_t slot = root->thread_cache_slot;
  ALLOCATOR_CHECK(slot < kRootSlots);
  AllocatorRoot* expected = nullptr;
  ALLOCATOR_CHECK(g_roots[slot].compare_exchange_strong(expected, root));
  for (size_t i = 0; i < kThreadCacheBuckets; ++i) {
    const SizeBucket* bucket = root->bucket(i);
    const uint32_t size = bucket->slot_size;
    // For example, 64-byte slots get 128 and 500-byte slots (bucket 23, 512) get 32. A limit of 0
    // makes Free return each slot at once, since a count of 1 already exceeds it.
    uint8_t limit = size <= 128   ? 128
                    : size <= 256 ? 64
                    : size <= 512 ? 32
                                  : 16;
    if (!bucket->active_head) {
      limit = 0;
    }
    g_limits[i].store(limit, std::memory_order_release);
  }
}

// Called with the root's creation lock held. The block is made once per thread and then reused for
// later roots.
ThreadCache* ThreadCache::Create(AllocatorRoot* root, size_t slot) {
  ALLOCATOR_CHECK(slot < kRootSlots);
  auto* block = static_cast<ThreadCacheBlock*>(CurrentBlock());
  if (!block) {
    block = static_cast<ThreadCacheBlock*>(
        GetInternalAllocatorRoot()->Allocate(sizeof(ThreadCacheBlock)));
    // Zeroing leaves every cache's root null, so the other slots read as unused.
    std::memset(static_cast<void*>(block), 0, sizeof(ThreadCacheBlock));
    new (block) ThreadCacheBlock();
    // The last error is preserved around FlsSetValue, as in CurrentBlock.
    const DWORD error = GetLastError();
    FlsSetValue(g_index, block);
    SetLastError(error);
  }
  ThreadCache* cache = &block->caches[slot];
  cache->Initialize(root);
  return cache;
}

void ThreadCache::Initialize(AllocatorRoot* owner) {
  cached_bytes = 0;
  pool_base = owner->pool_base;
  pool_base_mask = owner->pool_base_mask;
  alloc_count = alloc_hits = alloc_misses = alloc_miss_empty = 0;
  alloc_miss_too_large = cache_fill_count = cache_fill_hits = 0;
  cache_fill_misses = batch_fill_count = 0;
  allocation_count = allocation_bytes = 0;
  deallocation_count = deallocation_bytes = 0;
  for (size_t i = 0; i < kThreadCacheBuckets; ++i) {
    const SizeBucket* bucket = owner->bucket(i);
    buckets[i].head = 0;
    buckets[i].count = 0;
    // Re-checks active_head so a bucket with no active span still caches nothing.
    buckets[i].limit =
        bucket->active_head ? g_limits[i].load(std::memory_order_acquire) : 0;
    // Clamped because the field is 16 bits wide.
    buckets[i].slot_size =
        static_cast<uint16_t>(std::min<uint32_t>(bucket->slot_size, 0xFFFF));
  }
  // A non-null root is what marks the cache live for GetThreadCache and the stats.
  root = owner;
  AllocatorLockGuard guard(g_registry_lock);
  previous = nullptr;
  next = g_caches;
  if (g_caches) {
    g_caches->previous = this;
  }
  g_caches = this;
  quarantine.Construct(owner, this);
  quarantine.Configure(&owner->quarantine_stats, owner->per_thread_quarantine);
}

// Unlinks first so the stats never see a cache being torn down. root is cleared last because the
// purges hand slots back through it.
void ThreadCache::Destroy(ThreadCache* cache) {
  {
    AllocatorLockGuard guard(g_registry_lock);
    if (cache->previous) {
      cache->previous->next = cache->next;
    } else {
      g_caches = cache->next;
    }
    if (cache->next) {
      cache->next->previous = cache->previous;
    }
  }
  cache->quarantine.Purge();
  cache->PurgeAll();
  cache->root = nullptr;
}

// Fills from the slot start up to the next 64-byte boundary or the slot end, whichever is first.
// For a 128-byte slot at 0x1000 the end is 0x1040, giving 8 words. The freelist link written next
// then overwrites the first words.
void ThreadCache::Push(ThreadCacheBucket& bucket, uintptr_t slot) {
  // Marks the slot's first cache line, so that a use of a cached slot
  // shows a telltale pattern.
  const uintptr_t end =
      std::min(slot + bucket.slot_size, (slot + 64) & ~uintptr_t{63});
  for (uintptr_t word = slot; word + 8 <= end; word += 8) {
    std::memcpy(reinterpret_cast<void*>(word), &kCachedSlotFill, 8);
  }
  WriteFreelistEntry(reinterpret_cast<void*>(slot), bucket.head);
  bucket.head = slot;
  ++bucket.count;
  cached_bytes += bucket.slot_size;
}

// Requires a non-empty bucket. The next head is decoded from the entry's next and shadow words.
uintptr_t ThreadCache::Pop(ThreadCacheBucket& bucket) {
  const uintptr_t slot = bucket.head;
  const auto* entry = reinterpret_cast<const FreelistEntry*>(slot);
  bucket.head = DecodeThreadCacheFreelistNext(
      entry->next, entry->shadow, pool_base, pool_base_mask, bucket.slot_size);
  --bucket.count;
  cached_bytes -= bucket.slot_size;
  return slot;
}

// A miss tries one batch fill and returns null if that added nothing.
void* ThreadCache::Allocate(size_t index) {
  ThreadCacheBucket& bucket = buckets[index];
  if (bucket.head) {
    ++alloc_hits;
  } else {
    ++alloc_misses;
    ++alloc_miss_empty;
    FillBucket(index);
    if (!bucket.head) {
      return nullptr;
    }
  }
  return reinterpret_cast<void*>(Pop(bucket));
}

void ThreadCache::Free(void* slot, size_t index) {
  ThreadCacheBucket& bucket = buckets[index];
  Push(bucket, reinterpret_cast<uintptr_t>(slot));
  ++cache_fill_hits;
  // Example with limit 32: the 33rd cached slot makes the count 33, and the bucket is cut to 16.
  if (bucket.count > bucket.limit) {
    ClearBucket(bucket, bucket.limit / 2);
  }
}

void ThreadCache::FillBucket(size_t index) {
  ++batch_fill_count;
  ThreadCacheBucket& bucket = buckets[index];
  // A limit of 128 gives 16, 32 gives 4 and 16 gives 2. Limits here are at most 128, so wanted
  // never exceeds the 16 entries of taken.
  const size_t wanted = bucket.limit >= 16 ? bucket.limit / 8 : 1;
  SizeBucket* source = root->bucket(index);
  uintptr_t taken[16];
  size_t count = 0;
  // Slots are only collected under the lock. Byte accounting and Push, which writes into the
  // slots, run after release.
  root->lock.Acquire();
  for (; count < wanted; ++count) {
    SlotSpan* span = source->active_head;
    void* slot;
    // Fast path: pops the span's freelist directly and counts the slot as allocated in the span.
    if (span->freelist_head) {
      ALLOCATOR_CHECK(AllocatorRoot::IsValidMetadataPage(span));
      auto* entry = static_cast<FreelistEntry*>(span->freelist_head);
      span->freelist_head = reinterpret_cast<void*>(
          DecodeFreelistNext(reinterpret_cast<uintptr_t>(entry), entry->next,
                             entry->shadow, source->slot_size));
      span->set_num_allocated_slots(span->num_allocated_slots() + 1);
      slot = entry;
    } else {
      bool is_new;
      slot = SizeBucket::AllocateSlowPath(
          source, root,
          kAllocNoHooks | kAllocFastPathOrReturnNull | kAllocReturnNull,
          source->slot_size, kPartitionPageSize, &span, &is_new);
      // On a null return, count holds the slots already taken, and those are still pushed below.
      if (!slot) {
        break;
      }
    }
    taken[count] = reinterpret_cast<uintptr_t>(slot);
  }
  root->lock.Release();
  for (size_t i = 0; i < count; ++i) {
    RaiseMax(root->max_allocated_bytes,
             root->allocated_bytes += source->slot_size);
    Push(bucket, taken[i]);
  }
}

// Keeps the first `target` entries and returns the rest to the root.
void ThreadCache::ClearBucket(ThreadCacheBucket& bucket, size_t target) {
  if (target >= bucket.count) {
    return;
  }
  CheckFreelistChain(bucket.head, bucket.slot_size);
  uintptr_t rest = bucket.head;
  if (target > 0) {
    uintptr_t last = bucket.head;
    // With target 16 this walks 15 links, so `last` is the 16th entry. Its link is then cut by
    // rewriting it with 0.
    for (size_t i = 1; i < target; ++i) {
      const auto* entry = reinterpret_cast<const FreelistEntry*>(last);
      last =
          DecodeThreadCacheFreelistNext(entry->next, entry->shadow, pool_base,
                                        pool_base_mask, bucket.slot_size);
    }
    const auto* entry = reinterpret_cast<const FreelistEntry*>(last);
    rest = DecodeThreadCacheFreelistNext(entry->next, entry->shadow, pool_base,
                                         pool_base_mask, bucket.slot_size);
    WriteFreelistEntry(reinterpret_cast<void*>(last), 0);
  } else {
    // A target of 0 hands the whole list back.
    bucket.head = 0;
  }
  ReturnListToRoot(rest, bucket.slot_size);
  cached_bytes -=
      static_cast<uint32_t>((bucket.count - target) * bucket.slot_size);
  bucket.count = static_cast<uint8_t>(target);
}

void ThreadCache::ReturnListToRoot(uintptr_t first, size_t slot_size) {
  AllocatorLockGuard guard(root->lock);
  // The next link is decoded before PushFreeSlot rewrites the entry's words. The root lock is held
  // across the whole list.
  while (first) {
    const auto* entry = reinterpret_cast<const FreelistEntry*>(first);
    const uintptr_t following = DecodeThreadCacheFreelistNext(
        entry->next, entry->shadow, pool_base, pool_base_mask, slot_size);
    SlotSpan* span = root->SlotSpanOf(first);
    root->allocated_bytes -= slot_size;
    span->PushFreeSlot(reinterpret_cast<void*>(first), root->pool_base_mask);
    first = following;
  }
}

// Leaves every bucket empty and cached_bytes reduced by all cached slots.
void ThreadCache::PurgeAll() {
  for (ThreadCacheBucket& bucket : buckets) {
    if (bucket.count == 0) {
      continue;
    }
    CheckFreelistChain(bucket.head, bucket.slot_size);
    ReturnListToRoot(bucket.head, bucket.slot_size);
    cached_bytes -= static_cast<uint32_t>(bucket.count * bucket.slot_size);
    bucket.head = 0;
    bucket.count = 0;
  }
}

ThreadCache* GetThreadCache(AllocatorRoot* root) {
  void* value = CurrentBlock();
  // kThreadEnding means the block is gone; the thread runs without caches from then on.
  if (!value || value == kThreadEnding) {
    return nullptr;
  }
  ThreadCache* cache =
      &static_cast<ThreadCacheBlock*>(value)->caches[root->thread_cache_slot];
  return cache->root ? cache : nullptr;
}

ThreadCache* GetOrCreateThreadCache(AllocatorRoot* root) {
  void* value = CurrentBlock();
  if (value == kThreadEnding) {
    return nullptr;
  }
  if (value) {
    ThreadCache* cache =
        &static_cast<ThreadCacheBlock*>(value)->caches[root->thread_cache_slot];
    if (cache->root) {
      return cache;
    }
  }
  // Creation never waits: a thread that finds it busy goes to the root.
  if (!root->thread_cache_creation_lock.TryAcquire()) {
    return nullptr;
  }
  ThreadCache* cache = ThreadCache::Create(root, root->thread_cache_slot);
  root->thread_cache_creation_lock.Release();
  return cache;
}

void PurgeCurrentThreadCaches() {
  void* value = CurrentBlock();
  if (!value || value == kThreadEnding) {
    return;
  }
  for (ThreadCache& cache : static_cast<ThreadCacheBlock*>(value)->caches) {
    if (cache.root) {
      cache.PurgeAll();
    }
  }
}

// The registry lock keeps the list stable while it is summed. Each counted cache adds
// kCacheRecordSize to metadata_overhead. An out-of-range slot gives all zeros.
ThreadCacheStats GetThreadCacheStats(bool calling_thread_only, size_t slot) {
  ThreadCacheStats stats = {};
  auto add = [&stats](const ThreadCache& cache) {
    stats.alloc_count += cache.alloc_count;
    stats.alloc_hits += cache.alloc_hits;
    stats.alloc_misses += cache.alloc_misses;
    stats.alloc_miss_empty += cache.alloc_miss_empty;
    stats.alloc_miss_too_large += cache.alloc_miss_too_large;
    stats.cache_fill_count += cache.cache_fill_count;
    stats.cache_fill_hits += cache.cache_fill_hits;
    stats.cache_fill_misses += cache.cache_fill_misses;
    stats.batch_fill_count += cache.batch_fill_count;
    stats.size += cache.cached_bytes;
    stats.metadata_overhead += kCacheRecordSize;
  };
  AllocatorLockGuard guard(g_registry_lock);
  if (calling_thread_only) {
    void* value = CurrentBlock();
    if (value && value != kThreadEnding && slot < kRootSlots) {
      const ThreadCache& cache =
          static_cast<ThreadCacheBlock*>(value)->caches[slot];
      if (cache.root) {
        add(cache);
      }
    }
    return stats;
  }
  for (const ThreadCache* cache = g_caches; cache; cache = cache->next) {
    add(*cache);
  }
  return stats;
}

void OnThreadCacheThreadExit(void* block) {
  if (!block || block == kThreadEnding) {
    return;
  }
  // The index stays null while the caches are destroyed and the block freed. kThreadEnding is
  // stored only afterwards, so GetOrCreateThreadCache then returns null for this thread.
  FlsSetValue(g_index, nullptr);
  for (ThreadCache& cache : static_cast<ThreadCacheBlock*>(block)->caches) {
    if (cache.root) {
      ThreadCache::Destroy(&cache);
    }
  }
  AllocatorRoot::Free(block);
  FlsSetValue(g_index, kThreadEnding);
}

}  // namespace base::allocator
