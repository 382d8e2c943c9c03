/*
 * Holds delayed pool tasks in a binary min-heap under queue_lock_ until they ripen, then hands
 * each one to the callback it was added with. Until Start supplies a service runner, tasks only
 * accumulate. After that, a change of the heap's top posts schedule_closure_ to the service
 * sequence, which rearms one cancelable delayed task at the top's run time. ProcessRipeTasks pops
 * every ripe task, rearms the timer and runs the callbacks outside the lock.
 */
#include "base/task/thread_pool/delayed_task_manager.h"

#include <utility>

#include "base/check.h"
#include "base/features.h"
#include "base/functional/bind.h"
#include "base/metrics/field_trial_params.h"

namespace base::internal {

// Both closures bind a raw `this`, so the manager must outlive every task they are posted in.
DelayedTaskManager::DelayedTaskManager(const TickClock* tick_clock)
    : process_ripe_tasks_closure_(
          BindRepeating(&DelayedTaskManager::ProcessRipeTasks, this)),
      schedule_closure_(BindRepeating(
          &DelayedTaskManager::ScheduleProcessRipeTasksOnServiceThread, this)),
      tick_clock_(tick_clock) {}

DelayedTaskManager::~DelayedTaskManager() { timer_handle_.CancelTask(); }

// static
bool DelayedTaskManager::Above(const DelayedTask& a, const DelayedTask& b) {
  // Ordering uses LatestRunTime, with sequence_num breaking ties, so two tasks due at the same
  // time with numbers 4 and 2 pop as 2, then 4.
  const TimeTicks a_time = a.task.LatestRunTime();
  const TimeTicks b_time = b.task.LatestRunTime();
  if (a_time != b_time) return a_time < b_time;
  return a.task.sequence_num < b.task.sequence_num;
}

// Sift-up: pushing 5 onto [10, 20, 30] places it at index 3, swaps it with index 1 (20), then with
// index 0, giving [5, 10, 30, 20].
void DelayedTaskManager::HeapPush(DelayedTask task) {
  heap_.push_back(std::move(task));
  size_t index = heap_.size() - 1;
  while (index > 0) {
    const size_t parent = (index - 1) / 2;
    if (!Above(heap_[index], heap_[parent])) break;
    std::swap(heap_[index], heap_[parent]);
    index = parent;
  }
}

DelayedTaskManager::DelayedTask DelayedTaskManager::HeapPopTop() {
  CHECK(!heap_.empty());
  DelayedTask top = std::move(heap_.front());
  // Refill the root along the smaller children down to a leaf, then put the
  // last entry into that leaf and let it rise to its place.
  const size_t last = heap_.size() - 1;
  size_t hole = 0;
  while (true) {
    size_t child = 2 * hole + 1;
    // Children at or past `last` are ignored, so the hole never descends into the entry about to
    // be moved.
    if (child >= last) break;
    if (child + 1 < last && Above(heap_[child + 1], heap_[child])) ++child;
    heap_[hole] = std::move(heap_[child]);
    hole = child;
  }
  // The two are equal only for a one-entry heap (hole 0, last 0); pop_back then removes the
  // moved-from root.
  if (hole != last) {
    heap_[hole] = std::move(heap_[last]);
    while (hole > 0) {
      const size_t parent = (hole - 1) / 2;
      if (!Above(heap_[hole], heap_[parent])) break;
      std::swap(heap_[hole], heap_[parent]);
      hole = parent;
    }
  }
  heap_.pop_back();
  return top;
}

void DelayedTaskManager::Start(
    RefPtr<SequencedTaskRunner> service_task_runner) {
  CHECK(service_task_runner);
  TimeTicks top_time;
  bool has_top = false;
  {
    AutoLock lock(queue_lock_);
    service_task_runner_ = service_task_runner;
    // The cap is read once, under the lock, at Start; AddDelayedTask calls made earlier compare
    // against the field's previous value.
    max_precise_delay_ = TimeFeatureParam{&kAddTaskLeeway, "max_precise_delay",
                                          kDefaultMaxPreciseDelay}
                             .Get();
    if (!heap_.empty()) {
      has_top = true;
      top_time = heap_.front().task.delayed_run_time;
    }
  }
  // Tasks queued before Start get their first scheduling here; a top at TimeTicks::Max needs no
  // timer.
  if (has_top && !top_time.is_max()) {
    service_task_runner->PostTask(FROM_HERE, schedule_closure_);
  }
}

void DelayedTaskManager::AddDelayedTask(PoolTask task,
                                        PostTaskNowCallback post_task_now) {
  CHECK(task.task);
  RefPtr<SequencedTaskRunner> runner;
  TimeTicks new_top_time;
  {
    AutoLock lock(queue_lock_);
    // A precise delay that reaches the cap is downgraded: with a 1 s cap, a task queued at t=0 for
    // t=1 s becomes kFlexibleNoSooner, while one for t=999 ms stays precise.
    if (task.delay_policy == DelayPolicy::kPrecise &&
        task.delayed_run_time - task.queue_time >= max_precise_delay_) {
      task.delay_policy = DelayPolicy::kFlexibleNoSooner;
    }
    TimeTicks old_top_time = TimeTicks::Max();
    DelayPolicy old_top_policy = DelayPolicy::kFlexibleNoSooner;
    if (!heap_.empty()) {
      old_top_time = heap_.front().task.delayed_run_time;
      old_top_policy = heap_.front().task.delay_policy;
    }
    HeapPush(DelayedTask{std::move(task), std::move(post_task_now)});
    if (!service_task_runner_) return;
    const PoolTask& top = heap_.front().task;
    // Rescheduling is needed only when the top's time or policy changed; a task that lands behind
    // the current top leaves the armed timer alone.
    if (top.delayed_run_time == old_top_time &&
        top.delay_policy == old_top_policy) {
      return;
    }
    new_top_time = top.delayed_run_time;
    runner = service_task_runner_;
  }
  // A refusal (the service thread has stopped) leaves the task queued.
  if (!new_top_time.is_max()) runner->PostTask(FROM_HERE, schedule_closure_);
}

void DelayedTaskManager::ScheduleProcessRipeTasksOnServiceThread() {
  TimeTicks run_time;
  DelayPolicy policy;
  RefPtr<SequencedTaskRunner> runner;
  {
    AutoLock lock(queue_lock_);
    if (heap_.empty() || !service_task_runner_) return;
    run_time = heap_.front().task.delayed_run_time;
    policy = heap_.front().task.delay_policy;
    runner = service_task_runner_;
  }
  if (run_time.is_max()) return;
  // Cancelling before rearming keeps the earlier timer from also firing.
  timer_handle_.CancelTask();
  timer_handle_ = runner->PostCancelableDelayedTaskAt(
      SequencedTaskRunner::DelayedTaskAccess(), FROM_HERE,
      process_ripe_tasks_closure_, run_time, policy);
}

void DelayedTaskManager::ProcessRipeTasks() {
  std::vector<DelayedTask> ripe_tasks;
  TimeTicks next_time = TimeTicks::Max();
  RefPtr<SequencedTaskRunner> runner;
  {
    AutoLock lock(queue_lock_);
    if (!service_task_runner_) return;
    const TimeTicks now = tick_clock_->NowTicks();
    // The loop pops by EarliestRunTime, not by the LatestRunTime the heap is ordered by.
    while (!heap_.empty()) {
      const PoolTask& top = heap_.front().task;
      // A cancelled task is released now rather than at its run time.
      const bool ripe = top.EarliestRunTime() <= now || !top.task.MaybeValid();
      if (!ripe) break;
      ripe_tasks.push_back(HeapPopTop());
    }
    if (!heap_.empty()) next_time = heap_.front().task.delayed_run_time;
    runner = service_task_runner_;
  }
  if (!next_time.is_max()) {
    // On the service sequence the timer is rearmed directly; from anywhere else the rearm is
    // posted to that sequence.
    if (runner->RunsTasksInCurrentSequence()) {
      ScheduleProcessRipeTasksOnServiceThread();
    } else {
      runner->PostTask(FROM_HERE, schedule_closure_);
    }
  }
  // Callbacks run after the lock is released, each taking ownership of its task.
  for (DelayedTask& ripe : ripe_tasks) {
    std::move(ripe.post_task_now).Run(std::move(ripe.task));
  }
}

void DelayedTaskManager::Shutdown() {
  RefPtr<SequencedTaskRunner> runner;
  {
    AutoLock lock(queue_lock_);
    runner = service_task_runner_;
  }
  if (!runner) return;
  // The handle belongs to the service thread.
  runner->PostTask(FROM_HERE, BindOnce(
                                  [](DelayedTaskManager* manager) {
                                    manager->timer_handle_.CancelTask();
                                  },
                                  this));
}

size_t DelayedTaskManager::size_for_testing() {
  AutoLock lock(queue_lock_);
  return heap_.size();
}

TimeDelta DelayedTaskManager::max_precise_delay_for_testing() {
  AutoLock lock(queue_lock_);
  return max_precise_delay_;
}

}  // namespace base::internal
