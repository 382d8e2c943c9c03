#ifndef BASE_SYNCHRONIZATION_WAITABLE_EVENT_WATCHER_H_
#define BASE_SYNCHRONIZATION_WAITABLE_EVENT_WATCHER_H_

// Runs a callback on the watcher's sequence once a WaitableEvent is
// signalled, without blocking any thread of the caller's: a duplicate of the
// event's handle is waited for on the system's wait threads, which only post
// back to the sequence.
//
//   WaitableEventWatcher watcher;
//   watcher.StartWatching(&event, BindOnce(&Server::OnConnected, weak), {});
//
// Each start watches for one signal. All operations run on the watcher's
// sequence; the event must outlive the watch. The callback may start a new
// watch or destroy the watcher. Stopping (or destroying) the watcher before
// the signal means the callback never runs.

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/sequenced_task_runner.h"
#include "base/win/object_watcher.h"
#include "base/win/scoped_handle.h"

namespace base {

class WaitableEventWatcher : public win::ObjectWatcher::Delegate {
 public:
  using EventCallback = OnceCallback<void(WaitableEvent*)>;

  WaitableEventWatcher();
  WaitableEventWatcher(const WaitableEventWatcher&) = delete;
  WaitableEventWatcher& operator=(const WaitableEventWatcher&) = delete;
  ~WaitableEventWatcher() override;

  // False when the event's handle could not be duplicated or the wait was
  // refused. `task_runner` is not used: the callback runs on the calling
  // sequence.
  bool StartWatching(WaitableEvent* event, EventCallback callback,
                     RefPtr<SequencedTaskRunner> task_runner);
  void StopWatching();

 private:
  // win::ObjectWatcher::Delegate:
  void HandleSignaled(HANDLE object) override;

  // Declared before the object watcher, so that the handle outlives the
  // wait on destruction.
  win::ScopedWinHandle duplicated_event_handle_;
  win::ObjectWatcher watcher_;
  EventCallback callback_;
  WaitableEvent* event_ = nullptr;
};

}  // namespace base

#endif  // BASE_SYNCHRONIZATION_WAITABLE_EVENT_WATCHER_H_
