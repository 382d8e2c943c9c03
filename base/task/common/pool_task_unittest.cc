/*
 * Checks the run-time windows for each delay policy, the relative-delay constructor and the
 * infinite cases, using raw tick values in microseconds.
 */
#include "base/task/common/pool_task.h"

#include "base/functional/bind.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TimeTicks Ticks(int64_t us) { return TimeTicks::FromInternalValue(us); }
TimeDelta Us(int64_t us) { return TimeDelta::FromMicroseconds(us); }

TEST(PoolTaskTest, RunTimesFollowTheDelayPolicy) {
  struct Case {
    DelayPolicy policy;
    int64_t earliest;
    int64_t latest;
  };
  const Case kCases[] = {
      {DelayPolicy::kFlexibleNoSooner, 1000, 1250},
      {DelayPolicy::kFlexiblePreferEarly, 750, 1000},
      {DelayPolicy::kPrecise, 1000, 1000},
  };
  for (const Case& c : kCases) {
    // Queue time 400 enters no window; only the run-at time 1000 and the leeway 250 do, so every
    // case expects the desired time 1000.
    PoolTask task(FROM_HERE, BindOnce([] {}), Ticks(400), Ticks(1000), Us(250),
                  c.policy);
    EXPECT_EQ(task.EarliestRunTime(), Ticks(c.earliest));
    EXPECT_EQ(task.LatestRunTime(), Ticks(c.latest));
    EXPECT_EQ(task.DesiredRunTime(), Ticks(1000));
  }
}

TEST(PoolTaskTest, RelativeDelayAndSaturation) {
  PoolTask immediate(FROM_HERE, BindOnce([] {}), Ticks(500), TimeDelta());
  EXPECT_FALSE(immediate.is_delayed());
  EXPECT_EQ(immediate.DesiredRunTime(), Ticks(500));

  PoolTask delayed(FROM_HERE, BindOnce([] {}), Ticks(500), Us(20));
  EXPECT_EQ(delayed.delayed_run_time, Ticks(520));

  // Max plus Max has the same sign on both sides, so AddLeeway allows it and the run-at and latest
  // times both stay at the maximum.
  PoolTask forever(FROM_HERE, BindOnce([] {}), Ticks(500), TimeDelta::Max(),
                   TimeDelta::Max());
  EXPECT_TRUE(forever.delayed_run_time.is_max());
  EXPECT_TRUE(forever.LatestRunTime().is_max());
}

TEST(PoolTaskDeathTest, OppositeInfinitiesStop) {
  PoolTask task(FROM_HERE, BindOnce([] {}), Ticks(1), TimeTicks::Max(),
                TimeDelta::Max(), DelayPolicy::kFlexiblePreferEarly);
  // Prefer-early negates the infinite leeway, so it meets the infinite run-at time with the
  // opposite sign and the CHECK fires.
  EXPECT_DEATH(task.EarliestRunTime(), "");
}

}  // namespace
}  // namespace base
