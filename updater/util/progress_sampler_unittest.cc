#include "updater/util/progress_sampler.h"

#include <initializer_list>
#include <utility>

#include "gtest/gtest.h"

namespace updater {
namespace {

constexpr base::TimeDelta kWindow = base::TimeDelta::FromSeconds(5);
constexpr base::TimeDelta kMinimumRange = base::TimeDelta::FromSeconds(1);

base::Time At(int64_t ms) {
  return base::Time::FromDeltaSinceWindowsEpoch(
      base::TimeDelta::FromMilliseconds(1'000'000 + ms));
}

std::optional<int64_t> RemainingMicroseconds(
    std::initializer_list<std::pair<int64_t, int64_t>> samples, int64_t total) {
  ProgressSampler sampler(kWindow, kMinimumRange);
  for (const auto& [ms, value] : samples) sampler.AddSampleAt(At(ms), value);
  const std::optional<base::TimeDelta> remaining =
      sampler.GetRemainingTime(total);
  if (!remaining) return std::nullopt;
  return remaining->InMicroseconds();
}

TEST(ProgressSamplerTest, EstimatesFromTheRateOverTheWindow) {
  // 0.5 per millisecond: (2000 + 0.5 - 1) / 0.5 = 3999 ms.
  EXPECT_EQ(RemainingMicroseconds({{0, 0}, {2000, 1000}}, 3000), 3'999'000);
  // 1 per millisecond and one left: 1 ms.
  EXPECT_EQ(RemainingMicroseconds({{0, 0}, {1500, 1500}}, 1501), 1'000);
  // Reached: 0; passed: nothing.
  EXPECT_EQ(RemainingMicroseconds({{0, 0}, {2000, 3000}}, 3000), 0);
  EXPECT_EQ(RemainingMicroseconds({{0, 0}, {2000, 3001}}, 3000), std::nullopt);
  // The span must be longer than the minimum range.
  EXPECT_EQ(RemainingMicroseconds({{0, 0}, {1000, 10}}, 100), std::nullopt);
  EXPECT_EQ(RemainingMicroseconds({{0, 0}, {1001, 10}}, 100).has_value(), true);
  // No progress, one sample, no total.
  EXPECT_EQ(RemainingMicroseconds({{0, 5}, {3000, 5}}, 100), std::nullopt);
  EXPECT_EQ(RemainingMicroseconds({{0, 5}}, 100), std::nullopt);
  EXPECT_EQ(RemainingMicroseconds({{0, 0}, {2000, 10}}, 0), std::nullopt);
  // A crawl towards a huge total saturates instead of wrapping.
  EXPECT_EQ(RemainingMicroseconds({{0, 0}, {5000, 1}}, INT64_MAX), INT64_MAX);
}

TEST(ProgressSamplerTest, OldSamplesLeaveTheWindowButTwoStay) {
  // One sample a second from 0 to 5 s: nothing dropped, the rate is 1/ms
  // from 0 s. The sample at 6 s drops the one at 0 s (value 0).
  EXPECT_EQ(RemainingMicroseconds({{0, 0},
                                   {1000, 1000},
                                   {2000, 2000},
                                   {3000, 3000},
                                   {4000, 4000},
                                   {5000, 5000},
                                   {6000, 12000}},
                                  12000 + 1400),
            // From 1 s: 11000 in 5000 ms, 2.2/ms: (1400 + 1.2) / 2.2 ms.
            static_cast<int64_t>((1400 + 2.2 - 1) / 2.2 * 1000));
  EXPECT_EQ(RemainingMicroseconds({{0, 0},
                                   {1000, 1000},
                                   {2000, 2000},
                                   {3000, 3000},
                                   {4000, 4000},
                                   {5000, 5000}},
                                  5000 + 1000),
            1'000'000);
  // Two samples far apart are both kept.
  EXPECT_EQ(RemainingMicroseconds({{0, 0}, {60000, 60000}}, 61000), 1'000'000);
}

TEST(ProgressSamplerTest, GoingBackwardsStartsOver) {
  ProgressSampler sampler(kWindow, kMinimumRange);
  sampler.AddSampleAt(At(0), 0);
  sampler.AddSampleAt(At(2000), 1000);
  ASSERT_TRUE(sampler.GetRemainingTime(3000));
  // A lower value empties the sampler and is not kept either.
  sampler.AddSampleAt(At(3000), 999);
  EXPECT_FALSE(sampler.GetRemainingTime(3000));
  sampler.AddSampleAt(At(3500), 1000);
  sampler.AddSampleAt(At(4500), 2000);
  EXPECT_FALSE(sampler.GetRemainingTime(3000));
  sampler.AddSampleAt(At(4501), 2001);
  EXPECT_TRUE(sampler.GetRemainingTime(3000));
  // So does an earlier time.
  sampler.AddSampleAt(At(4000), 2500);
  sampler.AddSampleAt(At(9000), 2600);
  EXPECT_FALSE(sampler.GetRemainingTime(3000));
}

}  // namespace
}  // namespace updater
