/*
 * Turns an allocator root's span lists and direct-map list into per-bucket records and partition
 * totals. DumpStats copies the root's counters and walks each used bucket's empty, decommitted and
 * active lists under the root lock. It passes each span to AddSpan, which classifies the span and
 * can call CountDiscardableBytes. All records reach the StatsDumper only after the lock is
 * released, buckets first and totals last.
 */
#include "base/memory/allocator/allocator_stats.h"

#include <algorithm>

#include "base/check.h"
#include "base/memory/allocator/allocator_root.h"
#include "base/memory/allocator/freelist_entry.h"
#include "base/memory/allocator/page_allocator.h"
#include "base/memory/allocator/slot_span.h"

namespace base::allocator {
namespace {

// Caps how many direct-map extents DumpStats walks; extents past this many are left out of both
// the records and the totals.
constexpr size_t kMaxDirectMapsRecorded = 4096;

// Needs kSystemPageSize to be a power of two. With 4096-byte pages, 128 becomes 4096 and 4096
// stays 4096.
uintptr_t RoundUpToPage(uintptr_t address) {
  return (address + kSystemPageSize - 1) & ~(kSystemPageSize - 1);
}

uintptr_t RoundDownToPage(uintptr_t address) {
  return address & ~(kSystemPageSize - 1);
}

// A span with no allocated slots and no freelist counts only as decommitted. Otherwise its live
// bytes are the stored raw size if it keeps one, else slot size times allocated slots. The span is
// then classed as empty (its committed bytes also decommittable), full or active.
void AddSpan(AllocatorRoot* root, SlotSpan* span, bool with_discardable,
             BucketStats* stats) {
  const uint32_t allocated = span->num_allocated_slots();
  if (allocated == 0 && !span->freelist_head) {
    ++stats->decommitted_slot_spans;
    return;
  }
  const SizeBucket* bucket = span->bucket;
  stats->allocated_objects_size += static_cast<uint32_t>(
      span->stores_raw_size() ? span->raw_size()
                              : uint64_t{bucket->slot_size} * allocated);
  stats->active_count += allocated;
  const auto committed = static_cast<uint32_t>(span->CommittedBytes());
  stats->resident_bytes += committed;
  if (with_discardable) {
    stats->discardable_size +=
        static_cast<uint32_t>(CountDiscardableBytes(root, span));
  }
  if (allocated == 0) {
    ++stats->empty_slot_spans;
    stats->decommittable_size += committed;
  } else if (allocated == bucket->slots_per_span()) {
    ++stats->full_slot_spans;
  } else {
    ++stats->active_slot_spans;
  }
}

}  // namespace

// Returns 0 for slots under 64 bytes or spans with nothing allocated. A raw-size span counts the
// slot bytes past its page-rounded raw size. Otherwise free slots are marked from the freelist,
// and the whole pages after the last used slot are counted, plus, for slots of a page or more,
// pages inside earlier free slots.
size_t CountDiscardableBytes(AllocatorRoot*, SlotSpan* span) {
  const SizeBucket* bucket = span->bucket;
  const size_t slot_size = bucket->slot_size;
  if (slot_size < 64 || span->num_allocated_slots() == 0) return 0;
  if (span->stores_raw_size()) {
    const size_t used = RoundUpToPage(span->raw_size());
    return slot_size > used ? slot_size - used : 0;
  }
  const uintptr_t start = span->SlotSpanStart();
  const size_t provisioned =
      bucket->slots_per_span() - span->num_unprovisioned_slots();
  CHECK(provisioned <= kMaxSlotsPerSpan);
  // One flag per provisioned slot. A freelist entry whose index is not provisioned stops the
  // process.
  bool is_free[kMaxSlotsPerSpan] = {};
  for (auto entry = reinterpret_cast<uintptr_t>(span->freelist_head); entry;) {
    const size_t index = bucket->SlotIndexOf(entry - start);
    CHECK(index < provisioned);
    is_free[index] = true;
    const auto* slot = reinterpret_cast<const FreelistEntry*>(entry);
    entry = DecodeFreelistNext(entry, slot->next, slot->shadow, slot_size);
  }
  size_t tail_free = 0;
  while (tail_free < provisioned && is_free[provisioned - 1 - tail_free]) {
    ++tail_free;
  }
  size_t discardable = 0;
  // With 256 slots of 64 bytes and only slots 0 and 1 used, this is start+16384 minus start+4096,
  // so 12288.
  if (tail_free != 0) {
    discardable = RoundUpToPage(start + provisioned * slot_size) -
                  RoundUpToPage(start + (provisioned - tail_free) * slot_size);
  }
  // The first 16 bytes of each free slot are excluded, so the page holding them stays counted. A
  // free 10240-byte slot at offset 10240 spans 12288 to 20480: 8192 bytes.
  if (slot_size >= kSystemPageSize) {
    for (size_t i = 0; i + tail_free < provisioned; ++i) {
      if (!is_free[i]) continue;
      const uintptr_t first = RoundUpToPage(start + i * slot_size + 16);
      const uintptr_t last = RoundDownToPage(start + (i + 1) * slot_size);
      if (last > first) discardable += last - first;
    }
  }
  return discardable;
}

// The bucket walk runs even when light is set, because the totals are summed from it; light only
// suppresses the records.
void AllocatorRoot::DumpStats(const char* partition_name, bool light,
                              bool with_discardable, StatsDumper* dumper) {
  AllocatorRoot* const root = this;
  // Fixed storage: allocating here could need this very lock.
  BucketStats buckets[kNumBuckets];
  uint64_t direct_maps[kMaxDirectMapsRecorded];
  size_t direct_map_count = 0;
  AllocatorStats totals;
  {
    AllocatorLockGuard guard(root->lock);
    totals.total_mmapped_bytes =
        root->super_page_reserved_bytes + root->direct_map_reserved_bytes;
    totals.total_committed_bytes = root->committed_bytes;
    totals.max_committed_bytes = root->max_committed_bytes;
    totals.total_allocated_bytes = root->allocated_bytes;
    totals.max_allocated_bytes = root->max_allocated_bytes;
    totals.brp_quarantined_bytes = root->ref_quarantined_bytes;
    totals.brp_quarantined_count = root->ref_quarantined_count;
    totals.cumulative_brp_quarantined_bytes = root->ref_quarantined_bytes_total;
    totals.cumulative_brp_quarantined_count = root->ref_quarantined_count_total;
    totals.syscall_count = root->syscall_count;

    SlotSpan* const sentinel = SentinelSlotSpan();
    for (size_t i = 0; i < kNumBuckets; ++i) {
      SizeBucket* bucket = root->bucket(i);
      BucketStats& stats = buckets[i];
      // Skips buckets with no active head, or whose active head is the sentinel while they hold no
      // empty, decommitted or full spans.
      if (!bucket->active_head ||
          (bucket->active_head == sentinel && !bucket->empty_head &&
           !bucket->decommitted_head && bucket->full_span_count() == 0)) {
        continue;
      }
      stats.is_valid = 1;
      stats.slot_size = bucket->slot_size;
      const uint32_t span_bytes =
          uint32_t{bucket->pages_per_span()} * kSystemPageSize;
      stats.total_slot_span_size = span_bytes;
      // Full spans are counted from the bucket's full-span count, not walked: one full 16 KiB span
      // of 256 64-byte slots adds 256 objects and 16384 allocated and resident bytes.
      const uint32_t full = bucket->full_span_count();
      const auto slots = static_cast<uint32_t>(bucket->slots_per_span());
      stats.full_slot_spans = full;
      stats.allocated_objects_size = full * bucket->slot_size * slots;
      stats.active_count = full * slots;
      stats.resident_bytes = full * span_bytes;
      for (SlotSpan* span = bucket->empty_head; span; span = span->next_span) {
        AddSpan(root, span, with_discardable, &stats);
      }
      for (SlotSpan* span = bucket->decommitted_head; span;
           span = span->next_span) {
        AddSpan(root, span, with_discardable, &stats);
      }
      if (bucket->active_head != sentinel) {
        for (SlotSpan* span = bucket->active_head; span;
             span = span->next_span) {
          AddSpan(root, span, with_discardable, &stats);
        }
      }
      totals.total_resident_bytes += stats.resident_bytes;
      totals.total_active_bytes += stats.allocated_objects_size;
      totals.total_active_count += stats.active_count;
      totals.total_decommittable_bytes += stats.decommittable_size;
      totals.total_discardable_bytes += stats.discardable_size;
    }
    // Each direct map adds its slot size to resident and active bytes and one object. Sizes are
    // stored for records only when light is false.
    size_t walked = 0;
    for (DirectMapExtent* extent = root->direct_map_list;
         extent && walked < kMaxDirectMapsRecorded;
         extent = extent->next, ++walked) {
      const uint64_t size = extent->bucket->slot_size;
      totals.total_resident_bytes += size;
      totals.total_active_bytes += size;
      ++totals.total_active_count;
      if (!light) direct_maps[direct_map_count++] = size;
    }
    totals.has_thread_cache_stats = root->thread_cache_enabled;
    if (totals.has_thread_cache_stats) {
      totals.current_thread_cache_stats =
          GetThreadCacheStats(true, root->thread_cache_slot);
      totals.all_thread_caches_stats =
          GetThreadCacheStats(false, root->thread_cache_slot);
    }
    totals.has_quarantine_stats = root->per_thread_quarantine.enabled;
    if (totals.has_quarantine_stats) {
      const QuarantineRootStats& q = root->quarantine_stats;
      totals.quarantine_stats = {q.size_in_bytes, q.count,
                                 q.cumulative_size_in_bytes, q.cumulative_count,
                                 q.miss_count};
    }
  }
  if (!light) {
    for (const BucketStats& stats : buckets) {
      if (stats.is_valid) dumper->DumpBucket(partition_name, stats);
    }
    for (size_t i = 0; i < direct_map_count; ++i) {
      BucketStats stats;
      stats.is_valid = 1;
      stats.is_direct_map = 1;
      // A direct map is reported as one full slot whose size, narrowed to 32 bits, fills every
      // size field.
      const auto size = static_cast<uint32_t>(direct_maps[i]);
      stats.slot_size = size;
      stats.total_slot_span_size = size;
      stats.allocated_objects_size = size;
      stats.resident_bytes = size;
      stats.active_count = 1;
      stats.full_slot_spans = 1;
      dumper->DumpBucket(partition_name, stats);
    }
  }
  dumper->DumpTotals(partition_name, totals);
}

}  // namespace base::allocator
