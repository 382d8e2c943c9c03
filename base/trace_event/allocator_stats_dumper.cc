/*
 * Writes the statistics that an allocator reports for each partition and each bucket into a
 * process memory dump, as named allocator dumps under the caller's prefix. DumpTotals also adds
 * each partition's totals to running sums, which the caller reads through the getters after all
 * partitions are done. Neither sum is ever reset, and the direct-map counter runs across
 * partitions, so one dumper serves one dump.
 */
#include "base/trace_event/allocator_stats_dumper.h"

#include <string>

#include "absl/strings/str_format.h"

namespace base::trace_event {

// `prefix_` is only pointed to; every dump name is built from it when the call is made.
AllocatorStatsDumper::AllocatorStatsDumper(const char* prefix,
                                           ProcessMemoryDump* dump)
    : prefix_(prefix), dump_(dump) {}

AllocatorStatsDumper::~AllocatorStatsDumper() = default;

// Writes one thread-cache record. DumpTotals calls it twice: once for the main thread's cache and
// once for all threads' caches together.
void DumpThreadCacheStats(MemoryAllocatorDump* dump,
                          const allocator::ThreadCacheStats& stats) {
  dump->AddScalar("alloc_count", "scalar", stats.alloc_count);
  dump->AddScalar("alloc_hits", "scalar", stats.alloc_hits);
  dump->AddScalar("alloc_misses", "scalar", stats.alloc_misses);
  dump->AddScalar("alloc_miss_empty", "scalar", stats.alloc_miss_empty);
  dump->AddScalar("alloc_miss_too_large", "scalar", stats.alloc_miss_too_large);
  dump->AddScalar("cache_fill_count", "scalar", stats.cache_fill_count);
  dump->AddScalar("cache_fill_hits", "scalar", stats.cache_fill_hits);
  dump->AddScalar("cache_fill_misses", "scalar", stats.cache_fill_misses);
  dump->AddScalar("batch_fill_count", "scalar", stats.batch_fill_count);
  dump->AddScalar("size", "bytes", stats.size);
  dump->AddScalar("metadata_overhead", "bytes", stats.metadata_overhead);
}

void AllocatorStatsDumper::DumpTotals(const char* partition_name,
                                      const allocator::AllocatorStats& stats) {
  // These sums grow with every DumpTotals call, whichever partition it is for.
  resident_bytes_ += stats.total_resident_bytes;
  allocated_objects_bytes_ += stats.total_active_bytes;
  allocated_objects_count_ += stats.total_active_count;
  syscall_count_ += stats.syscall_count;
  cumulative_brp_quarantined_bytes_ += stats.cumulative_brp_quarantined_bytes;
  cumulative_brp_quarantined_count_ += stats.cumulative_brp_quarantined_count;

  // For example, the prefix "malloc" with the partition "allocator" gives
  // "malloc/partitions/allocator".
  const std::string name =
      absl::StrFormat("%s/%s/%s", prefix_, "partitions", partition_name);
  MemoryAllocatorDump* dump = dump_->CreateAllocatorDump(name);
  const uint64_t committed = stats.total_committed_bytes;
  // Clamped at 0 when the active bytes exceed the committed bytes, since the unsigned subtraction
  // would otherwise wrap. For example, 1,000,000 committed and 750,000 active give 250,000.
  const uint64_t wasted = committed > stats.total_active_bytes
                              ? committed - stats.total_active_bytes
                              : 0;
  dump->AddScalar("size", "bytes", stats.total_resident_bytes);
  dump->AddScalar("allocated_objects_size", "bytes", stats.total_active_bytes);
  dump->AddScalar("allocated_objects_count", "count", stats.total_active_count);
  dump->AddScalar("virtual_size", "bytes", stats.total_mmapped_bytes);
  dump->AddScalar("virtual_committed_size", "bytes", committed);
  dump->AddScalar("max_committed_size", "bytes", stats.max_committed_bytes);
  dump->AddScalar("allocated_size", "bytes", stats.total_allocated_bytes);
  dump->AddScalar("max_allocated_size", "bytes", stats.max_allocated_bytes);
  dump->AddScalar("decommittable_size", "bytes",
                  stats.total_decommittable_bytes);
  dump->AddScalar("discardable_size", "bytes", stats.total_discardable_bytes);
  dump->AddScalar("brp_quarantined_size", "bytes", stats.brp_quarantined_bytes);
  dump->AddScalar("brp_quarantined_count", "count",
                  stats.brp_quarantined_count);
  dump->AddScalar("syscall_count", "count", stats.syscall_count);
  // Divided by a million and truncated to a whole number for the "ms" unit.
  dump->AddScalar("syscall_total_time_ms", "ms",
                  static_cast<uint64_t>(
                      static_cast<double>(stats.syscall_total_time) / 1e6));
  // An integer percentage: 250,000 × 100 / 1,000,000 = 25. With nothing committed it is 0 rather
  // than a division by zero.
  dump->AddScalar("fragmentation", "percent",
                  committed ? wasted * 100 / committed : 0);
  dump->AddScalar("wasted", "bytes", wasted);

  if (stats.has_thread_cache_stats) {
    // The main thread's record is a child of the all-threads record:
    // ".../thread_cache/main_thread" sits under ".../thread_cache".
    DumpThreadCacheStats(
        dump_->CreateAllocatorDump(name + "/thread_cache/main_thread"),
        stats.current_thread_cache_stats);
    DumpThreadCacheStats(dump_->CreateAllocatorDump(name + "/thread_cache"),
                         stats.all_thread_caches_stats);
  }
  // Written only when the stats say a quarantine record is present; otherwise that dump is not
  // created at all.
  if (stats.has_quarantine_stats) {
    MemoryAllocatorDump* quarantine =
        dump_->CreateAllocatorDump(name + "/scheduler_loop_quarantine");
    const allocator::QuarantineStats& q = stats.quarantine_stats;
    quarantine->AddScalar("count", "objects", q.count);
    quarantine->AddScalar("size_in_bytes", "bytes", q.size_in_bytes);
    quarantine->AddScalar("cumulative_count", "objects", q.cumulative_count);
    quarantine->AddScalar("cumulative_size_in_bytes", "bytes",
                          q.cumulative_size_in_bytes);
    quarantine->AddScalar("quarantine_miss_count", "objects", q.miss_count);
  }
}

void AllocatorStatsDumper::DumpBucket(const char* partition_name,
                                      const allocator::BucketStats& bucket) {
  std::string name =
      absl::StrFormat("%s/%s/%s", prefix_, "partitions", partition_name);
  // Direct-map buckets have no slot size to name them by, so they are numbered by a counter that
  // counts from 1 for the dumper's whole life. Three calls, two for "allocator" and one for
  // "original", give directMap_1, directMap_2 and directMap_3.
  if (bucket.is_direct_map) {
    ++direct_map_count_;
    name += absl::StrFormat("/buckets/directMap_%llu",
                            static_cast<unsigned long long>(direct_map_count_));
  } else {
    // The slot size is zero-padded to seven digits, so a slot size of 16 gives bucket_0000016 and
    // 983040 gives bucket_0983040.
    name += absl::StrFormat("/buckets/bucket_%07u", bucket.slot_size);
  }
  MemoryAllocatorDump* dump = dump_->CreateAllocatorDump(name);
  dump->AddScalar("size", "bytes", bucket.resident_bytes);
  dump->AddScalar("allocated_objects_size", "bytes",
                  bucket.allocated_objects_size);
  dump->AddScalar("slot_size", "bytes", bucket.slot_size);
  dump->AddScalar("decommittable_size", "bytes", bucket.decommittable_size);
  dump->AddScalar("discardable_size", "bytes", bucket.discardable_size);
  dump->AddScalar("total_slot_span_size", "bytes", bucket.total_slot_span_size);
  dump->AddScalar("active_slot_spans", "objects", bucket.active_slot_spans);
  dump->AddScalar("full_slot_spans", "objects", bucket.full_slot_spans);
  dump->AddScalar("empty_slot_spans", "objects", bucket.empty_slot_spans);
  dump->AddScalar("decommitted_slot_spans", "objects",
                  bucket.decommitted_slot_spans);
}

}  // namespace base::trace_event
