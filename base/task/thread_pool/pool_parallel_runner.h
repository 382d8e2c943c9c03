#ifndef BASE_TASK_THREAD_POOL_POOL_PARALLEL_RUNNER_H_
#define BASE_TASK_THREAD_POOL_POOL_PARALLEL_RUNNER_H_

// PoolParallelRunner: a thread-pool runner whose tasks may run at the same
// time: every post goes into a one-task sequence of its own. Posts to a
// runner whose pool is no longer current are refused. Thread-safe; holds
// no mutable state.

#include "base/functional/callback.h"
#include "base/location.h"
#include "base/task/task_runner.h"
#include "base/task/thread_pool/pooled_task_runner_delegate.h"
#include "base/task/thread_pool/task_traits.h"
#include "base/time/time.h"

namespace base {

class PoolParallelRunner : public TaskRunner {
 public:
  PoolParallelRunner(const TaskTraits& traits,
                     PooledTaskRunnerDelegate* delegate);
  PoolParallelRunner(const PoolParallelRunner&) = delete;
  PoolParallelRunner& operator=(const PoolParallelRunner&) = delete;

  // TaskRunner:
  bool PostDelayedTask(const Location& from_here, OnceClosure task,
                       TimeDelta delay) override;

 private:
  ~PoolParallelRunner() override;

  const TaskTraits traits_;
  PooledTaskRunnerDelegate* const delegate_;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_POOL_PARALLEL_RUNNER_H_
