/*
 * Tests the persistent map over a heap-buffer allocator. The cases cover one record per value that
 * every map and store of an id shares, sorting of mixed records by a fresh store, cursors and
 * merges, and local counting once the segment is full.
 */
#include "base/metrics/persistent_sample_map.h"

#include <memory>
#include <vector>

#include "base/metrics/persistent_memory_allocator.h"
#include "base/metrics/sample_map.h"
#include "gtest/gtest.h"

namespace base {
namespace {

class PersistentSampleMapTest : public testing::Test {
 protected:
  // size/8 uint64_t words give size bytes, 8-byte aligned.
  explicit PersistentSampleMapTest(size_t size = 16384)
      : memory_(size / 8),
        allocator_(memory_.data(), size, 0, 0, "", kSegmentReadWrite),
        store_(&allocator_) {}

  // Every sample record of the segment as (map id, value, count).
  std::vector<std::tuple<uint64_t, int32_t, int32_t>> Records() {
    std::vector<std::tuple<uint64_t, int32_t, int32_t>> found;
    SegmentIterator iterator(&allocator_);
    // Uses its own iterator, so the store's cursor does not move.
    while (SegmentRef ref = iterator.NextMatching(kSampleRecordType)) {
      auto* record = allocator_.GetAs<SampleRecord>(ref, kSampleRecordType);
      found.emplace_back(record->map_id.load(), record->value.load(),
                         record->count.load());
    }
    return found;
  }

  std::vector<uint64_t> memory_;
  PersistentMemoryAllocator allocator_;
  SampleMapRecordStore store_;
  SampleSetHeader header_;
};

TEST_F(PersistentSampleMapTest, OneRecordPerValueSharedByEveryMap) {
  PersistentSampleMap map(42, &store_, &header_);
  map.Record(7, 1);
  map.Record(7, 1);
  // The second Record finds 7 in counts_ and adds to the same record; the sum is 7 + 7.
  EXPECT_EQ(Records(),
            (std::vector<std::tuple<uint64_t, int32_t, int32_t>>{{42, 7, 2}}));
  EXPECT_EQ(map.sum(), 14);
  EXPECT_EQ(map.sample_count(), 2);

  // Another map of the same id, here or over another store of the same
  // segment, finds the record instead of making one.
  SampleSetHeader other_header;
  PersistentSampleMap same(42, &store_, &other_header);
  EXPECT_EQ(same.CountOf(7), 2);
  SampleMapRecordStore other_store(&allocator_);
  PersistentSampleMap elsewhere(42, &other_store, &other_header);
  elsewhere.Record(7, 3);
  // map's slot points into the shared record, so it sees the other store's add: 2 + 3.
  EXPECT_EQ(map.CountOf(7), 5);
  EXPECT_EQ(Records().size(), 1u);
}

TEST_F(PersistentSampleMapTest, PullSortsEveryMapsRecords) {
  PersistentSampleMap a(1, &store_, &header_);
  SampleSetHeader b_header;
  SampleSetHeader c_header;
  PersistentSampleMap b(2, &store_, &b_header);
  for (int32_t v = 0; v < 15; ++v) a.Record(v, 1);
  b.Record(100, 4);
  // A fresh store reads everything for the map with no records.
  SampleMapRecordStore fresh(&allocator_);
  PersistentSampleMap c(3, &fresh, &c_header);
  // Map 3 has no records, so one pull walks all 16 records, filing 15 under map 1 and 1 under map
  // 2.
  EXPECT_EQ(c.SumOfCounts(), 0);
  PersistentSampleMap b_again(2, &fresh, &b_header);
  EXPECT_EQ(b_again.CountOf(100), 4);
  EXPECT_EQ(b_again.SumOfCounts(), 4);
}

TEST_F(PersistentSampleMapTest, CursorsAndMerges) {
  PersistentSampleMap map(5, &store_, &header_);
  // A zero count still creates a record, yet the cursor is expected to start at its end.
  map.Record(3, 0);
  EXPECT_TRUE(map.NewCursor()->AtEnd());

  HeapSampleMap source(5);
  source.Record(-4, 2);
  source.Record(9, 1);
  ASSERT_TRUE(map.Add(source));
  std::unique_ptr<SampleCursor> draining = map.NewDrainingCursor();
  int32_t minimum;
  int64_t maximum;
  int32_t count;
  // Values come in ascending order, so -4 is first, as the range [-4, -3).
  draining->Current(&minimum, &maximum, &count);
  EXPECT_EQ(minimum, -4);
  EXPECT_EQ(maximum, -3);
  EXPECT_EQ(count, 2);
  // The draining cursor is expected to leave the count at 0.
  EXPECT_EQ(map.CountOf(-4), 0);

  // An entry covering more than one value is refused.
  class WideCursor : public SampleCursor {
   public:
    bool AtEnd() const override { return done_; }
    void Advance() override { done_ = true; }
    void Current(int32_t* minimum, int64_t* maximum, int32_t* count) override {
      *minimum = 3;
      *maximum = 5;
      *count = 1;
    }
    bool BucketIndex(size_t*) const override { return false; }

   private:
    bool done_ = false;
  } wide;
  // 3 to 5 covers two values, so the merge is refused.
  EXPECT_FALSE(map.MergeFrom(wide, MergeOp::kAdd));
}

class FullSegmentSampleMapTest : public PersistentSampleMapTest {
 protected:
  FullSegmentSampleMapTest() : PersistentSampleMapTest(128) {}
};

TEST_F(FullSegmentSampleMapTest, CountsLocallyWhenTheSegmentIsFull) {
  PersistentSampleMap map(9, &store_, &header_);
  map.Record(1, 1);  // 64 .. 96 fits
  map.Record(2, 5);  // 96 .. 128 fits
  // The allocator is full but not corrupt, so no report is made and 3 gets a local slot.
  map.Record(3, 6);  // no room: counted in this process only
  EXPECT_TRUE(allocator_.IsFull());
  EXPECT_FALSE(allocator_.IsCorrupt());
  EXPECT_EQ(map.CountOf(3), 6);
  // 1 + 5 + 6, since the local slot is also in counts_.
  EXPECT_EQ(map.SumOfCounts(), 12);
  EXPECT_EQ(Records().size(), 2u);
}

}  // namespace
}  // namespace base
