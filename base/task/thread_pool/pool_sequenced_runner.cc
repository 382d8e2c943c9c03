/*
 * Implements a sequenced runner backed by one PoolSequence that it creates with itself as the
 * posting runner. Each post builds a PoolTask timed from the current clock and hands it, with the
 * sequence, to the delegate. The delegate decides whether the task is accepted. Posts made while
 * the runner's delegate is not the current one are refused up front. Priority changes are also
 * routed through the delegate.
 */
#include "base/task/thread_pool/pool_sequenced_runner.h"

#include <utility>

#include "base/threading/sequence_token.h"

namespace base {

// The sequence keeps a raw pointer to this runner and takes no reference until a push finds it
// idle, so construction creates no reference cycle.
PoolSequencedRunner::PoolSequencedRunner(const TaskTraits& traits,
                                         PooledTaskRunnerDelegate* delegate)
    : delegate_(delegate),
      sequence_(MakeRefCounted<PoolSequence>(traits, this,
                                             ExecutionMode::kSequenced)) {}

PoolSequencedRunner::~PoolSequencedRunner() = default;

bool PoolSequencedRunner::Post(PoolTask task) {
  // Posts are refused when this runner's delegate is not the current delegate.
  if (!PooledTaskRunnerDelegate::MatchesCurrentDelegate(delegate_)) {
    return false;
  }
  return delegate_->PostTaskWithSequence(std::move(task), sequence_);
}

bool PoolSequencedRunner::PostDelayedTask(const Location& from_here,
                                          OnceClosure task, TimeDelta delay) {
  return Post(PoolTask(from_here, std::move(task), TimeTicksNow(), delay,
                       DefaultTaskLeeway()));
}

bool PoolSequencedRunner::PostNonNestableDelayedTask(const Location& from_here,
                                                     OnceClosure task,
                                                     TimeDelta delay) {
  // Non-nestable posts reuse the ordinary path, because pool tasks never nest.
  return PostDelayedTask(from_here, std::move(task), delay);
}

bool PoolSequencedRunner::PostDelayedTaskAt(DelayedTaskAccess,
                                            const Location& from_here,
                                            OnceClosure task,
                                            TimeTicks delayed_run_time,
                                            DelayPolicy policy) {
  return Post(PoolTask(from_here, std::move(task), TimeTicksNow(),
                       delayed_run_time, DefaultTaskLeeway(), policy));
}

bool PoolSequencedRunner::RunsTasksInCurrentSequence() const {
  // The answer is true only while the current thread carries this sequence's token.
  return sequence_->token() == SequenceToken::GetForCurrentThread();
}

void PoolSequencedRunner::UpdatePriority(TaskPriority priority) {
  delegate_->UpdatePriority(sequence_, priority);
}

}  // namespace base
