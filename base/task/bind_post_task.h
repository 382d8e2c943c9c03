#ifndef BASE_TASK_BIND_POST_TASK_H_
#define BASE_TASK_BIND_POST_TASK_H_

// Callbacks that may run on any thread but do their work on one runner.
//
// - `BindPostTaskResultCallback(runner, once_callback, location)`: running
//   the wrapper, from any thread, posts one task to `runner` that runs the
//   wrapped callback with the arguments moved in.
// - `BindPostTaskStateCallback(runner, repeating_callback, location)`: the
//   same for a callback that runs many times; every run posts its own task
//   with a copy of the callback. A null callback stops the process.
//
// A wrapper destroyed without being run (or the last copy of a repeating
// one) posts the destruction of the wrapped callback to `runner`, so what it
// holds is always released on the runner's sequence. A runner that refuses
// a post drops the task, and the callback with it, where it is.

#include <type_traits>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/functional/callback.h"
#include "base/location.h"
#include "base/memory/ref_ptr.h"
#include "base/task/task_runner.h"

namespace base {
namespace internal {

// Owns the wrapped callback; shared by the copies of a repeating wrapper.
template <typename CallbackType>
class PostTaskTarget {
 public:
  PostTaskTarget(RefPtr<TaskRunner> runner, CallbackType callback,
                 const Location& location)
      : runner_(std::move(runner)),
        callback_(std::move(callback)),
        location_(location) {}
  PostTaskTarget(const PostTaskTarget&) = delete;
  PostTaskTarget& operator=(const PostTaskTarget&) = delete;
  ~PostTaskTarget() {
    if (!callback_) return;
    runner_->PostTask(location_,
                      BindOnce([](CallbackType) {}, std::move(callback_)));
  }

  template <typename... Args>
  void PostOnce(Args&&... args) {
    runner_->PostTask(
        location_, BindOnce(std::move(callback_), std::forward<Args>(args)...));
  }

  template <typename... Args>
  void PostCopy(Args&&... args) {
    runner_->PostTask(location_,
                      BindOnce(callback_, std::forward<Args>(args)...));
  }

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 private:
  RefPtr<TaskRunner> runner_;
  CallbackType callback_;
  Location location_;
  mutable AtomicRefCount ref_count_;
};

}  // namespace internal

template <typename... Args>
OnceCallback<void(Args...)> BindPostTaskResultCallback(
    RefPtr<TaskRunner> runner, OnceCallback<void(Args...)> callback,
    const Location& location = FROM_HERE) {
  using Target = internal::PostTaskTarget<OnceCallback<void(Args...)>>;
  auto target =
      MakeRefCounted<Target>(std::move(runner), std::move(callback), location);
  return BindOnce(
      [](RefPtr<Target> target, Args... args) {
        target->PostOnce(std::forward<Args>(args)...);
      },
      std::move(target));
}

template <typename... Args>
RepeatingCallback<void(Args...)> BindPostTaskStateCallback(
    RefPtr<TaskRunner> runner, RepeatingCallback<void(Args...)> callback,
    const Location& location = FROM_HERE) {
  CHECK(callback);
  using Target = internal::PostTaskTarget<RepeatingCallback<void(Args...)>>;
  auto target =
      MakeRefCounted<Target>(std::move(runner), std::move(callback), location);
  return BindRepeating(
      [](const RefPtr<Target>& target, Args... args) {
        target->PostCopy(std::forward<Args>(args)...);
      },
      std::move(target));
}

}  // namespace base

#endif  // BASE_TASK_BIND_POST_TASK_H_
