/*
 * Keeps one process-wide pointer to the most recently constructed delegate, so that task runners
 * can check before posting whether the delegate they hold is still the current one. The
 * constructor publishes the instance and the destructor resets the pointer to null.
 * UpdateJobPriority just forwards to UpdatePriority.
 */
#include "base/task/thread_pool/pooled_task_runner_delegate.h"

#include <atomic>
#include <utility>

#include "base/debug/stack_trace.h"
#include "base/logging.h"

namespace base {

namespace {

constinit std::atomic<PooledTaskRunnerDelegate*> g_current_delegate{nullptr};

}  // namespace

PooledTaskRunnerDelegate::PooledTaskRunnerDelegate() {
  g_current_delegate.store(this);
}

PooledTaskRunnerDelegate::~PooledTaskRunnerDelegate() {
  g_current_delegate.store(nullptr);
}

// static
bool PooledTaskRunnerDelegate::MatchesCurrentDelegate(
    const PooledTaskRunnerDelegate* delegate) {
  const PooledTaskRunnerDelegate* current = g_current_delegate.load();
  // With no current delegate nothing is logged, yet the answer is still false unless `delegate` is
  // itself null. A mismatch logs the caller's stack, which helps find the poster.
  if (current && current != delegate) {
    LOG(ERROR) << "Stale pooled_task_runner_delegate_ - task not posted. This "
                  "is\nalmost certainly caused by a previous test leaving a "
                  "stale task\nrunner in a global object, and a subsequent "
                  "test triggering the\n global object to post a task to the "
                  "stale task runner.\n"
               << debug::StackTrace::Capture().ToText();
  }
  return current == delegate;
}

void PooledTaskRunnerDelegate::UpdateJobPriority(RefPtr<PoolTaskSource> source,
                                                 TaskPriority priority) {
  UpdatePriority(std::move(source), priority);
}

}  // namespace base
