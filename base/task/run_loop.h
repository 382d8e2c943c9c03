#ifndef BASE_TASK_RUN_LOOP_H_
#define BASE_TASK_RUN_LOOP_H_

// A RunLoop makes the calling thread process its tasks until the loop is
// told to quit. Loops nest: a task may run an inner loop (to wait for a
// result), and only the innermost running loop quits directly; an outer loop
// told to quit returns as soon as the loops above it have returned.
//
//   RunLoop run_loop;
//   runner->PostTask(FROM_HERE, run_loop.MakeQuitClosure());
//   run_loop.Run();
//
// A loop lives on the stack of the thread that made it and runs at most
// once. `Quit`, `QuitWhenIdle` and the quit closures may be used from any
// thread: from another sequence they only post to the loop's thread. The
// closures hold a weak reference, so running one after the loop is gone does
// nothing; a direct `Quit` from another thread needs the loop to outlive the
// posted task.
//
// The work itself is done by the thread's `RunLoop::Delegate` (the thread
// controller), registered once per thread.

#include <cstdint>
#include <vector>

#include "base/functional/callback.h"
#include "base/location.h"
#include "base/memory/ref_ptr.h"
#include "base/memory/weak_pointer.h"
#include "base/observer_list.h"
#include "base/time/time.h"

namespace base {

class SingleThreadTaskRunner;

enum class RunLoopType : int32_t {
  kDefault = 0,
  // Application tasks run in the loop even when it is nested.
  kNestableTasksAllowed = 1,
};

class RunLoop {
 public:
  class NestingObserver {
   public:
    virtual void OnBeginNestedRunLoop() = 0;
    virtual void OnExitNestedRunLoop() {}

   protected:
    virtual ~NestingObserver() = default;
  };

  // The thread's side of running loops; one per task-running thread.
  class Delegate {
   public:
    Delegate();
    Delegate(const Delegate&) = delete;
    Delegate& operator=(const Delegate&) = delete;
    virtual ~Delegate();

    // Runs tasks until Quit; `application_tasks_allowed` is false for a
    // nested loop of the default type.
    virtual void Run(bool application_tasks_allowed, TimeDelta timeout) = 0;
    virtual void Quit() = 0;
    // Makes sure the pump will look for work soon.
    virtual void EnsureWorkScheduled() = 0;

    // True when the innermost loop asked to quit once idle.
    bool ShouldQuitWhenIdle();

    // Makes `delegate` the calling thread's run-loop delegate.
    static void RegisterForCurrentThread(Delegate* delegate);

   private:
    friend class RunLoop;

    std::vector<RunLoop*> active_run_loops_;
    ObserverList<NestingObserver> nesting_observers_;
    bool bound_ = false;
  };

  explicit RunLoop(RunLoopType type = RunLoopType::kDefault);
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;
  ~RunLoop();

  void Run(const Location& location = Location::Current());
  void Quit();
  void QuitWhenIdle();
  RepeatingClosure MakeQuitClosure();
  RepeatingClosure MakeQuitWhenIdleClosure();

  bool running() const { return running_; }

  static bool IsNestedOnCurrentThread();
  static void AddNestingObserverOnCurrentThread(NestingObserver* observer);
  static void RemoveNestingObserverOnCurrentThread(NestingObserver* observer);

 private:
  bool BeforeRun();
  void AfterRun();
  bool IsInnermost() const;

  Delegate* const delegate_;
  const RunLoopType type_;
  bool quit_called_ = false;
  bool running_ = false;
  bool quit_when_idle_ = false;
  // The thread's single-thread default at construction: where calls from
  // other sequences are sent.
  RefPtr<SingleThreadTaskRunner> origin_task_runner_;
  WeakPointerFactory<RunLoop> weak_factory_{this};
};

// Runs `closure` now when `runner` runs tasks on the calling sequence, else
// posts it there.
void ProxyToTaskRunner(const RefPtr<SingleThreadTaskRunner>& runner,
                       OnceClosure closure);

}  // namespace base

#endif  // BASE_TASK_RUN_LOOP_H_
