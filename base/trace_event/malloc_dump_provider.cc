/*
 * Provides the memory dump of the process's heap. OnMemoryDump returns at once when the provider
 * is disabled. Otherwise it feeds the partition source through an AllocatorStatsDumper with the
 * prefix "malloc", and in detailed dumps it adds a walk of the Windows process heap. It then
 * writes the "malloc" totals, the allocated objects, waste that is not explained by the
 * partitions, and the records of a process-wide quarantine callback if one is installed. Last it
 * reports rates per minute against figures that each dump stores for the next one. enabled_ is
 * guarded by lock_, and the callback by its own lock in a holder that is never freed.
 */
#include "base/trace_event/malloc_dump_provider.h"

#include <windows.h>

#include <cmath>
#include <limits>

#include "base/check.h"
#include "base/features.h"
#include "base/memory/allocator/allocator_root.h"
#include "base/memory/allocator/main_partition.h"
#include "base/trace_event/allocator_stats_dumper.h"
#include "base/trace_event/process_memory_dump.h"

namespace base::trace_event {
namespace {

// Pairs the process-wide callback with the lock that guards both setting it and reading it.
struct LudCallbackHolder {
  Lock lock;
  ExtremeLudStatsCallback callback;
};

LudCallbackHolder& LudCallback() {
  // Allocated on first use and never deleted, so it stays valid even during static destruction. A
  // function-local static is initialised once, even when several threads call at the same time.
  static LudCallbackHolder* const holder = new LudCallbackHolder();
  return *holder;
}

void DumpAllocatorPartitions(bool light, bool with_discardable,
                             allocator::StatsDumper* dumper) {
  // The main root is always dumped, under the partition name "allocator".
  allocator::GetMainAllocatorRoot()->DumpStats("allocator", light,
                                               with_discardable, dumper);
  // The auxiliary root at index 0 may be absent. When present, it is dumped with the same dumper
  // under the name "original", so its totals add to the main root's.
  if (allocator::AllocatorRoot* original =
          allocator::GetAuxiliaryAllocatorRoot(0)) {
    original->DumpStats("original", light, with_discardable, dumper);
  }
}

// Microseconds from `then` to `now`, saturating at the 64-bit limits.
int64_t SaturatedElapsed(TimeTicks now, TimeTicks then, bool* saturated) {
  int64_t elapsed = 0;
  *saturated = __builtin_sub_overflow(now.ToInternalValue(),
                                      then.ToInternalValue(), &elapsed);
  // On overflow, the direction of the difference decides whether the result saturates at the
  // maximum or at the minimum.
  if (*saturated) {
    elapsed = now >= then ? std::numeric_limits<int64_t>::max()
                          : std::numeric_limits<int64_t>::min();
  }
  return elapsed;
}

}  // namespace

// A null callback removes the source. The lock makes the swap visible to a concurrent
// OnMemoryDump, which copies the callback under the same lock.
void SetExtremeLudStatsCallback(ExtremeLudStatsCallback callback) {
  LudCallbackHolder& holder = LudCallback();
  AutoLock hold(holder.lock);
  holder.callback = std::move(callback);
}

HeapWalkTotals WalkProcessHeap() {
  HeapWalkTotals totals;
  HANDLE heap = ::GetProcessHeap();
  ::HeapLock(heap);
  // Zeroed so that the first HeapWalk starts at the beginning of the heap.
  PROCESS_HEAP_ENTRY entry = {};
  // HeapWalk returns false at the end of the heap or on failure, and either ends the loop.
  while (::HeapWalk(heap, &entry)) {
    // Busy entries are live blocks. Region entries carry the committed and uncommitted sizes of a
    // heap region. Every other entry is skipped.
    if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) {
      ++totals.busy_count;
      totals.busy_bytes += entry.cbData;
    } else if (entry.wFlags & PROCESS_HEAP_REGION) {
      totals.committed += entry.Region.dwCommittedSize;
      totals.uncommitted += entry.Region.dwUnCommittedSize;
    }
  }
  // The heap stays locked during the whole walk. If unlocking does not return 1, CHECK stops the
  // process rather than leave the heap locked.
  CHECK(::HeapUnlock(heap) == 1);
  return totals;
}

// The default sources read the real allocator roots and the real process heap; tests pass fakes
// through the other constructor.
MallocDumpProvider::MallocDumpProvider()
    : MallocDumpProvider(
          MallocDumpSources{&DumpAllocatorPartitions, &WalkProcessHeap}) {}

MallocDumpProvider::MallocDumpProvider(const MallocDumpSources& sources)
    : sources_(sources) {}

MallocDumpProvider::~MallocDumpProvider() = default;

