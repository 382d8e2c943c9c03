#ifndef BASE_TASK_MANUAL_TASK_RUNNER_FOR_TESTING_H_
#define BASE_TASK_MANUAL_TASK_RUNNER_FOR_TESTING_H_

// ManualTaskRunner: a single-thread runner for tests that keeps posted tasks
// until the test runs them (RunPendingTasks) or drops them unrun
// (DropPendingTasks). It counts as the current sequence only while it runs
// its tasks. Refuses posts after StopAccepting(). Delays are recorded but
// not waited for. Thread-safe posting.

#include <deque>

#include "base/synchronization/lock.h"
#include "base/task/single_thread_task_runner.h"

namespace base {

class ManualTaskRunner : public SingleThreadTaskRunner {
 public:
  struct Posted {
    OnceClosure task;
    TimeDelta delay;
    bool nestable = true;
  };

  ManualTaskRunner() = default;

  bool PostDelayedTask(const Location& from_here, OnceClosure task,
                       TimeDelta delay) override;
  bool PostNonNestableDelayedTask(const Location& from_here, OnceClosure task,
                                  TimeDelta delay) override;
  bool RunsTasksInCurrentSequence() const override;

  // Runs tasks until none is left (including those they post); returns how
  // many ran.
  int RunPendingTasks();
  void DropPendingTasks();
  void StopAccepting();
  size_t pending() const;
  // Whether the oldest pending task was posted as nestable.
  bool front_is_nestable() const;

 private:
  ~ManualTaskRunner() override;
  bool Post(OnceClosure task, TimeDelta delay, bool nestable);

  mutable Lock lock_;
  std::deque<Posted> tasks_;
  bool accepting_ = true;
};

}  // namespace base

#endif  // BASE_TASK_MANUAL_TASK_RUNNER_FOR_TESTING_H_
