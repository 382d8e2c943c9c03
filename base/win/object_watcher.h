#ifndef BASE_WIN_OBJECT_WATCHER_H_
#define BASE_WIN_OBJECT_WATCHER_H_

// `ObjectWatcher` waits for a kernel object (an event, a process...) to be
// signalled without blocking a thread of its own, and then runs a delegate
// on the sequence that started the wait. The system's wait threads only
// post to that sequence. Every operation but the wait itself belongs to the
// watcher's sequence; the caller keeps the object open while it is
// watched. Stopping, or destroying the watcher, cancels the wait and drops
// a signal that was posted but has not run. The delegate may destroy the
// watcher while it is being told of the signal.

#include <windows.h>

#include "base/functional/callback.h"
#include "base/location.h"
#include "base/memory/guarded_ptr.h"
#include "base/memory/ref_ptr.h"
#include "base/memory/weak_pointer.h"
#include "base/task/sequenced_task_runner.h"

namespace base::win {

class SignalDelegate {
 public:
  virtual ~SignalDelegate() = default;
  // `object` is the handle that was watched.
  virtual void HandleSignaled(HANDLE object) = 0;
};

class ObjectWatcher {
 public:
  using Delegate = SignalDelegate;

  ObjectWatcher();
  ObjectWatcher(const ObjectWatcher&) = delete;
  ObjectWatcher& operator=(const ObjectWatcher&) = delete;
  ~ObjectWatcher();

  // Starts waiting for `object`; the delegate is told once, after which the
  // watcher is idle again. False when the system refused the wait. Must be
  // called on a sequence and while idle.
  bool WatchOnce(HANDLE object, SignalDelegate* delegate,
                 const Location& from_here = FROM_HERE);

  // Cancels the wait, waiting for a wait callback that is running. True
  // when a wait was cancelled; false when idle or when the system refused.
  bool StopWatching();

  bool IsWatching() const { return wait_handle_ != nullptr; }
  HANDLE GetWatchedObject() const { return object_; }

 private:
  static void CALLBACK OnWaitDone(void* context, BOOLEAN timed_out);

  bool BeginWait(HANDLE object, SignalDelegate* delegate, bool run_once,
                 const Location& from_here);
  void Deliver(GuardedPtr<SignalDelegate> delegate);
  void Reset();

  Location location_;
  RepeatingClosure callback_;
  HANDLE object_ = nullptr;
  HANDLE wait_handle_ = nullptr;
  RefPtr<SequencedTaskRunner> task_runner_;
  bool run_once_ = true;
  WeakPointerFactory<ObjectWatcher> weak_factory_{this};
};

}  // namespace base::win

#endif  // BASE_WIN_OBJECT_WATCHER_H_
