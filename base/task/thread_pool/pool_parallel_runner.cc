/*
 * Gives each posted task a fresh parallel PoolSequence with no task runner, so no two posts share
 * a sequence and the pool may run them at the same time.
 */
#include "base/task/thread_pool/pool_parallel_runner.h"

#include <utility>

#include "base/memory/ref_ptr.h"
#include "base/task/thread_pool/pool_sequence.h"

namespace base {

PoolParallelRunner::PoolParallelRunner(const TaskTraits& traits,
                                       PooledTaskRunnerDelegate* delegate)
    : traits_(traits), delegate_(delegate) {}

PoolParallelRunner::~PoolParallelRunner() = default;

bool PoolParallelRunner::PostDelayedTask(const Location& from_here,
                                         OnceClosure task, TimeDelta delay) {
  // A runner whose delegate is no longer the current one refuses the post, and `task` goes away
  // unrun.
  if (!PooledTaskRunnerDelegate::MatchesCurrentDelegate(delegate_)) {
    return false;
  }
  RefPtr<PoolSequence> sequence =
      MakeRefCounted<PoolSequence>(traits_, nullptr, ExecutionMode::kParallel);
  // The task is stamped with the current time as its queue time plus `delay`; no leeway is passed,
  // so it carries none.
  return delegate_->PostTaskWithSequence(
      PoolTask(from_here, std::move(task), TimeTicksNow(), delay),
      std::move(sequence));
}

}  // namespace base
