/*
 * Defines the out-of-line parts of the task records. WakeUp widens its time by the leeway
 * according to its delay policy, and PostedTask tells immediate work from delayed work. Task is
 * built by moving a PostedTask's fields into the pool-task fields. Task also supplies its ordering
 * key and the two cancellation checks made before a task runs.
 */
#include "base/task/sequence_manager/tasks.h"

#include <utility>

namespace base::sequence_manager {

// Only the prefer-early policy moves the earliest time back by the leeway; every other policy
// keeps `time`.
TimeTicks WakeUp::earliest_time() const {
  if (delay_policy == DelayPolicy::kFlexiblePreferEarly) {
    return AddLeeway(time, -leeway);
  }
  return time;
}

// Only the no-sooner policy moves the latest time forward; each WakeUp widens at most one side.
TimeTicks WakeUp::latest_time() const {
  if (delay_policy == DelayPolicy::kFlexibleNoSooner) {
    return AddLeeway(time, leeway);
  }
  return time;
}

PostedTask::PostedTask(RefPtr<SequencedTaskRunner> task_runner,
                       OnceClosure callback, const Location& location,
                       TimeDelta delay, bool nestable, TaskType task_type,
                       WeakPointer<internal::DelayedTaskCanceller> canceller)
    : callback(std::move(callback)),
      location(location),
      nestable(nestable),
      task_type(task_type),
      delay_or_delayed_run_time(delay),
      task_runner(std::move(task_runner)),
      canceller(std::move(canceller)) {}

PostedTask::PostedTask(RefPtr<SequencedTaskRunner> task_runner,
                       OnceClosure callback, const Location& location,
                       TimeTicks delayed_run_time, DelayPolicy delay_policy,
                       bool nestable, TaskType task_type,
                       WeakPointer<internal::DelayedTaskCanceller> canceller)
    : callback(std::move(callback)),
      location(location),
      nestable(nestable),
      task_type(task_type),
      delay_or_delayed_run_time(delayed_run_time),
      delay_policy(delay_policy),
      task_runner(std::move(task_runner)),
      canceller(std::move(canceller)) {}

PostedTask::PostedTask(PostedTask&&) noexcept = default;

PostedTask::~PostedTask() = default;

// A negative delay is non-zero, so it counts as delayed here.
bool PostedTask::is_delayed() const {
  if (const TimeDelta* delay =
          std::get_if<TimeDelta>(&delay_or_delayed_run_time)) {
    return !delay->is_zero();
  }
  return !std::get<TimeTicks>(delay_or_delayed_run_time).is_null();
}

Task::Task(PostedTask posted_task, EnqueueOrder sequence_order,
           EnqueueOrder enqueue_order, TimeTicks queue_time, TimeDelta leeway)
    : nestable(posted_task.nestable),
      task_type(posted_task.task_type),
      task_runner(std::move(posted_task.task_runner)),
      canceller(std::move(posted_task.canceller)),
      enqueue_order_(enqueue_order) {
  posted_from = posted_task.location;
  this->queue_time = queue_time;
  this->leeway = leeway;
  delay_policy = posted_task.delay_policy;
  // The narrowing cast wraps large orders; TaskOrder compares sequence numbers by their wrapping
  // difference, so posting order still holds.
  sequence_num = static_cast<int32_t>(sequence_order);
  task = std::move(posted_task.callback);
}

// The enqueue order stays unset (kNoEnqueueOrder) until the task is given one with
// `set_enqueue_order`.
Task::Task(PostedTask posted_task, TimeTicks delayed_run_time,
           EnqueueOrder sequence_order, TimeTicks queue_time, TimeDelta leeway)
    : Task(std::move(posted_task), sequence_order, internal::kNoEnqueueOrder,
           queue_time, leeway) {
  this->delayed_run_time = delayed_run_time;
}

Task::Task(Task&& other) noexcept = default;

Task& Task::operator=(Task&& other) noexcept = default;

Task::~Task() = default;

// An immediate task uses a null run time, so between tasks with equal enqueue orders it sorts
// before any delayed one.
internal::TaskOrder Task::task_order() const {
  return internal::TaskOrder(enqueue_order_,
                             is_delayed() ? LatestRunTime() : TimeTicks(),
                             sequence_num);
}

bool Task::IsCanceled() const {
  // An invalidated canceller means the handle was cancelled, whatever the callback says.
  if (canceller.WasInvalidated()) return true;
  return task.IsCancelled();
}

bool Task::WillRunTask() {
  if (canceller.WasInvalidated()) return false;
  // Invalidating the delegate cuts the handle off from this task once it is chosen to run.
  if (internal::DelayedTaskCanceller* delegate = canceller.Get()) {
    delegate->Invalidate();
  }
  return true;
}

}  // namespace base::sequence_manager
