#ifndef BASE_MEMORY_ALLOCATOR_ALLOCATOR_ROOT_H_
#define BASE_MEMORY_ALLOCATOR_ALLOCATOR_ROOT_H_

// AllocatorRoot: one independent partition of the allocator. It owns a
// lock, the table of size buckets, the super pages and direct maps it took
// from its address pool, the ring of empty slot spans and its counters.
// Initialize runs once, under the lock, and reserves the address pools on
// the first root of the process. After it, option-derived fields never
// change; lists, bucket heads, the ring and the super-page state change only
// under the lock; counters are atomic because statistics read them without
// it. Roots are statics of the process and never destroyed.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/memory/allocator/allocator_constants.h"
#include "base/memory/allocator/allocator_lock.h"
#include "base/memory/allocator/quarantine.h"
#include "base/memory/allocator/size_bucket.h"
#include "base/memory/allocator/slot_span.h"

namespace base::allocator {

class StatsDumper;

struct AllocatorRootOptions {
  uint8_t thread_cache_enabled = 0;
  uint64_t thread_cache_slot = ~uint64_t{0};
  uint8_t slot_ref_counts = 0;
  uint8_t use_configurable_pool = 0;
  uint32_t extra_extras = 0;
  QuarantineConfig root_quarantine;
  QuarantineConfig per_thread_quarantine;
  uint8_t zero_freed_slots = 0;
  uint8_t free_uses_size_hint = 0;
  uint8_t free_checks_size_hint = 1;
};

// Kept in the metadata page of a direct map's first super page.
struct DirectMapExtent {
  DirectMapExtent* next;
  DirectMapExtent* previous;
  SizeBucket* bucket;
  uint64_t reservation_size;
  // The slot's distance from the end of the first partition page.
  uint64_t padding;
};

class AllocatorRoot {
 public:
  // Default fields; not usable until Initialize.
  AllocatorRoot();
  // Construct: defaults, then Initialize with `options`.
  explicit AllocatorRoot(const AllocatorRootOptions& options);
  AllocatorRoot(const AllocatorRoot&) = delete;
  AllocatorRoot& operator=(const AllocatorRoot&) = delete;

  void Initialize(const AllocatorRootOptions& options);

  // A slot of at least `size` usable bytes. Never null: exhaustion ends the
  // process as out of memory.
  void* Allocate(size_t size);
  // As Allocate, with the slow-path flags of the caller (kAllocReturnNull
  // makes exhaustion return null). `*is_new` as for AllocateSlowPath.
  void* AllocateWithFlags(size_t size, unsigned flags, bool* is_new);
  // Over-aligned allocation: `alignment` a power of two up to 1 MiB.
  void* AlignedAllocateWithFlags(size_t alignment, size_t size, unsigned flags);
  // Takes back a slot start of any root; null is ignored.
  static void Free(void* slot);
  // The free steps after the reference word: cache, clearing, counters and
  // the freelist push under the owner's lock.
  static void FreeNoHooks(void* slot, SlotSpan* span, size_t slot_size);
  // The freelist push of a free, with its double-free and underflow stops
  // and the span transitions. The owner's lock is held.
  static void FreeLocked(void* slot, SlotSpan* span);
  // The usable size of the slot starting at `slot` (which the allocator
  // handed out): the recorded raw size of a single-slot span, else the slot
  // size, minus the owner's extras.
  static size_t UsableSize(void* slot);

  // Whether the metadata page holding `span` names a root whose cookie
  // matches: metadata of a foreign or overwritten page is refused.
  static bool IsValidMetadataPage(const SlotSpan* span);
  static AllocatorRoot* FromSlotSpan(const SlotSpan* span);

  SizeBucket* bucket(size_t index) { return &buckets[index]; }
  SlotSpan* SlotSpanOf(uintptr_t address) const {
    return SlotSpanFromAddress(address, metadata_offset);
  }

  // Slow-path steps; the root lock is held on entry and on return.
  // A new slot span of `bucket` at `alignment`, taking a super page when
  // the current one is full; null (with kAllocReturnNull) when out of room.
  SlotSpan* AllocNewSlotSpan(SizeBucket* bucket, size_t alignment,
                             unsigned flags);
  // Commits and hands out the next slot of the active head `span`, linking
  // every further slot that the committed pages hold.
  void* ProvisionMoreSlotsAndAllocOne(SlotSpan* span, unsigned flags);

