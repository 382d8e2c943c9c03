#ifndef BASE_TIMER_TIMER_H_
#define BASE_TIMER_TIMER_H_

// Timers run a user task on their sequence after a delay: once
// (`OneShotTaskTimer`) or again and again (`RepeatingTaskTimer`). Each start
// or reset cancels the pending task and posts a new cancelable delayed task,
// so a stopped or restarted timer never runs a stale task.
//
//   OneShotTaskTimer timer;
//   timer.Start(FROM_HERE, TimeDelta::FromSeconds(5),
//               BindOnce(&Writer::Commit, weak_ptr));
//
// A timer is used on one sequence: the one whose runner it posts to (the
// runner given to SetTaskRunner, else the current default runner of the
// sequence that starts it). Destroying a running timer cancels its task. A
// task may stop, restart or destroy its own timer.

#include "base/functional/callback.h"
#include "base/location.h"
#include "base/memory/ref_ptr.h"
#include "base/task/delayed_task_handle.h"
#include "base/task/sequenced_task_runner.h"
#include "base/time/time.h"

namespace base {

class TaskTimer {
 public:
  TaskTimer(const TaskTimer&) = delete;
  TaskTimer& operator=(const TaskTimer&) = delete;
  virtual ~TaskTimer();

  // True while a task is pending.
  bool IsRunning() const;

  // The runner for the next start; null goes back to the current default.
  virtual void SetTaskRunner(RefPtr<SequencedTaskRunner> task_runner);
  // Cancels the pending task, if any.
  virtual void Stop();
  // Cancels the pending task and posts a new one with the stored delay.
  virtual void Reset();

  TimeDelta GetCurrentDelay() const { return delay_; }
  TimeTicks desired_run_time() const { return desired_run_time_; }

 protected:
  // `tick_clock` (may be null: the default clock) must outlive the timer.
  explicit TaskTimer(const TickClock* tick_clock);

  virtual void OnStop() = 0;
  virtual void RunUserTask() = 0;
  virtual void EnsureNonNullUserTask() = 0;

  void StartInternal(const Location& posted_from, TimeDelta delay);
  // Posts the timer callback after `delay`, replacing the pending task.
  void ScheduleNewTask(TimeDelta delay);
  void CancelPendingTask();

 private:
  TimeTicks Now() const;

  RefPtr<SequencedTaskRunner> task_runner_;
  Location posted_from_;
  DelayedTaskHandle delayed_task_handle_;
  RepeatingClosure timer_callback_;
  TimeDelta delay_;
  TimeTicks desired_run_time_;
  const TickClock* const tick_clock_;
};

class OneShotTaskTimer : public TaskTimer {
 public:
  explicit OneShotTaskTimer(const TickClock* tick_clock = nullptr);
  ~OneShotTaskTimer() override;

  // Replaces any earlier task and (re)starts the timer.
  void Start(const Location& posted_from, TimeDelta delay,
             OnceClosure user_task);
  // Runs the task now; the timer ends stopped.
  void FireNow();

 private:
  void OnStop() override;
  void RunUserTask() override;
  void EnsureNonNullUserTask() override;

  OnceClosure user_task_;
};

class RepeatingTaskTimer : public TaskTimer {
 public:
  explicit RepeatingTaskTimer(const TickClock* tick_clock = nullptr);
  ~RepeatingTaskTimer() override;

  // The task runs every `delay`, measured from the start of each run.
  void Start(const Location& posted_from, TimeDelta delay,
             RepeatingClosure user_task);

 private:
  // The task is kept, so that Reset restarts it.
  void OnStop() override;
  void RunUserTask() override;
  void EnsureNonNullUserTask() override;

  RepeatingClosure user_task_;
};

// Measures elapsed monotonic time from Start.
class Stopwatch {
 public:
  void Start();
  TimeDelta Elapsed() const;

 private:
  TimeTicks start_;
};

}  // namespace base

#endif  // BASE_TIMER_TIMER_H_
