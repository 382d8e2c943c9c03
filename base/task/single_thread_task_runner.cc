/*
 * Keeps a per-thread stack of CurrentDefaultHandle objects, linked through previous_, with the
 * innermost one held in a thread_local pointer. Each handle also installs a sequenced handle for
 * the same runner, and both free getters read the innermost handle's runner.
 */
#include "base/task/single_thread_task_runner.h"

#include <utility>

#include "base/check.h"

namespace base {
namespace {

constinit thread_local SingleThreadTaskRunner::CurrentDefaultHandle*
    g_current_single_thread_handle = nullptr;

}  // namespace

SingleThreadTaskRunner::CurrentDefaultHandle::CurrentDefaultHandle(
    RefPtr<SingleThreadTaskRunner> runner)
    : CurrentDefaultHandle(std::move(runner), MayAlreadyExist()) {
  // Only a non-null runner in the enclosing single-thread handle is fatal; an enclosing handle
  // that holds null passes this check.
  CHECK(!previous_ || !previous_->runner_);
}

SingleThreadTaskRunner::CurrentDefaultHandle::CurrentDefaultHandle(
    RefPtr<SingleThreadTaskRunner> runner, MayAlreadyExist)
    : runner_(std::move(runner)),
      previous_(std::exchange(g_current_single_thread_handle, this)),
      sequenced_handle_(
          runner_,
          SequencedTaskRunner::CurrentDefaultHandle::MayAlreadyExist()) {}

SingleThreadTaskRunner::CurrentDefaultHandle::~CurrentDefaultHandle() {
  // Handles must be destroyed on their own thread in reverse order of creation, or this check
  // fails.
  CHECK(g_current_single_thread_handle == this);
  g_current_single_thread_handle = previous_;
}

bool SingleThreadTaskRunner::BelongsToCurrentThread() const {
  return RunsTasksInCurrentSequence();
}

RefPtr<SingleThreadTaskRunner> GetCurrentSingleThreadTaskRunner() {
  CHECK(g_current_single_thread_handle &&
        g_current_single_thread_handle->runner_);
  return g_current_single_thread_handle->runner_;
}

bool HasCurrentSingleThreadTaskRunner() {
  return g_current_single_thread_handle &&
         g_current_single_thread_handle->runner_;
}

}  // namespace base
