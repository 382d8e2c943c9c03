#ifndef BASE_TASK_THREAD_POOL_POOLED_TASK_RUNNER_DELEGATE_H_
#define BASE_TASK_THREAD_POOL_POOLED_TASK_RUNNER_DELEGATE_H_

// PooledTaskRunnerDelegate: the pool's side of its task runners. Runners
// hand every task with its sequence to PostTaskWithSequence(), which admits,
// delays or queues it. The most recently constructed delegate is the
// current one; runners of an earlier (destroyed or replaced) pool are stale
// and refuse posts (MatchesCurrentDelegate).

#include "base/memory/ref_ptr.h"
#include "base/task/common/pool_task.h"
#include "base/task/thread_pool/pool_sequence.h"
#include "base/task/thread_pool/pool_task_source.h"
#include "base/task/thread_pool/task_traits.h"

namespace base {

class PooledTaskRunnerDelegate {
 public:
  PooledTaskRunnerDelegate();
  PooledTaskRunnerDelegate(const PooledTaskRunnerDelegate&) = delete;
  PooledTaskRunnerDelegate& operator=(const PooledTaskRunnerDelegate&) = delete;
  virtual ~PooledTaskRunnerDelegate();

  // Whether `delegate` is the current one; logs an error when another one
  // is.
  static bool MatchesCurrentDelegate(const PooledTaskRunnerDelegate* delegate);

  // Whether a long-running task of `source` should yield its worker.
  virtual bool ShouldYield(const PoolTaskSource* source) = 0;
  // Admits `task` and queues or delays it in `sequence`; false when
  // refused.
  virtual bool PostTaskWithSequence(PoolTask task,
                                    RefPtr<PoolSequence> sequence) = 0;
  virtual bool EnqueueJobTaskSource(RefPtr<PoolTaskSource> job_source) = 0;
  virtual void RemoveJobTaskSource(RefPtr<PoolTaskSource> job_source) = 0;
  // Changes the priority of `source` and re-sorts it.
  virtual void UpdatePriority(RefPtr<PoolTaskSource> source,
                              TaskPriority priority) = 0;
  virtual void UpdateJobPriority(RefPtr<PoolTaskSource> source,
                                 TaskPriority priority);
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_POOLED_TASK_RUNNER_DELEGATE_H_
