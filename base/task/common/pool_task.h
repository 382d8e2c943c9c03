#ifndef BASE_TASK_COMMON_POOL_TASK_H_
#define BASE_TASK_COMMON_POOL_TASK_H_

// PoolTask: one posted closure with the facts about its post (site, times,
// delay policy, the chain of post sites that led to it and the IPC message
// being handled at the time). Records are moved, never copied; moving one
// moves its closure. The thread pool and the sequence manager share this
// record (the sequence manager's task extends it).
//
// Time arithmetic saturates at the infinite tick values; combining an
// infinite leeway with an infinite run-at time of the other sign is a
// broken invariant and stops the process.

#include <array>
#include <cstdint>

#include "base/functional/callback.h"
#include "base/location.h"
#include "base/task/delay_policy.h"
#include "base/time/time.h"

namespace base {

struct PoolTask {
  // How many ancestor post sites a task remembers.
  static constexpr size_t kBacktraceLength = 4;

  PoolTask();
  // A post with a relative delay: a zero delay leaves the task undelayed,
  // otherwise it runs at `queue_time` + `delay`.
  PoolTask(const Location& posted_from, OnceClosure task, TimeTicks queue_time,
           TimeDelta delay, TimeDelta leeway = TimeDelta(),
           DelayPolicy delay_policy = DelayPolicy::kFlexibleNoSooner);
  // A post at an absolute time (null: not delayed).
  PoolTask(const Location& posted_from, OnceClosure task, TimeTicks queue_time,
           TimeTicks delayed_run_time, TimeDelta leeway,
           DelayPolicy delay_policy);
  PoolTask(PoolTask&& other) noexcept;
  PoolTask& operator=(PoolTask&& other) noexcept;
  PoolTask(const PoolTask&) = delete;
  PoolTask& operator=(const PoolTask&) = delete;
  ~PoolTask();

  bool is_delayed() const { return !delayed_run_time.is_null(); }

  // The latest moment the task may run: run-at time + leeway for a
  // flexible-no-sooner task, else the run-at time.
  TimeTicks LatestRunTime() const;
  // The earliest moment the task may run: run-at time - leeway for a
  // flexible-prefer-early task, else the run-at time.
  TimeTicks EarliestRunTime() const;
  // When the task wants to run: its run-at time, or its queue time when it
  // is not delayed.
  TimeTicks DesiredRunTime() const;

  Location posted_from;
  TimeTicks queue_time;
  // Null for a task that is not delayed.
  TimeTicks delayed_run_time;
  TimeDelta leeway;
  DelayPolicy delay_policy = DelayPolicy::kFlexibleNoSooner;
  // Post sites of the posting task and its ancestors, newest first.
  std::array<const void*, kBacktraceLength> task_backtrace = {};
  // Hash and interface name of the IPC message handled when posted.
  uint32_t ipc_hash = 0;
  const char* ipc_interface_name = nullptr;
  // Posting order given by the queue that accepted the task.
  int32_t sequence_num = 0;
  // The chain of ancestors was longer than `task_backtrace`.
  bool task_backtrace_overflow = false;
  OnceClosure task;
};

// `time` + `delta`, saturating; opposite infinities are a broken invariant.
TimeTicks AddLeeway(TimeTicks time, TimeDelta delta);

}  // namespace base

#endif  // BASE_TASK_COMMON_POOL_TASK_H_
