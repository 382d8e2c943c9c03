#ifndef BASE_MEMORY_ALLOCATOR_ALLOCATOR_STATS_H_
#define BASE_MEMORY_ALLOCATOR_ALLOCATOR_STATS_H_

// What a root holds: totals of reserved, committed and allocated memory,
// per-bucket figures and direct-map sizes, plus its thread caches' and
// per-thread quarantine's statistics. Gathered under the root lock into
// fixed storage (the root lock may be the one every malloc takes), then
// handed to a `StatsDumper` after the lock is released
// (`AllocatorRoot::DumpStats`).

#include <cstddef>
#include <cstdint>

#include "base/memory/allocator/thread_cache.h"

namespace base::allocator {

class AllocatorRoot;
struct SlotSpan;

struct BucketStats {
  uint8_t is_valid = 0;
  uint8_t is_direct_map = 0;
  uint32_t slot_size = 0;
  uint32_t total_slot_span_size = 0;
  uint32_t allocated_objects_size = 0;
  uint32_t active_count = 0;
  uint32_t resident_bytes = 0;
  uint32_t decommittable_size = 0;
  uint32_t discardable_size = 0;
  uint32_t full_slot_spans = 0;
  uint32_t active_slot_spans = 0;
  uint32_t empty_slot_spans = 0;
  uint32_t decommitted_slot_spans = 0;
};

struct QuarantineStats {
  uint64_t size_in_bytes = 0;
  uint64_t count = 0;
  uint64_t cumulative_size_in_bytes = 0;
  uint64_t cumulative_count = 0;
  uint64_t miss_count = 0;
};

struct AllocatorStats {
  uint64_t total_mmapped_bytes = 0;
  uint64_t total_committed_bytes = 0;
  uint64_t max_committed_bytes = 0;
  uint64_t total_allocated_bytes = 0;
  uint64_t max_allocated_bytes = 0;
  uint64_t total_resident_bytes = 0;
  uint64_t total_active_bytes = 0;
  uint64_t total_active_count = 0;
  uint64_t total_decommittable_bytes = 0;
  uint64_t total_discardable_bytes = 0;
  uint64_t brp_quarantined_bytes = 0;
  uint64_t brp_quarantined_count = 0;
  uint64_t cumulative_brp_quarantined_bytes = 0;
  uint64_t cumulative_brp_quarantined_count = 0;
  uint8_t has_thread_cache_stats = 0;
  ThreadCacheStats current_thread_cache_stats = {};
  ThreadCacheStats all_thread_caches_stats = {};
  uint8_t has_quarantine_stats = 0;
  QuarantineStats quarantine_stats;
  uint64_t syscall_count = 0;
  // Nanoseconds; nothing measures it.
  uint64_t syscall_total_time = 0;
};

// Receives one partition's statistics: bucket records first, totals last.
class StatsDumper {
 public:
  virtual ~StatsDumper() = default;
  virtual void DumpTotals(const char* partition_name,
                          const AllocatorStats& stats) = 0;
  virtual void DumpBucket(const char* partition_name,
                          const BucketStats& bucket) = 0;
};

// The committed bytes of `span` that hold no live data and could be given
// back without decommitting the span. Root lock held; a corrupt freelist
// entry stops the process.
size_t CountDiscardableBytes(AllocatorRoot* root, SlotSpan* span);

}  // namespace base::allocator

#endif  // BASE_MEMORY_ALLOCATOR_ALLOCATOR_STATS_H_