void MallocDumpProvider::Enable(bool enabled) {
  AutoLock hold(lock_);
  enabled_ = enabled;
}

bool MallocDumpProvider::OnMemoryDump(const MemoryDumpArgs& args,
                                      ProcessMemoryDump* dump) {
  {
    AutoLock hold(lock_);
    // Returning true with nothing written reports success, yet leaves the dump empty.
    if (!enabled_) return true;
  }
  const MemoryDumpLevelOfDetail level = args.level_of_detail;
  AllocatorStatsDumper dumper("malloc", dump);
  // Background dumps ask for light statistics, which leaves out the bucket dumps. Discardable
  // bytes are always counted outside background dumps, and inside them only when the feature is
  // enabled.
  const bool light = level == MemoryDumpLevelOfDetail::kBackground;
  const bool with_discardable =
      !light || FeatureList::IsFeatureEnabled(
                    kMallocDumpProviderPopulateDiscardableBytes);
  sources_.dump_partitions(light, with_discardable, &dumper);

  // The partitions' own resident and allocated figures are kept apart from the totals, so the
  // waste computed later counts only what the heap walk adds.
  const uint64_t partition_resident = dumper.resident_bytes();
  const uint64_t partition_allocated = dumper.allocated_objects_bytes();
  uint64_t resident = partition_resident;
  uint64_t virtual_size = partition_resident;
  uint64_t allocated = partition_allocated;
  uint64_t count = dumper.allocated_objects_count();
  // Only detailed dumps walk the heap, since the walk locks it for its whole length.
  if (level == MemoryDumpLevelOfDetail::kDetailed) {
    const HeapWalkTotals heap = sources_.walk_heap();
    dump->CreateAllocatorDump("malloc/win_heap")
        ->AddScalar("size", "bytes", heap.busy_bytes);
    // With 1,000,000 resident partition bytes and a heap of 65,536 committed and 4,096 uncommitted
    // bytes, resident becomes 1,065,536 and the virtual size becomes 1,069,632.
    resident += heap.committed;
    virtual_size += heap.committed + heap.uncommitted;
    allocated += heap.busy_bytes;
    count += heap.busy_count;
  }
  MemoryAllocatorDump* malloc_dump = dump->CreateAllocatorDump("malloc");
  malloc_dump->AddScalar("virtual_size", "bytes", virtual_size);
  malloc_dump->AddScalar("size", "bytes", resident);
  MemoryAllocatorDump* objects =
      dump->CreateAllocatorDump("malloc/allocated_objects");
  objects->AddScalar("size", "bytes", allocated);
  // The object count is left out when it is zero.
  if (count != 0) objects->AddScalar("object_count", "objects", count);
  // Detailed example: (1,065,536 − 640,000) − (1,000,000 − 600,000) = 25,536. In a light dump both
  // differences are 400,000, so the waste is 0 and no dump is written.
  const int64_t waste =
      static_cast<int64_t>(resident - allocated) -
      static_cast<int64_t>(partition_resident - partition_allocated);
  if (waste > 0) {
    dump->CreateAllocatorDump("malloc/metadata_fragmentation_caches")
        ->AddScalar("size", "bytes", static_cast<uint64_t>(waste));
  }
  MemoryAllocatorDump* partitions =
      dump->CreateAllocatorDump("malloc/partitions");
  // Marks the allocated objects as owned by the partitions dump.
  dump->AddOwnershipEdge(objects->id(), partitions->id());

  ExtremeLudQuarantineStats small_objects;
  ExtremeLudQuarantineStats large_objects;
  MemoryAllocatorDump* small_dump = nullptr;
  MemoryAllocatorDump* large_dump = nullptr;
  // The callback is copied under the lock and run after it is released, so the lock is held only
  // for the copy.
  ExtremeLudStatsCallback callback;
  {
    LudCallbackHolder& holder = LudCallback();
    AutoLock hold(holder.lock);
    callback = holder.callback;
  }
  // Without a callback, small_dump and large_dump stay null and both records stay zero;
  // ReportPerMinuteStats then skips those two dumps.
  if (!callback.is_null()) {
    small_dump = dump->CreateAllocatorDump("malloc/extreme_lud/small_objects");
    large_dump = dump->CreateAllocatorDump("malloc/extreme_lud/large_objects");
    callback.Run(&small_objects, &large_objects);
    // Both quarantine records are written with the same five scalars, each into its own dump.
    for (auto [target, stats] : {std::pair{small_dump, &small_objects},
                                 std::pair{large_dump, &large_objects}}) {
      target->AddScalar("count", "objects", stats->count);
      target->AddScalar("size_in_bytes", "bytes", stats->size_in_bytes);
      target->AddScalar("cumulative_count", "objects", stats->cumulative_count);
      target->AddScalar("cumulative_size_in_bytes", "bytes",
                        stats->cumulative_size_in_bytes);
      target->AddScalar("quarantine_miss_count", "objects", stats->miss_count);
    }
  }
  // Rates come last, after the dumper has added up the counters from all partitions.
  ReportPerMinuteStats(
      dumper.syscall_count(), dumper.cumulative_brp_quarantined_bytes(),
      dumper.cumulative_brp_quarantined_count(), small_objects, large_objects,
      malloc_dump, partitions, small_dump, large_dump);
  return true;
}

