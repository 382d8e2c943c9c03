/*
 * Implements a task source whose queued tasks run one at a time in push order. Posters push under
 * the source lock, and a worker drives BeginRun, TakeNextTask and FinishRun; FinishRun's answer
 * decides whether the sequence is queued again. The queued_as_ready_ flag, set by MarkReady and
 * cleared when the sequence runs dry or ShouldRequeue finds nothing ready, makes only the first
 * poster after a clear see true. The posting runner gains one reference when a push finds the
 * sequence idle and loses it when a run or a clear leaves it empty. The ready times mirror the
 * front task for lock-free readers.
 */
#include "base/task/thread_pool/pool_sequence.h"

#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/single_thread_task_runner.h"

namespace base {

PoolSequence::PoolSequence(const TaskTraits& traits,
                           SequencedTaskRunner* task_runner,
                           ExecutionMode execution_mode,
                           ThreadType posting_thread_type)
    : PoolTaskSource(traits, execution_mode, posting_thread_type),
      task_runner_(task_runner) {}

PoolSequence::~PoolSequence() = default;

// Only a push that finds the queue empty and no worker attached takes the runner reference. If a
// worker is mid-run, the earlier reference is still held, because FinishRun releases only when it
// finds the queue empty. A push onto an empty queue refreshes the ready times because the new task
// is now the front.
void PoolSequence::PushTask(SourceTransaction& transaction, PoolTask task) {
  CheckTransaction(&transaction);
  CHECK(task.task);
  const bool was_empty = queue_.empty();
  const bool was_idle = was_empty && !has_worker_.load();
  queue_.push_back(std::move(task));
  if (was_empty) UpdateReadyTimes();
  // Keeps the runner alive while the sequence has work; dropped when the
  // sequence runs dry (FinishRun) or is cleared.
  if (was_idle && task_runner_) task_runner_->AddRef();
}

// The latest ready time becomes the front task's queue time, which SortKey reads (a front queued
// at internal value 100 gives 100). The earliest ready time is reset to zero, so HasReadyTaskAt
// holds for any `now` not before that zero point.
void PoolSequence::UpdateReadyTimes() {
  latest_ready_time_.store(queue_.front().queue_time.ToInternalValue(),
                           std::memory_order_relaxed);
  earliest_ready_time_.store(0, std::memory_order_relaxed);
}

void PoolSequence::ReleaseTaskRunner() {
  if (task_runner_) task_runner_->Release();
}

PoolTaskSource::Environment PoolSequence::GetEnvironment() {
  Environment environment;
  environment.token = token_;
  environment.sequence_local_storage = &sequence_local_storage_;
  // Only one runner slot is filled. In single-thread mode the stored runner is cast down to
  // SingleThreadTaskRunner.
  if (execution_mode() == ExecutionMode::kSingleThread) {
    environment.single_thread_runner =
        static_cast<SingleThreadTaskRunner*>(task_runner_);
  } else {
    environment.sequenced_runner = task_runner_;
  }
  return environment;
}

size_t PoolSequence::RemainingConcurrency() const { return 1; }

SchedulingKey PoolSequence::SortKey() const {
  return SchedulingKey{static_cast<int32_t>(effective_priority()), 0,
                       DelayedSortKey()};
}

TimeTicks PoolSequence::DelayedSortKey() const {
  return TimeTicks::FromInternalValue(
      latest_ready_time_.load(std::memory_order_relaxed));
}

bool PoolSequence::HasReadyTaskAt(TimeTicks now) const {
  return now >= TimeTicks::FromInternalValue(
                    earliest_ready_time_.load(std::memory_order_relaxed));
}

// exchange returns the old flag, so only the first caller since the flag was last cleared gets
// true.
bool PoolSequence::MarkReady() { return !queued_as_ready_.exchange(true); }

PoolTaskSource::RunStatus PoolSequence::BeginRun() {
  // One worker at a time means the sequence is saturated as soon as any run begins.
  has_worker_.store(true);
  return RunStatus::kAllowedSaturated;
}

PoolTask PoolSequence::TakeNextTaskLocked() {
  CHECK(!queue_.empty());
  PoolTask task = queue_.pop_front();
  // When the queue empties, the ready times keep the taken task's values until the next push.
  if (!queue_.empty()) UpdateReadyTimes();
  return task;
}

bool PoolSequence::FinishRunLocked() {
  // Clearing has_worker_ first means a later push onto the empty queue counts as idle and takes a
  // fresh reference. With tasks left, the flag and the reference stay. Otherwise the flag is
  // cleared so the next poster re-queues the sequence, and the reference is dropped.
  has_worker_.store(false);
  if (!queue_.empty()) return true;
  queued_as_ready_.store(false);
  ReleaseTaskRunner();
  return false;
}

bool PoolSequence::ShouldRequeueLocked(TimeTicks now) {
  const bool ready = HasReadyTaskAt(now);
  // Clearing the flag when nothing is ready lets the next poster's MarkReady return true and queue
  // the sequence again.
  if (!ready) queued_as_ready_.store(false);
  return ready;
}

std::optional<PoolTask> PoolSequence::ClearLocked() {
  // An empty queue yields nothing and leaves any held reference in place.
  if (queue_.empty()) return std::nullopt;
  // With a worker running, FinishRun finds the queue empty and drops the
  // reference itself.
  if (!has_worker_.load()) ReleaseTaskRunner();
  // The records are destroyed when the returned task runs or is destroyed,
  // outside the lock, so that destructors of bound arguments may post.
  return PoolTask(FROM_HERE,
                  BindOnce([](RingQueue<PoolTask> tasks) { tasks.Clear(); },
                           std::move(queue_)),
                  TimeTicks(), TimeTicks(), TimeDelta(),
                  DelayPolicy::kFlexibleNoSooner);
}

size_t PoolSequence::queue_capacity_for_testing() {
  SourceTransaction transaction = LockSource();
  return queue_.capacity();
}

size_t PoolSequence::queue_size_for_testing() {
  SourceTransaction transaction = LockSource();
  return queue_.size();
}

}  // namespace base
