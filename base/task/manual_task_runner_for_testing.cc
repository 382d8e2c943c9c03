/*
 * Keeps posted tasks in a lock-guarded queue and runs them only when the test calls
 * RunPendingTasks, which drains the queue, including tasks posted while draining. A thread-local
 * pointer marks the runner that is draining, and RunsTasksInCurrentSequence answers from it.
 */
#include "base/task/manual_task_runner_for_testing.h"

#include <utility>

namespace base {
namespace {

constinit thread_local const ManualTaskRunner* g_running = nullptr;

}  // namespace

ManualTaskRunner::~ManualTaskRunner() = default;

bool ManualTaskRunner::PostDelayedTask(const Location&, OnceClosure task,
                                       TimeDelta delay) {
  return Post(std::move(task), delay, true);
}

bool ManualTaskRunner::PostNonNestableDelayedTask(const Location&,
                                                  OnceClosure task,
                                                  TimeDelta delay) {
  return Post(std::move(task), delay, false);
}

bool ManualTaskRunner::RunsTasksInCurrentSequence() const {
  return g_running == this;
}

bool ManualTaskRunner::Post(OnceClosure task, TimeDelta delay, bool nestable) {
  AutoLock hold(lock_);
  if (!accepting_) return false;  // `task` dies on return.
  tasks_.push_back(Posted{std::move(task), delay, nestable});
  return true;
}

int ManualTaskRunner::RunPendingTasks() {
  // The previous value is restored at the end, so a task that drains another runner, or this one
  // again, leaves the outer marker intact.
  const ManualTaskRunner* previous = std::exchange(g_running, this);
  int ran = 0;
  for (;;) {
    Posted next;
    {
      AutoLock hold(lock_);
      if (tasks_.empty()) break;
      next = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // The lock is released before the task runs, because a task that posts back here takes lock_
    // again.
    std::move(next.task).Run();
    ++ran;
  }
  g_running = previous;
  return ran;
}

void ManualTaskRunner::DropPendingTasks() {
  std::deque<Posted> dropped;
  {
    AutoLock hold(lock_);
    // Swapping empties the queue under the lock; the dropped closures are destroyed after it is
    // released, when `dropped` goes out of scope.
    dropped.swap(tasks_);
  }
}

void ManualTaskRunner::StopAccepting() {
  AutoLock hold(lock_);
  accepting_ = false;
}

size_t ManualTaskRunner::pending() const {
  AutoLock hold(lock_);
  return tasks_.size();
}

bool ManualTaskRunner::front_is_nestable() const {
  AutoLock hold(lock_);
  return !tasks_.empty() && tasks_.front().nestable;
}

}  // namespace base
