/*
 * Constructs, configures and identifies allocator roots. The constructor only sets up the
 * direct-map sentinel and the quarantine links. Initialize, run once under the root lock, picks
 * the address pool and its masks and offset table, sets extras, the cookie and the bucket slot
 * sizes, and registers the root for the thread cache. FromSlotSpan and IsValidMetadataPage rely on
 * the first word of each metadata page naming its root and on the cookie Initialize stores.
 * Counter updates, the out-of-memory report and the process-wide internal root complete it.
 */
#include "base/memory/allocator/allocator_root.h"

#include <new>

#include "base/memory/allocator/address_space.h"
#include "base/memory/allocator/allocator_check.h"
#include "base/memory/allocator/freelist_entry.h"
#include "base/memory/allocator/thread_cache.h"
#include "base/process/memory.h"

namespace base::allocator {

void RaiseMax(std::atomic<uint64_t>& max, uint64_t value) {
  uint64_t current = max.load(std::memory_order_relaxed);
  // compare_exchange_weak reloads current when it fails, so the loop ends once another thread
  // stored a value at least as large or this store succeeds; spurious failures just retry.
  while (current < value && !max.compare_exchange_weak(
                                current, value, std::memory_order_relaxed)) {
  }
}

AllocatorRoot::AllocatorRoot() {
  // The direct-map bucket never holds ordinary slot spans; its head is the sentinel so that
  // lookups in it find no free slot.
  buckets[kDirectMapBucketIndex].active_head = SentinelSlotSpan();
  quarantine_stats.root = this;
  root_quarantine_branch.Construct(this, nullptr);
}

AllocatorRoot::AllocatorRoot(const AllocatorRootOptions& options)
    : AllocatorRoot() {
  Initialize(options);
}

void AllocatorRoot::Initialize(const AllocatorRootOptions& options) {
  AllocatorLockGuard guard(lock);
  // A second call returns with every option-derived field unchanged, whatever `options` asks for.
  if (initialized) {
    return;
  }
  ReserveAllocatorPools();
  const AddressSpaceLayout& layout = GetAddressSpaceLayout();

  // The configurable pool is taken only when the layout has one (a non-zero mask), and it cannot
  // be combined with slot reference counts or an already chosen pool.
  if (options.use_configurable_pool == 1 &&
      layout.configurable_pool_mask != 0) {
    ALLOCATOR_CHECK(options.slot_ref_counts == 0 && pool == 0);
    pool = kConfigurablePool;
  }
  zero_freed_slots = options.zero_freed_slots == 1;
  root_quarantine = options.root_quarantine;
  root_quarantine_branch.Configure(&quarantine_stats, root_quarantine);
  per_thread_quarantine = options.per_thread_quarantine;
  extras = 0;
  slot_ref_counts = options.slot_ref_counts == 1;

  // The regular and ref-counted pools share the fixed kPoolBaseMask; only the base and the offset
  // table differ between them.
  auto use_regular_or_ref_counted = [&](unsigned chosen) {
    pool = chosen;
    uintptr_t base = chosen == kRegularPool ? layout.regular_pool_base
                                            : layout.ref_counted_pool_base;
    pool_base = base;
    offset_table_pool_base = base;
    pool_base_mask = kPoolBaseMask;
    offset_table_pool_mask = kPoolBaseMask;
    pool_offset_table = PoolOffsetTable(chosen);
  };
  if (slot_ref_counts) {
    // Reference counts reserve 4 extra bytes per slot on top of extra_extras: with extra_extras 8,
    // extras is 12.
    extras = 4 + options.extra_extras;
    // The ref-counted pool is forced, so any earlier pool choice (the configurable pool) stops
    // here.
    ALLOCATOR_CHECK(pool == 0);
    use_regular_or_ref_counted(kRefCountedPool);
  } else {
    switch (pool) {
      // Pool 0 means no choice was made and falls back to the regular pool; any value outside the
      // three known pools crashes.
      case 0:
      case kRegularPool:
        use_regular_or_ref_counted(kRegularPool);
        break;
      case kRefCountedPool:
        use_regular_or_ref_counted(kRefCountedPool);
        break;
      case kConfigurablePool:
        pool_base = layout.configurable_pool_base;
        offset_table_pool_base = layout.configurable_pool_base;
        pool_base_mask = layout.configurable_pool_mask;
        offset_table_pool_mask = layout.configurable_pool_mask;
        pool_offset_table = PoolOffsetTable(kConfigurablePool);
        break;
      default:
        IMMEDIATE_CRASH();
    }
  }

  SizeBucket& sentinel_bucket = buckets[kDirectMapBucketIndex];
  // Reset, then restore the sentinel head, because assigning a fresh SizeBucket clears the head
  // set by the constructor.
  sentinel_bucket = SizeBucket{};
  sentinel_bucket.active_head = SentinelSlotSpan();
  // Stored as the complement of this root's address, so for an initialised root address ^ cookie
  // is all ones, which IsValidMetadataPage tests.
  cookie = ~reinterpret_cast<uint64_t>(this);
  for (size_t i = 0; i < kNumBuckets; ++i) {
    buckets[i].Initialize(BucketSlotSize(i));
  }

  thread_cache_enabled = options.thread_cache_enabled == 1;
  thread_cache_slot = options.thread_cache_slot;
  EnsureThreadCacheIndex();
  if (thread_cache_enabled) {
    // Only four thread-cache slots exist, so an enabled root must name one of 0 to 3; the default
    // of all ones fails this check.
    ALLOCATOR_CHECK(thread_cache_slot < 4);
    RegisterRootForThreadCache(this);
  }
  metadata_offset = layout.metadata_offsets[pool];
  free_uses_size_hint = options.free_uses_size_hint == 1;
  free_checks_size_hint = options.free_checks_size_hint == 1;
  // Set last, after every field is in place.
  initialized = 1;
}

AllocatorRoot* AllocatorRoot::FromSlotSpan(const SlotSpan* span) {
  // Rounds the span's address down to its metadata page, whose first word holds the owning root.
  uintptr_t page = reinterpret_cast<uintptr_t>(span) & ~(kMetadataPageSize - 1);
  return *reinterpret_cast<AllocatorRoot* const*>(page);
}

bool AllocatorRoot::IsValidMetadataPage(const SlotSpan* span) {
  AllocatorRoot* root = FromSlotSpan(span);
  if (!root) {
    return false;
  }
  // A root that has not run Initialize has cookie 0, so the XOR yields its address rather than all
  // ones and the page is refused.
  return (reinterpret_cast<uint64_t>(root) ^ root->cookie) == ~uint64_t{0};
}

void AllocatorRoot::AddCommitted(size_t bytes) {
  // The += on the atomic returns the new total, so the maximum is raised from the value this call
  // produced.
  uint64_t total = committed_bytes += bytes;
  RaiseMax(max_committed_bytes, total);
}

void AllocatorRoot::ReportOutOfMemory(size_t size) {
  DebugKeyValue records[4];
  SetDebugKeyValue(&records[0], "va_size",
                   super_page_reserved_bytes + direct_map_reserved_bytes);
  SetDebugKeyValue(&records[1], "alloc", allocated_bytes);
  SetDebugKeyValue(&records[2], "commit", committed_bytes);
  SetDebugKeyValue(&records[3], "size", size);
  // The empty asm takes the records' address and clobbers memory, so the compiler cannot drop the
  // stores as dead before the process ends.
  __asm__ volatile("" : : "r"(records) : "memory");
  TerminateForOutOfMemoryAfterHook(size);
}

AllocatorRoot* GetInternalAllocatorRoot() {
  // A function-local static, so the lambda runs once even with concurrent first callers.
  static AllocatorRoot* const root = [] {
    AllocatorRootOptions options;
    // Never destroyed: it lives in storage of its own, not on the heap.
    alignas(AllocatorRoot) static unsigned char storage[sizeof(AllocatorRoot)];
    return new (storage) AllocatorRoot(options);
  }();
  return root;
}

}  // namespace base::allocator