  void DecommitAllEmptySlotSpans();
  void DecommitEmptySlotSpansDownTo(size_t target);

  // Direct maps: a reservation of their own for raw sizes above the largest
  // bucket. Called with the lock held; it is given up meanwhile.
  SlotSpan* AllocateDirectMap(unsigned flags, size_t raw_size,
                              size_t alignment);
  void FreeDirectMap(SlotSpan* span);
  bool TryResizeDirectMapInPlace(SlotSpan* span, size_t new_size);
  bool TryReallocInPlace(void* slot, SlotSpan* span, size_t new_size);

  // The raw size the slot-size arithmetic of an aligned request asks for,
  // 0 when rounding overflowed.
  size_t AlignedRawSize(size_t alignment, size_t size) const;

  // Allocation from bucket `index` for `raw` bytes, at a slot-span
  // alignment of `alignment` (16 KiB for every ordinary request).
  void* AllocateFromBucket(size_t index, size_t raw, size_t alignment,
                           unsigned flags, bool* is_new);

  // Gathers the root's statistics under its lock and then hands them to
  // `dumper`: one record per valid bucket and per direct map (unless
  // `light`), then the totals (allocator_stats.h).
  void DumpStats(const char* partition_name, bool light, bool with_discardable,
                 StatsDumper* dumper);

  // Records the out-of-memory keys and ends the process.
  [[noreturn]] void ReportOutOfMemory(size_t size);

  void AddCommitted(size_t bytes);
  void SubtractCommitted(size_t bytes) { committed_bytes -= bytes; }

  // Fields, in the order the allocator's layers share them.
  uint8_t bucket_distribution = 0;
  uint8_t thread_cache_enabled = 0;
  uint64_t thread_cache_slot = ~uint64_t{0};
  uint8_t slot_ref_counts = 0;
  uint32_t pool = 0;
  uintptr_t pool_base = 0;
  uintptr_t pool_base_mask = ~uintptr_t{0};
  uint16_t* pool_offset_table = nullptr;
  uintptr_t offset_table_pool_base = 0;
  uintptr_t offset_table_pool_mask = ~uintptr_t{0};
  uint8_t zero_freed_slots = 0;
  QuarantineConfig root_quarantine;
  QuarantineConfig per_thread_quarantine;
  uint32_t extras = 0;
  uint64_t metadata_offset = 0;
  uint8_t free_uses_size_hint = 0;
  uint8_t free_checks_size_hint = 1;
  AllocatorLock lock;
  SizeBucket buckets[kNumBuckets + 1] = {};
  uint8_t initialized = 0;

  std::atomic<uint64_t> committed_bytes{0};
  std::atomic<uint64_t> max_committed_bytes{0};
  std::atomic<uint64_t> super_page_reserved_bytes{0};
  std::atomic<uint64_t> direct_map_reserved_bytes{0};
  std::atomic<uint64_t> allocated_bytes{0};
  std::atomic<uint64_t> max_allocated_bytes{0};
  std::atomic<uint64_t> syscall_count{0};
  std::atomic<uint64_t> ref_quarantined_bytes{0};
  std::atomic<uint64_t> ref_quarantined_count{0};
  std::atomic<uint64_t> ref_quarantined_bytes_total{0};
  std::atomic<uint64_t> ref_quarantined_count_total{0};
  std::atomic<uint64_t> empty_committed_bytes{0};
  uint32_t empty_limit_shift = 3;

  uintptr_t next_super_page = 0;
  uintptr_t next_partition_page = 0;
  uintptr_t current_super_page_end = 0;
  DirectMapExtent* direct_map_list = nullptr;

  SlotSpan* empty_ring[kEmptyRingCapacity] = {};
  uint16_t ring_index = 0;
  int16_t ring_size = kEmptyRingSize;

  uint64_t cookie = 0;
  AllocatorLock thread_cache_creation_lock;
  QuarantineRootStats quarantine_stats;
  QuarantineBranch root_quarantine_branch;

 private:
  uintptr_t ReserveNewSuperPage(SizeBucket* bucket, unsigned flags);
  void ReleaseDirectMapReservation(uintptr_t start, size_t size);
};

// Raises `max` to `value` when it is larger.
void RaiseMax(std::atomic<uint64_t>& max, uint64_t value);

// The root the allocator takes its own containers from.
AllocatorRoot* GetInternalAllocatorRoot();

}  // namespace base::allocator

#endif  // BASE_MEMORY_ALLOCATOR_ALLOCATOR_ROOT_H_
