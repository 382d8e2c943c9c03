/*
 * Tests the malloc dump provider through fake partition and heap sources and an overridden clock,
 * and then once against the real allocator. The figures the fakes return are chosen so that the
 * expected totals, waste and rates can be worked out by hand. A final test drives
 * AllocatorStatsDumper directly to check partition figures and dump names.
 */
#include "base/trace_event/malloc_dump_provider.h"

#include <string>

#include "base/functional/bind.h"
#include "base/time/time_override.h"
#include "base/trace_event/allocator_stats_dumper.h"
#include "base/trace_event/process_memory_dump.h"
#include "gtest/gtest.h"

namespace base::trace_event {
namespace {

// Every dump in these tests uses the same fixed token.
RandomToken Token() { return *RandomToken::FromHalves(7, 8); }

// The syscall count that FakePartitions reports; tests change it between dumps to produce rates.
uint64_t g_syscalls = 0;

// One partition of 1,000,000 resident and 600,000 allocated bytes.
void FakePartitions(bool light, bool, allocator::StatsDumper* dumper) {
  // Writes a bucket with slot size 16 only when full statistics are asked for, so background dumps
  // show whether light mode was passed through.
  if (!light) {
    allocator::BucketStats bucket;
    bucket.is_valid = 1;
    bucket.slot_size = 16;
    dumper->DumpBucket("allocator", bucket);
  }
  allocator::AllocatorStats stats;
  stats.total_resident_bytes = 1'000'000;
  stats.total_active_bytes = 600'000;
  stats.total_active_count = 42;
  stats.total_committed_bytes = 1'000'000;
  stats.syscall_count = g_syscalls;
  dumper->DumpTotals("allocator", stats);
}

// Fields in declaration order: 100 busy blocks, 40,000 busy bytes, 65,536 committed and 4,096
// uncommitted.
HeapWalkTotals FakeHeap() { return HeapWalkTotals{100, 40'000, 65'536, 4'096}; }

TimeTicks g_now;
// Installed as the tick clock, so each test sets the time that ReportPerMinuteStats reads.
TimeTicks FakeNow() { return g_now; }

// Records a failure when the dump is missing and returns all bits set for either a missing dump or
// a missing entry, so the following comparison fails too.
uint64_t Value(ProcessMemoryDump& dump, const char* name, const char* entry) {
  MemoryAllocatorDump* found = dump.GetAllocatorDump(name);
  EXPECT_TRUE(found) << name;
  return found ? found->ScalarValue(entry).value_or(~0ull) : ~0ull;
}

TEST(MallocDumpProviderTest, LightAndDetailedFigures) {
  MallocDumpProvider provider(MallocDumpSources{&FakePartitions, &FakeHeap});
  ProcessMemoryDump disabled(Token(), MemoryDumpLevelOfDetail::kLight);
  EXPECT_TRUE(provider.OnMemoryDump(
      MemoryDumpArgs{MemoryDumpLevelOfDetail::kLight}, &disabled));
  // A disabled provider still returns true, but writes no dumps.
  EXPECT_TRUE(disabled.dumps().empty());
  provider.Enable(true);

  ProcessMemoryDump light(Token(), MemoryDumpLevelOfDetail::kLight);
  provider.OnMemoryDump(MemoryDumpArgs{MemoryDumpLevelOfDetail::kLight},
                        &light);
  EXPECT_EQ(Value(light, "malloc", "virtual_size"), 1'000'000u);
  EXPECT_EQ(Value(light, "malloc", "size"), 1'000'000u);
  EXPECT_EQ(Value(light, "malloc/allocated_objects", "size"), 600'000u);
  EXPECT_EQ(Value(light, "malloc/allocated_objects", "object_count"), 42u);
  EXPECT_FALSE(light.GetAllocatorDump("malloc/metadata_fragmentation_caches"));
  EXPECT_FALSE(light.GetAllocatorDump("malloc/win_heap"));
  EXPECT_FALSE(light.GetAllocatorDump("malloc/extreme_lud/small_objects"));
  EXPECT_TRUE(light.GetAllocatorDump(
      "malloc/partitions/allocator/buckets/bucket_0000016"));
  const DumpId objects =
      light.GetAllocatorDump("malloc/allocated_objects")->id();
  // Checks the ownership edge that runs from the allocated objects to the partitions.
  EXPECT_EQ(light.edges().at(objects).target,
            light.GetAllocatorDump("malloc/partitions")->id());

  ProcessMemoryDump detailed(Token(), MemoryDumpLevelOfDetail::kDetailed);
  provider.OnMemoryDump(MemoryDumpArgs{MemoryDumpLevelOfDetail::kDetailed},
                        &detailed);
  // Detailed dumps add the heap walk to the partition totals, which also makes the waste of 25,536
  // appear.
  EXPECT_EQ(Value(detailed, "malloc", "size"), 1'065'536u);
  EXPECT_EQ(Value(detailed, "malloc", "virtual_size"), 1'069'632u);
  EXPECT_EQ(Value(detailed, "malloc/allocated_objects", "size"), 640'000u);
  EXPECT_EQ(Value(detailed, "malloc/allocated_objects", "object_count"), 142u);
  EXPECT_EQ(Value(detailed, "malloc/metadata_fragmentation_caches", "size"),
            25'536u);
  EXPECT_EQ(Value(detailed, "malloc/win_heap", "size"), 40'000u);

  // Background dumps ask for light statistics: no bucket dumps.
  ProcessMemoryDump background(Token(), MemoryDumpLevelOfDetail::kBackground);
  provider.OnMemoryDump(MemoryDumpArgs{MemoryDumpLevelOfDetail::kBackground},
                        &background);
  for (const auto& [name, dump] : background.dumps()) {
    EXPECT_EQ(name.find("/buckets/"), std::string::npos) << name;
  }
  EXPECT_TRUE(background.GetAllocatorDump("malloc/partitions/allocator"));
}

TEST(MallocDumpProviderTest, RatesPerMinute) {
  ScopedTimeClockOverrides clock(nullptr, &FakeNow, nullptr);
  // Starts at 1000 s so that the first dump measures from the default time over a known interval.
  g_now = TimeTicks() + TimeDelta::FromSeconds(1000);
  g_syscalls = 100;
  MallocDumpProvider provider(MallocDumpSources{&FakePartitions, &FakeHeap});
  provider.Enable(true);
  ProcessMemoryDump first(Token(), MemoryDumpLevelOfDetail::kLight);
  provider.OnMemoryDump(MemoryDumpArgs{MemoryDumpLevelOfDetail::kLight},
                        &first);
  g_now += TimeDelta::FromSeconds(30);
  g_syscalls = 600;
  ProcessMemoryDump second(Token(), MemoryDumpLevelOfDetail::kLight);
  provider.OnMemoryDump(MemoryDumpArgs{MemoryDumpLevelOfDetail::kLight},
                        &second);
  // 500 more syscalls in 30 s gives 1000 per minute.
  EXPECT_EQ(Value(second, "malloc", "syscalls_per_minute"), 1000u);
  EXPECT_EQ(
      Value(second, "malloc/partitions", "brp_quarantined_bytes_per_minute"),
      0u);
  // No time between two dumps gives a rate of 0, not a division by zero.
  ProcessMemoryDump third(Token(), MemoryDumpLevelOfDetail::kLight);
  // The clock is not moved, so the elapsed time is zero.
  g_syscalls = 900;
  provider.OnMemoryDump(MemoryDumpArgs{MemoryDumpLevelOfDetail::kLight},
                        &third);
  EXPECT_EQ(Value(third, "malloc", "syscalls_per_minute"), 0u);

  // With a quarantine source, its dumps and rates appear.
  SetExtremeLudStatsCallback(BindRepeating(
      [](ExtremeLudQuarantineStats* small, ExtremeLudQuarantineStats* large) {
        small->cumulative_size_in_bytes = 6000;
        small->capacity_in_bytes = 100;
        large->count = 3;
      }));
  // 6000 cumulative bytes added over 60 s gives 6000 bytes per minute.
  g_now += TimeDelta::FromSeconds(60);
  ProcessMemoryDump fourth(Token(), MemoryDumpLevelOfDetail::kLight);
  provider.OnMemoryDump(MemoryDumpArgs{MemoryDumpLevelOfDetail::kLight},
                        &fourth);
  // Removed right after the dump, because the callback is process-wide and would otherwise affect
  // later tests.
  SetExtremeLudStatsCallback(ExtremeLudStatsCallback());
  EXPECT_EQ(
      Value(fourth, "malloc/extreme_lud/small_objects", "bytes_per_minute"),
      6000u);
  // 60,000 ms x 100 bytes of capacity / 6000 bytes quarantined.
  EXPECT_EQ(
      Value(fourth, "malloc/extreme_lud/small_objects", "quarantined_time"),
      1000u);
  EXPECT_EQ(Value(fourth, "malloc/extreme_lud/large_objects", "count"), 3u);
}

TEST(MallocDumpProviderTest, ReportsTheRealAllocator) {
  MallocDumpProvider provider;
  provider.Enable(true);
  ProcessMemoryDump dump(Token(), MemoryDumpLevelOfDetail::kDetailed);
  ASSERT_TRUE(provider.OnMemoryDump(
      MemoryDumpArgs{MemoryDumpLevelOfDetail::kDetailed}, &dump));
  // Relies on the real allocator having committed memory and a bucket with slot size 16 in use.
  EXPECT_GT(Value(dump, "malloc/partitions/allocator", "size"), 0u);
  EXPECT_GT(Value(dump, "malloc", "size"), 0u);
  EXPECT_TRUE(dump.GetAllocatorDump("malloc/win_heap"));
  EXPECT_TRUE(dump.GetAllocatorDump(
      "malloc/partitions/allocator/buckets/bucket_0000016"));
}

TEST(AllocatorStatsDumperTest, TotalsAndBucketNames) {
  ProcessMemoryDump dump(Token(), MemoryDumpLevelOfDetail::kDetailed);
  AllocatorStatsDumper dumper("malloc", &dump);
  allocator::AllocatorStats empty;
  dumper.DumpTotals("idle", empty);
  // Stats with everything at zero give 0 for both fragmentation and waste, with no division by
  // zero.
  EXPECT_EQ(Value(dump, "malloc/partitions/idle", "fragmentation"), 0u);
  EXPECT_EQ(Value(dump, "malloc/partitions/idle", "wasted"), 0u);

  allocator::AllocatorStats stats;
  stats.total_committed_bytes = 1'000'000;
  stats.total_active_bytes = 750'000;
  stats.total_resident_bytes = 900'000;
  stats.has_quarantine_stats = 1;
  stats.quarantine_stats.miss_count = 4;
  stats.has_thread_cache_stats = 1;
  stats.current_thread_cache_stats.alloc_hits = 9;
  dumper.DumpTotals("allocator", stats);
  // 1,000,000 committed − 750,000 active = 250,000 wasted, which is 25 %.
  EXPECT_EQ(Value(dump, "malloc/partitions/allocator", "wasted"), 250'000u);
  EXPECT_EQ(Value(dump, "malloc/partitions/allocator", "fragmentation"), 25u);
  EXPECT_EQ(Value(dump, "malloc/partitions/allocator/scheduler_loop_quarantine",
                  "quarantine_miss_count"),
            4u);
  EXPECT_EQ(Value(dump, "malloc/partitions/allocator/thread_cache/main_thread",
                  "alloc_hits"),
            9u);
  // The running sum includes the "idle" partition, whose resident bytes are 0.
  EXPECT_EQ(dumper.resident_bytes(), 900'000u);

  allocator::BucketStats direct;
  direct.is_direct_map = 1;
  allocator::BucketStats bucket;
  bucket.slot_size = 983040;
  dumper.DumpBucket("allocator", direct);
  dumper.DumpBucket("allocator", direct);
  // The direct-map counter keeps counting across partitions, so this one is number 3.
  dumper.DumpBucket("original", direct);
  dumper.DumpBucket("allocator", bucket);
  for (const char* name :
       {"malloc/partitions/allocator/buckets/directMap_1",
        "malloc/partitions/allocator/buckets/directMap_2",
        "malloc/partitions/original/buckets/directMap_3",
        "malloc/partitions/allocator/buckets/bucket_0983040"}) {
    EXPECT_TRUE(dump.GetAllocatorDump(name)) << name;
  }
}

}  // namespace
}  // namespace base::trace_event
