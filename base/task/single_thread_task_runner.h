#ifndef BASE_TASK_SINGLE_THREAD_TASK_RUNNER_H_
#define BASE_TASK_SINGLE_THREAD_TASK_RUNNER_H_

// SingleThreadTaskRunner: a SequencedTaskRunner whose tasks all run on one
// thread. Its CurrentDefaultHandle installs the runner as both the
// single-thread and the sequenced default of the calling thread.

#include "base/memory/ref_ptr.h"
#include "base/task/sequenced_task_runner.h"

namespace base {

class SingleThreadTaskRunner : public SequencedTaskRunner {
 public:
  class CurrentDefaultHandle {
   public:
    struct MayAlreadyExist {};

    // Fatal when an enclosing single-thread handle already holds a runner.
    explicit CurrentDefaultHandle(RefPtr<SingleThreadTaskRunner> runner);
    // Overrides any enclosing default for the scope.
    CurrentDefaultHandle(RefPtr<SingleThreadTaskRunner> runner,
                         MayAlreadyExist);
    CurrentDefaultHandle(const CurrentDefaultHandle&) = delete;
    CurrentDefaultHandle& operator=(const CurrentDefaultHandle&) = delete;
    ~CurrentDefaultHandle();

   private:
    friend RefPtr<SingleThreadTaskRunner> GetCurrentSingleThreadTaskRunner();
    friend bool HasCurrentSingleThreadTaskRunner();

    RefPtr<SingleThreadTaskRunner> runner_;
    CurrentDefaultHandle* previous_;
    SequencedTaskRunner::CurrentDefaultHandle sequenced_handle_;
  };

  // True when the calling thread is the runner's thread.
  virtual bool BelongsToCurrentThread() const;

 protected:
  ~SingleThreadTaskRunner() override = default;
};

// The calling thread's current default single-thread runner; fatal when
// none.
RefPtr<SingleThreadTaskRunner> GetCurrentSingleThreadTaskRunner();
bool HasCurrentSingleThreadTaskRunner();

}  // namespace base

#endif  // BASE_TASK_SINGLE_THREAD_TASK_RUNNER_H_
