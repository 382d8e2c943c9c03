#ifndef BASE_TASK_TASK_RUNNER_H_
#define BASE_TASK_TASK_RUNNER_H_

// TaskRunner: where work is posted. Every piece of work in the program is a
// once-closure posted with the Location of the call site; a runner accepts
// it (true) or refuses it (false, and the closure is destroyed at once, for
// instance because the runner's queue was shut down).
//
// Runners are shared through RefPtr; the count is atomic, so references may
// be taken and dropped on any thread, and the last one destroys the runner
// on whatever thread drops it. Posting is allowed from any thread.
//
// The road of one posted task starts here: PostTask -> PostDelayedTask of
// the concrete runner (for a thread's default runner that is
// sequence_manager::internal::TaskQueueImpl::TaskRunner, in
// base/task/sequence_manager/task_queue_impl.cc).

#include <memory>
#include <utility>

#include "base/atomic_ref_count.h"
#include "base/functional/bind.h"
#include "base/functional/callback.h"
#include "base/location.h"
#include "base/time/time.h"

namespace base {

class TaskRunner {
 public:
  // Accepts `task` to run after at least `delay`; false when refused.
  virtual bool PostDelayedTask(const Location& from_here, OnceClosure task,
                               TimeDelta delay) = 0;

  // PostDelayedTask with no delay.
  bool PostTask(const Location& from_here, OnceClosure task);

  // Runs `task` on this runner and then `reply` on the sequence that calls
  // this (its current default sequenced runner). The reply, run or not, is
  // destroyed on the calling sequence. Calling this from a thread without a
  // current default sequenced runner is a fatal error when the post is
  // accepted; a refused post just returns false.
  bool PostTaskAndReply(const Location& from_here, OnceClosure task,
                        OnceClosure reply);

  void AddRef() const;
  void Release() const;

 protected:
  TaskRunner();
  virtual ~TaskRunner();
  // Called when the last reference goes; destroys the runner.
  virtual void OnDestruct() const;

 private:
  // On a cache line of its own: every post and every finished task of a
  // queue's runner changes it, while posting threads read the runner's
  // other fields.
  alignas(64) mutable AtomicRefCount ref_count_;
  char padding_[64 - sizeof(AtomicRefCount)];
};

namespace internal {

template <typename T>
void RunAndStoreResult(OnceCallback<T()> task, std::unique_ptr<T>* result) {
  *result = std::make_unique<T>(std::move(task).Run());
}

}  // namespace internal

// Runs `task` on `runner` and passes its result to `reply`, which runs on
// the calling sequence. The result waits in a heap slot that the reply
// owns.
template <typename T, typename U>
bool PostTaskAndReplyWithResult(TaskRunner* runner, const Location& from_here,
                                OnceCallback<T()> task,
                                OnceCallback<void(U)> reply) {
  auto result = std::make_unique<std::unique_ptr<T>>();
  std::unique_ptr<T>* slot = result.get();
  return runner->PostTaskAndReply(
      from_here,
      BindOnce(&internal::RunAndStoreResult<T>, std::move(task), slot),
      BindOnce(
          [](OnceCallback<void(U)> reply,
             std::unique_ptr<std::unique_ptr<T>> result) {
            std::move(reply).Run(std::move(**result));
          },
          std::move(reply), std::move(result)));
}

}  // namespace base

#endif  // BASE_TASK_TASK_RUNNER_H_
