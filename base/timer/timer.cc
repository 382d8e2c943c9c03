/*
 * Runs a user task on a sequenced task runner after a delay, either once or repeatedly. `Start`
 * stores the task, and `StartInternal` records the location and delay before calling `Reset`.
 * `Reset` cancels the pending task and posts a cancelable delayed task that calls back into the
 * subclass's `RunUserTask`. The subclasses differ in their `OnStop` and task checks: the one-shot
 * timer drops its task when stopped, while the repeating timer keeps its task and reschedules
 * before each run. `Stopwatch` measures elapsed default ticks.
 */
#include "base/timer/timer.h"

#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"

namespace base {

TaskTimer::TaskTimer(const TickClock* tick_clock) : tick_clock_(tick_clock) {}

// Cancelling here keeps the posted callback, which holds a raw `this`, from ever running on a
// destroyed timer.
TaskTimer::~TaskTimer() { CancelPendingTask(); }

bool TaskTimer::IsRunning() const { return delayed_task_handle_.IsValid(); }

// The new runner is used only from the next post onward, so a pending task stays on its old
// runner.
void TaskTimer::SetTaskRunner(RefPtr<SequencedTaskRunner> task_runner) {
  task_runner_ = std::move(task_runner);
}

void TaskTimer::Stop() {
  CancelPendingTask();
  // `OnStop` runs after the cancel: the one-shot timer drops its task there, and the repeating
  // timer keeps its task.
  OnStop();
}

void TaskTimer::Reset() {
  // For the one-shot timer this CHECK fails when there is no task; the repeating timer has no such
  // check.
  EnsureNonNullUserTask();
  CancelPendingTask();
  ScheduleNewTask(delay_);
}

void TaskTimer::StartInternal(const Location& posted_from, TimeDelta delay) {
  posted_from_ = posted_from;
  delay_ = delay;
  Reset();
}

void TaskTimer::ScheduleNewTask(TimeDelta delay) {
  // The callback is bound once and reused, and each post wraps a copy of it in a OnceClosure.
  if (timer_callback_.is_null()) {
    // No reference to the timer: cancelling the pending task keeps this
    // from running once the timer is gone.
    timer_callback_ =
        BindRepeating([](TaskTimer* timer) { timer->RunUserTask(); }, this);
  }
  RefPtr<SequencedTaskRunner> runner =
      task_runner_ ? task_runner_ : GetCurrentSequencedTaskRunner();
  // A negative delay is clamped to zero, so for example -5 ms posts immediately and
  // `desired_run_time` becomes `Now()`.
  if (delay.is_negative()) delay = TimeDelta();
  delayed_task_handle_ = runner->PostCancelableDelayedTask(
      SequencedTaskRunner::DelayedTaskAccess(), posted_from_,
      OnceClosure(timer_callback_), delay);
  desired_run_time_ = Now() + delay;
}

void TaskTimer::CancelPendingTask() {
  if (delayed_task_handle_.IsValid()) delayed_task_handle_.CancelTask();
}

TimeTicks TaskTimer::Now() const {
  // A null clock falls back to the default monotonic ticks.
  return tick_clock_ ? tick_clock_->NowTicks() : TimeTicksNow();
}

OneShotTaskTimer::OneShotTaskTimer(const TickClock* tick_clock)
    : TaskTimer(tick_clock) {}

// The task is dropped here, and then the base destructor cancels the pending post.
OneShotTaskTimer::~OneShotTaskTimer() { user_task_.Reset(); }

void OneShotTaskTimer::Start(const Location& posted_from, TimeDelta delay,
                             OnceClosure user_task) {
  user_task_ = std::move(user_task);
  StartInternal(posted_from, delay);
}

void OneShotTaskTimer::FireNow() { RunUserTask(); }

void OneShotTaskTimer::OnStop() { user_task_.Reset(); }

void OneShotTaskTimer::RunUserTask() {
  // The task is moved out before `Stop`, because `Stop` calls `OnStop`, which resets `user_task_`.
  OnceClosure task = std::move(user_task_);
  Stop();
  CHECK(!task.is_null()) << "a one-shot timer ran without a task";
  // The task may destroy the timer.
  std::move(task).Run();
}

void OneShotTaskTimer::EnsureNonNullUserTask() {
  CHECK(!user_task_.is_null()) << "a one-shot timer started without a task";
}

RepeatingTaskTimer::RepeatingTaskTimer(const TickClock* tick_clock)
    : TaskTimer(tick_clock) {}

RepeatingTaskTimer::~RepeatingTaskTimer() = default;

void RepeatingTaskTimer::Start(const Location& posted_from, TimeDelta delay,
                               RepeatingClosure user_task) {
  user_task_ = std::move(user_task);
  StartInternal(posted_from, delay);
}

void RepeatingTaskTimer::OnStop() {}

void RepeatingTaskTimer::RunUserTask() {
  CHECK(!user_task_.is_null()) << "a repeating timer ran without a task";
  // The task is copied, so the copy survives if the task restarts the timer with a different task.
  RepeatingClosure task = user_task_;
  // The next run is due one delay after this one starts; a task that stops
  // or restarts the timer replaces it.
  ScheduleNewTask(GetCurrentDelay());
  task.Run();
}

void RepeatingTaskTimer::EnsureNonNullUserTask() {}

void Stopwatch::Start() { start_ = TimeTicksNow(); }

TimeDelta Stopwatch::Elapsed() const { return TimeTicksNow() - start_; }

}  // namespace base
