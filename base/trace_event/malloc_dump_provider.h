#ifndef BASE_TRACE_EVENT_MALLOC_DUMP_PROVIDER_H_
#define BASE_TRACE_EVENT_MALLOC_DUMP_PROVIDER_H_

// The memory-dump provider of the process's heap memory: the partitions of
// the program's own allocator and, in detailed dumps, the Windows heap of
// the C runtime, plus rates per minute against the provider's previous
// dump. Writes nothing until enabled. Dumps of one provider must not
// overlap: the previous dump's figures are kept without a lock.

#include <cstdint>

#include "base/functional/callback.h"
#include "base/memory/allocator/allocator_stats.h"
#include "base/synchronization/lock.h"
#include "base/time/time.h"
#include "base/trace_event/memory_dump_provider.h"

namespace base::trace_event {

class MemoryAllocatorDump;

struct ExtremeLudQuarantineStats {
  uint64_t size_in_bytes = 0;
  uint64_t count = 0;
  uint64_t cumulative_size_in_bytes = 0;
  uint64_t cumulative_count = 0;
  uint64_t miss_count = 0;
  uint64_t capacity_in_bytes = 0;
};

// Fills the small-object and large-object quarantine records.
using ExtremeLudStatsCallback =
    RepeatingCallback<void(ExtremeLudQuarantineStats* small_objects,
                           ExtremeLudQuarantineStats* large_objects)>;

// Installs (or, with a null callback, removes) the process-wide source of
// extreme-LUD statistics.
void SetExtremeLudStatsCallback(ExtremeLudStatsCallback callback);

struct HeapWalkTotals {
  uint64_t busy_count = 0;
  uint64_t busy_bytes = 0;
  uint64_t committed = 0;
  uint64_t uncommitted = 0;
};

// Where the provider's figures come from; the defaults read the main and
// auxiliary partitions and the process heap.
struct MallocDumpSources {
  void (*dump_partitions)(bool light, bool with_discardable,
                          allocator::StatsDumper* dumper) = nullptr;
  HeapWalkTotals (*walk_heap)() = nullptr;
};

class MallocDumpProvider : public MemoryDumpProvider {
 public:
  MallocDumpProvider();
  explicit MallocDumpProvider(const MallocDumpSources& sources);
  ~MallocDumpProvider() override;

  void Enable(bool enabled);
  bool OnMemoryDump(const MemoryDumpArgs& args,
                    ProcessMemoryDump* dump) override;

 private:
  struct LastQuarantine {
    uint64_t cumulative_size = 0;
    uint64_t cumulative_count = 0;
    uint64_t miss_count = 0;
  };

  void ReportPerMinuteStats(uint64_t syscall_count,
                            uint64_t brp_quarantined_bytes,
                            uint64_t brp_quarantined_count,
                            const ExtremeLudQuarantineStats& small_objects,
                            const ExtremeLudQuarantineStats& large_objects,
                            MemoryAllocatorDump* malloc_dump,
                            MemoryAllocatorDump* partitions_dump,
                            MemoryAllocatorDump* small_objects_dump,
                            MemoryAllocatorDump* large_objects_dump);

  MallocDumpSources sources_;
  bool enabled_ = false;
  Lock lock_;
  TimeTicks last_dump_time_;
  uint64_t last_syscall_count_ = 0;
  uint64_t last_brp_quarantined_bytes_ = 0;
  uint64_t last_brp_quarantined_count_ = 0;
  LastQuarantine last_small_objects_;
  LastQuarantine last_large_objects_;
};

// The process heap's busy blocks and regions (the heap is locked meanwhile).
HeapWalkTotals WalkProcessHeap();

}  // namespace base::trace_event

#endif  // BASE_TRACE_EVENT_MALLOC_DUMP_PROVIDER_H_
