#ifndef BASE_TASK_THREAD_POOL_POOL_SEQUENCED_RUNNER_H_
#define BASE_TASK_THREAD_POOL_POOL_SEQUENCED_RUNNER_H_

// PoolSequencedRunner: a thread-pool runner whose tasks run one at a time
// in posting order: all its posts go into its one PoolSequence. While that
// sequence has work it keeps the runner alive, so a runner dropped by its
// users lives until its queued tasks have run or been cleared. Posts to a
// runner whose pool is no longer current are refused. Thread-safe.

#include "base/functional/callback.h"
#include "base/location.h"
#include "base/memory/ref_ptr.h"
#include "base/task/delay_policy.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/thread_pool/pool_sequence.h"
#include "base/task/thread_pool/pooled_task_runner_delegate.h"
#include "base/task/thread_pool/task_traits.h"
#include "base/time/time.h"

namespace base {

class PoolSequencedRunner : public SequencedTaskRunner {
 public:
  PoolSequencedRunner(const TaskTraits& traits,
                      PooledTaskRunnerDelegate* delegate);
  PoolSequencedRunner(const PoolSequencedRunner&) = delete;
  PoolSequencedRunner& operator=(const PoolSequencedRunner&) = delete;

  // TaskRunner:
  bool PostDelayedTask(const Location& from_here, OnceClosure task,
                       TimeDelta delay) override;
  // SequencedTaskRunner: pool tasks never nest.
  bool PostNonNestableDelayedTask(const Location& from_here, OnceClosure task,
                                  TimeDelta delay) override;
  bool PostDelayedTaskAt(DelayedTaskAccess, const Location& from_here,
                         OnceClosure task, TimeTicks delayed_run_time,
                         DelayPolicy policy) override;
  bool RunsTasksInCurrentSequence() const override;

  // Asks the pool to change the priority of this runner's sequence.
  void UpdatePriority(TaskPriority priority);

  PoolSequence* sequence_for_testing() const { return sequence_.get(); }

 private:
  ~PoolSequencedRunner() override;

  bool Post(PoolTask task);

  PooledTaskRunnerDelegate* const delegate_;
  const RefPtr<PoolSequence> sequence_;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_POOL_SEQUENCED_RUNNER_H_
