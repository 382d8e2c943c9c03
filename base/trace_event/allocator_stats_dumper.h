#ifndef BASE_TRACE_EVENT_ALLOCATOR_STATS_DUMPER_H_
#define BASE_TRACE_EVENT_ALLOCATOR_STATS_DUMPER_H_

// Writes the statistics of allocator partitions into a process memory dump
// as "<prefix>/partitions/<name>" dumps (with their thread-cache, quarantine
// and bucket dumps), and adds the partitions' totals up for the caller. One
// dumper serves one dump request on one thread.

#include <cstdint>

#include "base/memory/allocator/allocator_stats.h"
#include "base/memory/guarded_ptr.h"
#include "base/trace_event/process_memory_dump.h"

namespace base::trace_event {

class AllocatorStatsDumper : public allocator::StatsDumper {
 public:
  // `prefix` must outlive the dumper (a literal).
  AllocatorStatsDumper(const char* prefix, ProcessMemoryDump* dump);
  ~AllocatorStatsDumper() override;

  void DumpTotals(const char* partition_name,
                  const allocator::AllocatorStats& stats) override;
  void DumpBucket(const char* partition_name,
                  const allocator::BucketStats& bucket) override;

  uint64_t resident_bytes() const { return resident_bytes_; }
  uint64_t allocated_objects_bytes() const { return allocated_objects_bytes_; }
  uint64_t allocated_objects_count() const { return allocated_objects_count_; }
  uint64_t syscall_count() const { return syscall_count_; }
  uint64_t cumulative_brp_quarantined_bytes() const {
    return cumulative_brp_quarantined_bytes_;
  }
  uint64_t cumulative_brp_quarantined_count() const {
    return cumulative_brp_quarantined_count_;
  }

 private:
  const char* prefix_;
  GuardedPtr<ProcessMemoryDump> dump_;
  uint64_t direct_map_count_ = 0;
  uint64_t resident_bytes_ = 0;
  uint64_t allocated_objects_bytes_ = 0;
  uint64_t allocated_objects_count_ = 0;
  uint64_t syscall_count_ = 0;
  uint64_t cumulative_brp_quarantined_bytes_ = 0;
  uint64_t cumulative_brp_quarantined_count_ = 0;
};

// Writes one thread-cache record into `dump`.
void DumpThreadCacheStats(MemoryAllocatorDump* dump,
                          const allocator::ThreadCacheStats& stats);

}  // namespace base::trace_event

#endif  // BASE_TRACE_EVENT_ALLOCATOR_STATS_DUMPER_H_
