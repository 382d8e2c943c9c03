#include "base/memory/allocator/allocator_stats.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "base/memory/allocator/allocator_root.h"
#include "base/memory/allocator/slot_span.h"
#include "gtest/gtest.h"

namespace base::allocator {
namespace {

// Keeps what the root hands over.
class RecordingDumper : public StatsDumper {
 public:
  void DumpTotals(const char* name, const AllocatorStats& stats) override {
    EXPECT_STREQ(name, "test");
    totals = stats;
    ++totals_calls;
  }
  void DumpBucket(const char*, const BucketStats& bucket) override {
    EXPECT_EQ(totals_calls, 0) << "buckets come before the totals";
    buckets.push_back(bucket);
  }

  const BucketStats* BucketOfSlotSize(uint32_t slot_size) const {
    for (const BucketStats& bucket : buckets) {
      if (bucket.slot_size == slot_size && !bucket.is_direct_map) {
        return &bucket;
      }
    }
    return nullptr;
  }

  AllocatorStats totals;
  int totals_calls = 0;
  std::vector<BucketStats> buckets;
};

class AllocatorStatsTest : public testing::Test {
 protected:
  AllocatorStatsTest()
      : root_(std::make_unique<AllocatorRoot>(AllocatorRootOptions())) {}

  RecordingDumper Dump(bool light = false) {
    RecordingDumper dumper;
    root_->DumpStats("test", light, true, &dumper);
    return dumper;
  }

  size_t Discardable(void* slot) {
    AllocatorLockGuard guard(root_->lock);
    return CountDiscardableBytes(
        root_.get(), root_->SlotSpanOf(reinterpret_cast<uintptr_t>(slot)));
  }

  // `count` slots of `size` bytes, in address order.
  std::vector<void*> AllocateMany(size_t size, size_t count) {
    std::vector<void*> slots;
    for (size_t i = 0; i < count; ++i) slots.push_back(root_->Allocate(size));
    std::sort(slots.begin(), slots.end());
    return slots;
  }

  std::unique_ptr<AllocatorRoot> root_;
};

TEST_F(AllocatorStatsTest, EmptyRootReportsNothing) {
  RecordingDumper dumper = Dump();
  EXPECT_TRUE(dumper.buckets.empty());
  EXPECT_EQ(dumper.totals_calls, 1);
  EXPECT_EQ(dumper.totals.total_resident_bytes, 0u);
  EXPECT_EQ(dumper.totals.total_active_count, 0u);
  EXPECT_EQ(dumper.totals.has_thread_cache_stats, 0);
}

TEST_F(AllocatorStatsTest, BucketsSpansAndDirectMaps) {
  // 256 slots of 64 bytes fill one 16 KiB span: it is full and off the
  // active list, yet its bucket is reported.
  std::vector<void*> slots = AllocateMany(64, 256);
  ASSERT_EQ(root_->SlotSpanOf(reinterpret_cast<uintptr_t>(slots.front())),
            root_->SlotSpanOf(reinterpret_cast<uintptr_t>(slots.back())));
  void* large = root_->Allocate(3 << 20);
  RecordingDumper full = Dump();
  const BucketStats* bucket = full.BucketOfSlotSize(64);
  ASSERT_TRUE(bucket);
  EXPECT_EQ(bucket->full_slot_spans, 1u);
  EXPECT_EQ(bucket->active_count, 256u);
  EXPECT_EQ(bucket->allocated_objects_size, 256u * 64);
  EXPECT_EQ(bucket->total_slot_span_size, 16384u);
  ASSERT_EQ(full.buckets.back().is_direct_map, 1);
  EXPECT_EQ(full.buckets.back().slot_size, 3u << 20);
  EXPECT_EQ(full.totals.total_active_count, 257u);
  EXPECT_EQ(full.totals.total_active_bytes, 256u * 64 + (3u << 20));

  // Slots 0 and 1 kept: the three pages behind the first are discardable.
  for (size_t i = 2; i < slots.size(); ++i) AllocatorRoot::Free(slots[i]);
  EXPECT_EQ(Discardable(slots[0]), 12288u);
  RecordingDumper partial = Dump();
  bucket = partial.BucketOfSlotSize(64);
  ASSERT_TRUE(bucket);
  EXPECT_EQ(bucket->active_slot_spans, 1u);
  EXPECT_EQ(bucket->discardable_size, 12288u);
  EXPECT_EQ(partial.totals.total_discardable_bytes, 12288u);

  // A light dump has the totals only.
  RecordingDumper light = Dump(true);
  EXPECT_TRUE(light.buckets.empty());
  EXPECT_EQ(light.totals.total_active_count, 3u);
  AllocatorRoot::Free(large);
  AllocatorRoot::Free(slots[0]);
  AllocatorRoot::Free(slots[1]);
}

TEST_F(AllocatorStatsTest, DiscardableBytesFollowProvisioning) {
  // Only the first page's slots are provisioned: nothing to discard.
  std::vector<void*> two = AllocateMany(64, 2);
  EXPECT_EQ(Discardable(two[0]), 0u);

  // 10240-byte slots, 6 in 15 pages: a free second slot holds two whole
  // pages after its first.
  std::vector<void*> big = AllocateMany(10240, 6);
  ASSERT_EQ(AllocatorRoot::UsableSize(big[0]), 10240u);
  ASSERT_EQ(root_->SlotSpanOf(reinterpret_cast<uintptr_t>(big[0])),
            root_->SlotSpanOf(reinterpret_cast<uintptr_t>(big[5])));
  AllocatorRoot::Free(big[1]);
  EXPECT_EQ(Discardable(big[0]), 8192u);
}

}  // namespace
}  // namespace base::allocator
