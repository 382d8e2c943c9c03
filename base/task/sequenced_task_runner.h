#ifndef BASE_TASK_SEQUENCED_TASK_RUNNER_H_
#define BASE_TASK_SEQUENCED_TASK_RUNNER_H_

// SequencedTaskRunner: a TaskRunner whose tasks run one at a time, in
// posting order (delays aside). It adds non-nestable posts (never run inside
// a nested run loop), posts at an absolute time, cancelable delayed posts
// that return a DelayedTaskHandle, and deleting or releasing an object on
// the sequence.
//
// SequencedTaskRunner::CurrentDefaultHandle makes a runner the calling
// thread's current default for its scope; GetCurrentSequencedTaskRunner()
// finds it. Handles nest and must end in reverse order on their thread.

#include <memory>

#include "base/functional/callback.h"
#include "base/location.h"
#include "base/memory/ref_ptr.h"
#include "base/task/delay_policy.h"
#include "base/task/delayed_task_handle.h"
#include "base/task/task_runner.h"
#include "base/time/time.h"

namespace base {

class OneShotTaskTimer;
class RepeatingTaskTimer;
class TaskTimer;

namespace internal {
class DelayedTaskManager;
}  // namespace internal

namespace sequence_manager::internal {
class TaskQueueImpl;
}  // namespace sequence_manager::internal

class SequencedTaskRunner : public TaskRunner {
 public:
  // The token that posts at an absolute time, cancelable posts and
  // run-or-post require: only the timers, the pool's delayed-task manager,
  // the task queues and this class make one.
  class DelayedTaskAccess {
   private:
    DelayedTaskAccess() = default;
    friend class SequencedTaskRunner;
    friend class TaskTimer;
    friend class OneShotTaskTimer;
    friend class RepeatingTaskTimer;
    friend class internal::DelayedTaskManager;
    friend class sequence_manager::internal::TaskQueueImpl;
    friend class DelayedTaskAccessForTesting;
  };

  class CurrentDefaultHandle {
   public:
    struct MayAlreadyExist {};

    // Fatal when an enclosing handle already holds a runner.
    explicit CurrentDefaultHandle(RefPtr<SequencedTaskRunner> runner);
    // Overrides any enclosing default for the scope.
    CurrentDefaultHandle(RefPtr<SequencedTaskRunner> runner, MayAlreadyExist);
    CurrentDefaultHandle(const CurrentDefaultHandle&) = delete;
    CurrentDefaultHandle& operator=(const CurrentDefaultHandle&) = delete;
    ~CurrentDefaultHandle();

   private:
    friend RefPtr<SequencedTaskRunner> GetCurrentSequencedTaskRunner();
    friend bool HasCurrentSequencedTaskRunner();

    RefPtr<SequencedTaskRunner> runner_;
    CurrentDefaultHandle* previous_;
  };

  // Like PostDelayedTask, but the task never runs in a nested run loop.
  virtual bool PostNonNestableDelayedTask(const Location& from_here,
                                          OnceClosure task,
                                          TimeDelta delay) = 0;

  // Posts `task` after `delay`; the handle can cancel it until it starts.
  virtual DelayedTaskHandle PostCancelableDelayedTask(DelayedTaskAccess,
                                                      const Location& from_here,
                                                      OnceClosure task,
                                                      TimeDelta delay);
  virtual DelayedTaskHandle PostCancelableDelayedTaskAt(
      DelayedTaskAccess, const Location& from_here, OnceClosure task,
      TimeTicks delayed_run_time, DelayPolicy policy);
  // Posts `task` to run at `delayed_run_time` (a null time: at once).
  virtual bool PostDelayedTaskAt(DelayedTaskAccess, const Location& from_here,
                                 OnceClosure task, TimeTicks delayed_run_time,
                                 DelayPolicy policy);
  // Runs `task` at once on the calling thread when the runner can allow
  // that, else posts it. The default always posts.
  virtual bool RunOrPostTask(DelayedTaskAccess, const Location& from_here,
                             OnceClosure task);

  virtual bool RunsTasksInCurrentSequence() const = 0;

  // Posts `deleter(object)` as a non-nestable task; the default is
  // PostDeleteOrReleaseTask. A refused post leaves the object alone.
  virtual bool DeleteOrReleaseSoon(const Location& from_here,
                                   void (*deleter)(const void*),
                                   const void* object);

  bool PostNonNestableTask(const Location& from_here, OnceClosure task);

  // Destroys `object` on this sequence.
  template <typename T>
  bool DeleteSoon(const Location& from_here, const T* object) {
    return DeleteOrReleaseSoon(from_here, &DeleteObject<T>, object);
  }
  template <typename T>
  bool DeleteSoon(const Location& from_here, std::unique_ptr<T> object) {
    if (!object) return false;
    return DeleteSoon(from_here, object.release());
  }
  // Drops one reference to `object` on this sequence.
  template <typename T>
  bool ReleaseSoon(const Location& from_here, RefPtr<T>&& object) {
    if (!object) return false;
    return DeleteOrReleaseSoon(from_here, &ReleaseObject<T>, object.release());
  }

 protected:
  ~SequencedTaskRunner() override = default;

 private:
  template <typename T>
  static void DeleteObject(const void* object) {
    delete static_cast<const T*>(object);
  }
  template <typename T>
  static void ReleaseObject(const void* object) {
    static_cast<const T*>(object)->Release();
  }
};

// The default of DeleteOrReleaseSoon, open to runners that override it.
bool PostDeleteOrReleaseTask(SequencedTaskRunner* runner,
                             const Location& from_here,
                             void (*deleter)(const void*), const void* object);

// The calling thread's current default sequenced runner; fatal when none.
RefPtr<SequencedTaskRunner> GetCurrentSequencedTaskRunner();
bool HasCurrentSequencedTaskRunner();

}  // namespace base

#endif  // BASE_TASK_SEQUENCED_TASK_RUNNER_H_
