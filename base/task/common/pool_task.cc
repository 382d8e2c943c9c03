/*
 * Builds task records and derives their run-time windows from the run-at time, the leeway and the
 * delay policy, sending every sum through AddLeeway.
 */
#include "base/task/common/pool_task.h"

#include <utility>

#include "base/check.h"

namespace base {

TimeTicks AddLeeway(TimeTicks time, TimeDelta delta) {
  // Only two infinite operands are checked, and they must point the same way: Max plus Max passes.
  if (time.is_inf() && delta.is_inf()) {
    CHECK(time.is_max() == delta.is_max());
  }
  return time + delta;
}

PoolTask::PoolTask() = default;

// A zero delay leaves delayed_run_time null, so is_delayed() is false. Queue time 500 with delay
// 20 runs at 520.
PoolTask::PoolTask(const Location& posted_from, OnceClosure task,
                   TimeTicks queue_time, TimeDelta delay, TimeDelta leeway,
                   DelayPolicy delay_policy)
    : posted_from(posted_from),
      queue_time(queue_time),
      delayed_run_time(delay.is_zero() ? TimeTicks()
                                       : AddLeeway(queue_time, delay)),
      leeway(leeway),
      delay_policy(delay_policy),
      task(std::move(task)) {}

PoolTask::PoolTask(const Location& posted_from, OnceClosure task,
                   TimeTicks queue_time, TimeTicks delayed_run_time,
                   TimeDelta leeway, DelayPolicy delay_policy)
    : posted_from(posted_from),
      queue_time(queue_time),
      delayed_run_time(delayed_run_time),
      leeway(leeway),
      delay_policy(delay_policy),
      task(std::move(task)) {}

PoolTask::PoolTask(PoolTask&& other) noexcept = default;
PoolTask& PoolTask::operator=(PoolTask&& other) noexcept = default;
PoolTask::~PoolTask() = default;

TimeTicks PoolTask::LatestRunTime() const {
  // Run-at 1000 with leeway 250 gives 1250 for this policy, or 1000 for the others.
  if (delay_policy == DelayPolicy::kFlexibleNoSooner) {
    return AddLeeway(delayed_run_time, leeway);
  }
  return delayed_run_time;
}

TimeTicks PoolTask::EarliestRunTime() const {
  // Negates the leeway: run-at 1000 with leeway 250 gives 750.
  if (delay_policy == DelayPolicy::kFlexiblePreferEarly) {
    return AddLeeway(delayed_run_time, -leeway);
  }
  return delayed_run_time;
}

TimeTicks PoolTask::DesiredRunTime() const {
  return is_delayed() ? delayed_run_time : queue_time;
}

}  // namespace base
