/*
 * Pins down the size-class table: the slot size of each index and the mapping of raw sizes under
 * both bucket distributions. It also covers the page and slot counts Initialize picks, the
 * exactness of the reciprocal division, and the packing of the full-span count beside the page
 * count.
 */
#include "base/memory/allocator/size_bucket.h"

#include "gtest/gtest.h"

namespace base::allocator {
namespace {

TEST(SizeBucketTest, SlotSizesFollowTheClassTable) {
  EXPECT_EQ(BucketSlotSize(0), 16u);
  EXPECT_EQ(BucketSlotSize(15), 256u);
  EXPECT_EQ(BucketSlotSize(16), 288u);
  EXPECT_EQ(BucketSlotSize(23), 512u);
  EXPECT_EQ(BucketSlotSize(24), 576u);
  EXPECT_EQ(BucketSlotSize(110), 0xF0000u);
  for (size_t i = 1; i < kNumBuckets; ++i) {
    EXPECT_LT(BucketSlotSize(i - 1), BucketSlotSize(i));
    // Every slot size maps back to its own bucket.
    EXPECT_EQ(BucketIndexForSize(BucketSlotSize(i), 1), i);
  }
}

TEST(SizeBucketTest, RawSizesMapToBuckets) {
  struct Case {
    size_t raw;
    uint8_t distribution;
    size_t index;
  };
  // Under distribution 0, sizes above 255 take the odd bucket, so 257 computes index 16 and
  // becomes 17 while distribution 1 keeps 16. Anything past 0xF0000 goes to the direct-map index
  // 111.
  const Case cases[] = {
      {0, 0, 0},         {1, 0, 0},         {16, 0, 0},
      {17, 0, 1},        {256, 0, 15},      {257, 0, 17},
      {300, 0, 17},      {321, 0, 19},      {512, 0, 23},
      {0xF0000, 0, 110}, {0xF0001, 0, 111}, {1 << 30, 0, 111},
      {257, 1, 16},      {512, 1, 23},      {513, 1, 24},
      {0xF0000, 1, 110}, {0xF0001, 1, 111},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BucketIndexForSize(c.raw, c.distribution), c.index)
        << c.raw << " " << int{c.distribution};
  }
}

TEST(SizeBucketTest, SpanShapesOfTheTable) {
  struct Row {
    size_t index;
    uint32_t slot_size;
    uint8_t pages;
    size_t slots;
    uint8_t single_slot;
  };
  // 32768 falls below 32769 and is not single-slot even with one slot per span, while 36864 (9
  // pages, one slot) is.
  const Row rows[] = {
      {0, 16, 4, 1024, 0},   {1, 32, 4, 512, 0},       {2, 48, 12, 1024, 0},
      {4, 80, 15, 768, 0},   {6, 112, 16, 585, 0},     {15, 256, 4, 64, 0},
      {16, 288, 9, 128, 0},  {17, 320, 15, 192, 0},    {23, 512, 4, 32, 0},
      {47, 4096, 4, 4, 0},   {57, 10240, 15, 6, 0},    {63, 16384, 4, 1, 0},
      {71, 32768, 8, 1, 0},  {72, 36864, 9, 1, 1},     {79, 65536, 16, 1, 1},
      {80, 73728, 18, 1, 1}, {110, 983040, 240, 1, 1},
  };
  for (const Row& row : rows) {
    SizeBucket bucket = {};
    bucket.Initialize(BucketSlotSize(row.index));
    EXPECT_EQ(bucket.slot_size, row.slot_size);
    EXPECT_EQ(bucket.pages_per_span(), row.pages) << row.index;
    EXPECT_EQ(bucket.slots_per_span(), row.slots) << row.index;
    EXPECT_EQ(bucket.single_slot, row.single_slot) << row.index;
    EXPECT_EQ(bucket.active_head, SentinelSlotSpan());
    EXPECT_EQ(bucket.full_span_count(), 0u);
  }
}

TEST(SizeBucketTest, ReciprocalDividesEveryOffsetOfEverySpan) {
  for (size_t i = 0; i < kNumBuckets; ++i) {
    SizeBucket bucket = {};
    bucket.Initialize(BucketSlotSize(i));
    EXPECT_LE(bucket.slots_per_span(), kMaxSlotsPerSpan);
    const size_t span = size_t{bucket.pages_per_span()} * kSystemPageSize;
    // Every byte offset of each span is checked, so a reciprocal that rounds a single slot index
    // wrong at any offset fails here.
    for (size_t offset = 0; offset < span; ++offset) {
      ASSERT_EQ(bucket.SlotIndexOf(offset), offset / bucket.slot_size)
          << "bucket " << i << " offset " << offset;
    }
  }
}

TEST(SizeBucketTest, FullSpanCountSharesTheWordWithThePageCount) {
  SizeBucket bucket = {};
  bucket.Initialize(4096);
  // Each AddFullSpan adds 256 to the word, so two of them leave the low byte, the page count 4,
  // unchanged; 4 pages round up to 16384 span bytes.
  bucket.AddFullSpan();
  bucket.AddFullSpan();
  EXPECT_EQ(bucket.full_span_count(), 2u);
  EXPECT_EQ(bucket.pages_per_span(), 4);
  bucket.RemoveFullSpan();
  EXPECT_EQ(bucket.full_span_count(), 1u);
  EXPECT_EQ(bucket.span_bytes(), 16384u);
}

}  // namespace
}  // namespace base::allocator
