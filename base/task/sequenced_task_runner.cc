/*
 * Gives SequencedTaskRunner its default behaviour by reducing each extra kind of post to
 * PostDelayedTask or PostNonNestableDelayedTask. Cancelable posts wrap the task around a weak
 * pointer to a delegate that the returned handle owns. Current-default handles form a per-thread
 * chain through `previous_`, with the thread-local pointer at its top.
 */
#include "base/task/sequenced_task_runner.h"

#include <memory>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/memory/weak_pointer.h"
#include "base/task/scoped_thread_pool_post_guard.h"

namespace base {
namespace {

// The innermost live handle on this thread; null when none.
constinit thread_local SequencedTaskRunner::CurrentDefaultHandle*
    g_current_sequenced_handle = nullptr;

// The delegate of handles from the default cancelable posts: the posted
// wrapper holds a weak pointer to it and runs the task only while that
// pointer is valid.
class CancelableTaskDelegate : public DelayedTaskHandle::Delegate {
 public:
  CancelableTaskDelegate() = default;
  CancelableTaskDelegate(const CancelableTaskDelegate&) = delete;
  CancelableTaskDelegate& operator=(const CancelableTaskDelegate&) = delete;
  ~CancelableTaskDelegate() override = default;

  // Valid while the wrapper still waits with a live weak pointer: once the
  // task started, was cancelled or was dropped by its runner, nothing holds
  // one any more.
  bool IsValid() const override { return factory_.HasWeakPointers(); }
  // Makes the wrapper's weak pointer null, so RunUnlessCancelled returns without running the task.
  void CancelTask() override { factory_.InvalidateWeakPointers(); }

  WeakPointer<CancelableTaskDelegate> GetWeakPointer() const {
    return factory_.GetWeakPointer();
  }
  void Invalidate() { factory_.InvalidateWeakPointers(); }

 private:
  WeakPointerFactory<CancelableTaskDelegate> factory_{this};
};

void RunUnlessCancelled(WeakPointer<CancelableTaskDelegate> delegate,
                        OnceClosure task) {
  if (!delegate) return;
  // The handle reports invalid from the moment the task starts.
  delegate->Invalidate();
  std::move(task).Run();
}

// Wraps `task` for a cancelable post and returns the handle that controls
// it.
DelayedTaskHandle MakeCancelable(OnceClosure& task) {
  // The wrapper keeps only a weak pointer; ownership of the delegate goes to the returned handle.
  auto delegate = std::make_unique<CancelableTaskDelegate>();
  // `task` is replaced in place, so the caller posts the wrapper, not the bare task.
  task = BindOnce(&RunUnlessCancelled, delegate->GetWeakPointer(),
                  std::move(task));
  return DelayedTaskHandle(std::move(delegate));
}

// Binding this function with the deleter and object makes a closure that calls `deleter(object)`
// when it runs.
void RunDeleter(void (*deleter)(const void*), const void* object) {
  deleter(object);
}

}  // namespace

DelayedTaskHandle SequencedTaskRunner::PostCancelableDelayedTask(
    DelayedTaskAccess, const Location& from_here, OnceClosure task,
    TimeDelta delay) {
  DelayedTaskHandle handle = MakeCancelable(task);
  PostDelayedTask(from_here, std::move(task), delay);
  return handle;
}

DelayedTaskHandle SequencedTaskRunner::PostCancelableDelayedTaskAt(
    DelayedTaskAccess access, const Location& from_here, OnceClosure task,
    TimeTicks delayed_run_time, DelayPolicy policy) {
  DelayedTaskHandle handle = MakeCancelable(task);
  PostDelayedTaskAt(access, from_here, std::move(task), delayed_run_time,
                    policy);
  return handle;
}

bool SequencedTaskRunner::PostDelayedTaskAt(DelayedTaskAccess,
                                            const Location& from_here,
                                            OnceClosure task,
                                            TimeTicks delayed_run_time,
                                            DelayPolicy) {
  // A null time means zero delay; otherwise the delay is measured from now, so a run time 5 ms
  // ahead gives 5 ms and a past time gives a negative delay. The policy is not used here.
  const TimeDelta delay = delayed_run_time.is_null()
                              ? TimeDelta()
                              : delayed_run_time - TimeTicksNow();
  return PostDelayedTask(from_here, std::move(task), delay);
}

bool SequencedTaskRunner::RunOrPostTask(DelayedTaskAccess,
                                        const Location& from_here,
                                        OnceClosure task) {
  // The default never runs the task on the calling thread.
  return PostTask(from_here, std::move(task));
}

bool SequencedTaskRunner::DeleteOrReleaseSoon(const Location& from_here,
                                              void (*deleter)(const void*),
                                              const void* object) {
  return PostDeleteOrReleaseTask(this, from_here, deleter, object);
}

bool SequencedTaskRunner::PostNonNestableTask(const Location& from_here,
                                              OnceClosure task) {
  return PostNonNestableDelayedTask(from_here, std::move(task), TimeDelta());
}

bool PostDeleteOrReleaseTask(SequencedTaskRunner* runner,
                             const Location& from_here,
                             void (*deleter)(const void*), const void* object) {
  ScopedThreadPoolPostGuard guard;
  // Non-nestable, so the object is never deleted or released inside a nested run loop.
  return runner->PostNonNestableDelayedTask(
      from_here, BindOnce(&RunDeleter, deleter, object), TimeDelta());
}

SequencedTaskRunner::CurrentDefaultHandle::CurrentDefaultHandle(
    RefPtr<SequencedTaskRunner> runner)
    : CurrentDefaultHandle(std::move(runner), MayAlreadyExist()) {
  // An enclosing handle whose runner is null does not count as holding one.
  CHECK(!previous_ || !previous_->runner_);
}

SequencedTaskRunner::CurrentDefaultHandle::CurrentDefaultHandle(
    RefPtr<SequencedTaskRunner> runner, MayAlreadyExist)
    : runner_(std::move(runner)),
      previous_(std::exchange(g_current_sequenced_handle, this)) {}

SequencedTaskRunner::CurrentDefaultHandle::~CurrentDefaultHandle() {
  // Handles must end innermost first; any other order is fatal.
  CHECK(g_current_sequenced_handle == this);
  g_current_sequenced_handle = previous_;
}

RefPtr<SequencedTaskRunner> GetCurrentSequencedTaskRunner() {
  // A top handle whose runner is null counts as no default, the same rule
  // HasCurrentSequencedTaskRunner applies.
  CHECK(g_current_sequenced_handle && g_current_sequenced_handle->runner_);
  return g_current_sequenced_handle->runner_;
}

bool HasCurrentSequencedTaskRunner() {
  return g_current_sequenced_handle && g_current_sequenced_handle->runner_;
}

}  // namespace base