void MallocDumpProvider::ReportPerMinuteStats(
    uint64_t syscall_count, uint64_t brp_quarantined_bytes,
    uint64_t brp_quarantined_count,
    const ExtremeLudQuarantineStats& small_objects,
    const ExtremeLudQuarantineStats& large_objects,
    MemoryAllocatorDump* malloc_dump, MemoryAllocatorDump* partitions_dump,
    MemoryAllocatorDump* small_objects_dump,
    MemoryAllocatorDump* large_objects_dump) {
  const TimeTicks now = TimeTicksNow();
  bool saturated = false;
  // last_dump_time_ starts as the default time, so the first dump measures its rates from that
  // time.
  const int64_t elapsed = SaturatedElapsed(now, last_dump_time_, &saturated);
  double seconds = static_cast<double>(elapsed) / 1e6;
  // A saturated difference becomes an infinite number of seconds, which makes every rate 0.
  if (saturated) {
    seconds = now >= last_dump_time_ ? HUGE_VAL : -HUGE_VAL;
  }
  // No time since the previous dump gives no meaningful rate: report 0
  // rather than divide by zero.
  auto rate = [seconds](uint64_t delta) -> uint64_t {
    if (seconds == 0) return 0;
    const double per_minute = static_cast<double>(delta * 60) / seconds;
    // Negative, NaN and values outside the range of uint64_t give 0 instead of being converted.
    if (!(per_minute >= 0) || per_minute >= 18446744073709551616.0) return 0;
    return static_cast<uint64_t>(per_minute);
  };
  // Each rate is the growth since the previous dump. For example, going from 100 to 600 syscalls
  // in 30 s gives 500 × 60 / 30 = 1000.
  malloc_dump->AddScalar("syscalls_per_minute", "count",
                         rate(syscall_count - last_syscall_count_));
  partitions_dump->AddScalar(
      "brp_quarantined_bytes_per_minute", "bytes",
      rate(brp_quarantined_bytes - last_brp_quarantined_bytes_));
  partitions_dump->AddScalar(
      "brp_quarantined_count_per_minute", "object_count",
      rate(brp_quarantined_count - last_brp_quarantined_count_));
  // A null target means no callback was installed for this dump, so the stored figures for it are
  // left unchanged too.
  auto report = [&](MemoryAllocatorDump* target,
                    const ExtremeLudQuarantineStats& stats,
                    LastQuarantine& last) {
    if (!target) return;
    const uint64_t size_delta =
        stats.cumulative_size_in_bytes - last.cumulative_size;
    target->AddScalar("bytes_per_minute", "bytes", rate(size_delta));
    target->AddScalar("count_per_minute", "object_count",
                      rate(stats.cumulative_count - last.cumulative_count));
    target->AddScalar("miss_count_per_minute", "object_count",
                      rate(stats.miss_count - last.miss_count));
    // Written only when some bytes were added since the last dump. It is elapsed ms × capacity /
    // bytes added: 60,000 × 100 / 6000 = 1000.
    if (size_delta != 0) {
      int64_t elapsed_ms = elapsed / 1000;
      if (saturated) {
        elapsed_ms = now >= last_dump_time_
                         ? std::numeric_limits<int64_t>::max()
                         : std::numeric_limits<int64_t>::min();
      }
      target->AddScalar("quarantined_time", "msec",
                        static_cast<uint64_t>(elapsed_ms) *
                            stats.capacity_in_bytes / size_delta);
    }
    // Stores this dump's cumulative figures so that the next dump's deltas start from them.
    last = {stats.cumulative_size_in_bytes, stats.cumulative_count,
            stats.miss_count};
  };
  report(small_objects_dump, small_objects, last_small_objects_);
  report(large_objects_dump, large_objects, last_large_objects_);
  // All previous figures are replaced only after every rate in this dump has been computed from
  // the old ones.
  last_dump_time_ = TimeTicksNow();
  last_syscall_count_ = syscall_count;
  last_brp_quarantined_bytes_ = brp_quarantined_bytes;
  last_brp_quarantined_count_ = brp_quarantined_count;
}

}  // namespace base::trace_event
