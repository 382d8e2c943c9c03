/*
 * Checks the bounds of the helpers built on the system generator, the exact xorshift128+ sequence
 * from a fixed seed, the extreme probabilities of both samplers, and how process types fold into
 * metric values.
 */
#include "base/rand_util.h"

#include <set>

#include "base/metrics/process_type.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(RandUtilTest, RangesAndUnitInterval) {
  std::set<int> seen;
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(RandomIntInRange(5, 5), 5);
    const int bit = RandomIntInRange(0, 1);
    ASSERT_TRUE(bit == 0 || bit == 1);
    seen.insert(bit);
    // The widest range has 2^32 values and exercises the 64-bit range arithmetic.
    const int wide = RandomIntInRange(INT32_MIN, INT32_MAX);
    (void)wide;
    const double unit = RandomDouble();
    ASSERT_GE(unit, 0.0);
    ASSERT_LT(unit, 1.0);
  }
  // 200 draws all equal would happen with probability 2^-199.
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(RandomBytesString(17).size(), 17u);
  EXPECT_NE(RandomUInt64(), RandomUInt64());
}

TEST(RandUtilTest, FastGeneratorFollowsXorshift128Plus) {
  FastRandomGenerator generator(1, 2);
  EXPECT_EQ(generator.NextUint64(), 8388677u);
  // The state is now (2, 8388675).
  FastRandomGenerator copy(2, 8388675);
  EXPECT_EQ(generator.NextUint64(), copy.NextUint64());

  FastRandomGenerator fresh(1, 2);
  const double first = fresh.NextDouble();
  // 8388677 shifted right by 11 is 4096, which is then scaled by 2^-53.
  EXPECT_EQ(first, 4096 * 0x1.0p-53);
  EXPECT_LT(first, 5e-13);

  MetricsSubSampler sampler;
  for (int i = 0; i < 50; ++i) {
    // Probability 1 always passes and 0 never does, because NextDouble is never below 0 and always
    // below 1.
    EXPECT_TRUE(sampler.ShouldSample(1.0));
    EXPECT_FALSE(sampler.ShouldSample(0.0));
    EXPECT_TRUE(ShouldSampleOnThread(1.0));
    EXPECT_FALSE(ShouldSampleOnThread(0.0));
  }
}

TEST(ProcessTypeTest, FoldsTypesIntoMetricValues) {
  EXPECT_EQ(ProcessTypeForMetrics(CurrentProcessInfo::Instance()), 0);
  EXPECT_EQ(&CurrentProcessInfo::Instance(), &CurrentProcessInfo::Instance());
  const struct {
    int32_t type;
    int32_t metric;
  } cases[] = {{0, 0},   {9, 9},   {10, 11}, {11, 10},
               {12, 11}, {39, 11}, {40, 12}, {41, 11}};
  // Each case sets only the type on a fresh CurrentProcessInfo; the streamed type names the
  // failing case.
  for (const auto& c : cases) {
    CurrentProcessInfo info;
    info.type = c.type;
    EXPECT_EQ(ProcessTypeForMetrics(info), c.metric) << c.type;
  }
}

}  // namespace
}  // namespace base
