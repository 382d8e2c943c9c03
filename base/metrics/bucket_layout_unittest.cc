/*
 * Checks the bucket layout factories against fixed boundary arrays, FromBoundaries against arrays
 * it must reject, the checksum against a fixed value and against mutation, and IndexOf against
 * hand-chosen values and range checks. Each layout is owned by a unique_ptr because the factories
 * return newly allocated objects.
 */
#include "base/metrics/bucket_layout.h"

#include <memory>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

// A copy, so EXPECT_EQ can print and compare whole arrays.
std::vector<int32_t> Boundaries(const BucketLayout& layout) {
  return layout.boundaries();
}

TEST(BucketLayoutTest, ExponentialBoundaries) {
  std::unique_ptr<BucketLayout> small(MakeExponentialLayout(1, 10, 5));
  EXPECT_EQ(Boundaries(*small),
            (std::vector<int32_t>{0, 1, 2, 4, 10, kSampleValueMax}));
  EXPECT_TRUE(small->ChecksumMatches());

  std::unique_ptr<BucketLayout> wide(MakeExponentialLayout(1, 10000, 50));
  const std::vector<int32_t> head(wide->boundaries().begin(),
                                  wide->boundaries().begin() + 16);
  // Low boundaries stay consecutive until the logarithmic step exceeds one, from 8 to 10 here.
  EXPECT_EQ(head, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14,
                                        17, 20, 24, 29}));
  // Boundary 49 is n - 2 for 51 boundaries, where the logarithmic rule lands exactly on the
  // maximum.
  EXPECT_EQ(wide->boundary(49), 10000);

  // Too narrow for its buckets: consecutive integers from the minimum.
  std::unique_ptr<BucketLayout> narrow(MakeExponentialLayout(5, 8, 6));
  // From 5 toward 8, the rounded steps give 6 and 7, then repeat 7 and 8, each bumped by one, so
  // the last inner boundary, 9, passes the maximum.
  EXPECT_EQ(Boundaries(*narrow),
            (std::vector<int32_t>{0, 5, 6, 7, 8, 9, kSampleValueMax}));
}

TEST(BucketLayoutTest, LinearAndBooleanBoundaries) {
  std::unique_ptr<BucketLayout> linear(MakeLinearLayout(1, 100, 50));
  ASSERT_EQ(linear->size(), 51u);
  EXPECT_EQ(linear->boundary(1), 1);
  EXPECT_EQ(linear->boundary(2), 3);
  EXPECT_EQ(linear->boundary(3), 5);
  EXPECT_EQ(linear->boundary(48), 98);
  EXPECT_EQ(linear->boundary(49), 100);
  EXPECT_EQ(linear->boundary(50), kSampleValueMax);

  // Nine steps from 1 to 9 give every integer, the shape IndexOf answers without searching.
  std::unique_ptr<BucketLayout> identity(MakeLinearLayout(1, 9, 10));
  EXPECT_EQ(
      Boundaries(*identity),
      (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, kSampleValueMax}));

  std::unique_ptr<BucketLayout> boolean(MakeBooleanLayout());
  EXPECT_EQ(Boundaries(*boolean),
            (std::vector<int32_t>{0, 1, 2, kSampleValueMax}));
  EXPECT_EQ(boolean->IndexOf(0), 0u);
  EXPECT_EQ(boolean->IndexOf(1), 1u);
  EXPECT_EQ(boolean->IndexOf(2), 2u);
  EXPECT_EQ(boolean->IndexOf(kSampleValueMax - 1), 2u);
}

TEST(BucketLayoutTest, FromBoundariesValidatesAndChecksums) {
  const std::vector<std::vector<int32_t>> invalid = {
      {}, {0, 1, 1, kSampleValueMax}, {-1, 5, kSampleValueMax}, {0, 5, 3}};
  for (const auto& boundaries : invalid) {
    std::unique_ptr<BucketLayout> layout(
        BucketLayout::FromBoundaries(boundaries));
    EXPECT_EQ(layout->size(), 0u);
    EXPECT_EQ(layout->checksum(), 0u);
    EXPECT_TRUE(layout->ChecksumMatches());
  }

  const std::vector<int32_t> valid = {0, 1, 5, kSampleValueMax};
  std::unique_ptr<BucketLayout> layout(BucketLayout::FromBoundaries(valid));
  EXPECT_EQ(Boundaries(*layout), valid);
  // ~crc32(~4, the 16 little-endian bytes), computed with zlib.
  EXPECT_EQ(layout->checksum(), 0x3477AD4Fu);
  // Empty input returns its seed, which is the size 0.
  EXPECT_EQ(BucketLayoutChecksum({}), 0u);
}

TEST(BucketLayoutTest, SameAsAndChecksumMatches) {
  std::unique_ptr<BucketLayout> a(MakeExponentialLayout(1, 1000, 50));
  std::unique_ptr<BucketLayout> b(MakeExponentialLayout(1, 1000, 50));
  std::unique_ptr<BucketLayout> c(MakeExponentialLayout(1, 1000, 51));
  EXPECT_TRUE(a->SameAs(*b));
  EXPECT_FALSE(a->SameAs(*c));

  // Changing a boundary without calling UpdateChecksum leaves the stored checksum stale, which
  // ChecksumMatches detects and SameAs rejects.
  b->set_boundary(3, b->boundary(3) + 1);
  EXPECT_FALSE(b->ChecksumMatches());
  EXPECT_FALSE(a->SameAs(*b));
  b->UpdateChecksum();
  EXPECT_TRUE(b->ChecksumMatches());
}

TEST(BucketLayoutTest, IndexOfSearchesAndShortcuts) {
  std::unique_ptr<BucketLayout> layout(MakeExponentialLayout(1, 10, 5));
  const struct {
    int32_t value;
    size_t index;
  } cases[] = {{0, 0}, {1, 1}, {2, 2},  {3, 2},
               {4, 3}, {9, 3}, {10, 4}, {kSampleValueMax - 1, 4}};
  for (const auto& c : cases) {
    EXPECT_EQ(layout->IndexOf(c.value), c.index) << c.value;
  }

  std::unique_ptr<BucketLayout> identity(MakeLinearLayout(1, 9, 10));
  for (int32_t value = 0; value <= 9; ++value) {
    EXPECT_EQ(identity->IndexOf(value), static_cast<size_t>(value));
  }
  // Above boundary n - 2 the shortcut returns the last bucket, n - 2 = 9.
  EXPECT_EQ(identity->IndexOf(5000), 9u);

  // Every value of a large layout lands in the bucket whose range holds it.
  std::unique_ptr<BucketLayout> large(MakeExponentialLayout(1, 1000000, 100));
  // 2000000 lies above the maximum and so falls in the last bucket, whose upper end is 2147483647.
  for (int32_t value : {0, 1, 7, 99, 12345, 999999, 1000000, 2000000}) {
    const size_t index = large->IndexOf(value);
    EXPECT_LE(large->boundary(index), value);
    EXPECT_GT(large->boundary(index + 1), value);
  }
}

}  // namespace
}  // namespace base
