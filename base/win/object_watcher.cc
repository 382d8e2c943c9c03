#include "base/win/object_watcher.h"

#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/thread_restrictions.h"
#include "base/trace_event/trace_event.h"

namespace base::win {

ObjectWatcher::ObjectWatcher() = default;

ObjectWatcher::~ObjectWatcher() { StopWatching(); }

bool ObjectWatcher::WatchOnce(HANDLE object, SignalDelegate* delegate,
                              const Location& from_here) {
  return BeginWait(object, delegate, /*run_once=*/true, from_here);
}

bool ObjectWatcher::BeginWait(HANDLE object, SignalDelegate* delegate,
                              bool run_once, const Location& from_here) {
  CHECK(delegate);
  CHECK(!wait_handle_) << "already watching";
  location_ = from_here;
  task_runner_ = GetCurrentSequencedTaskRunner();
  run_once_ = run_once;
  // Through a weak pointer: a signal posted before the watcher stopped or
  // went away does nothing.
  callback_ =
      BindRepeating(&ObjectWatcher::Deliver, weak_factory_.GetWeakPointer(),
                    GuardedPtr<SignalDelegate>(delegate));
  object_ = object;

  ULONG flags = WT_EXECUTEINWAITTHREAD;
  if (run_once_) flags |= WT_EXECUTEONLYONCE;
  BOOL registered = FALSE;
  {
    trace_event::ScopedTraceEvent trace("base", "RegisterWaitForSingleObject");
    registered = ::RegisterWaitForSingleObject(&wait_handle_, object_,
                                               &ObjectWatcher::OnWaitDone, this,
                                               INFINITE, flags);
  }
  if (!registered) {
    wait_handle_ = nullptr;
    Reset();
    return false;
  }
  return true;
}

bool ObjectWatcher::StopWatching() {
  if (!wait_handle_) return false;

  bool cancelled = false;
  {
    ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow_wait(FROM_HERE);
    trace_event::ScopedTraceEvent trace("base", "UnregisterWaitEx");
    // A wait callback that is running may still read this watcher: the
    // event is signalled once it has returned.
    WaitableEvent done(WaitableEvent::ResetPolicy::kManual,
                       WaitableEvent::InitialState::kNotSignaled);
    if (::UnregisterWaitEx(wait_handle_, done.handle()) ||
        ::GetLastError() == ERROR_IO_PENDING) {
      done.Wait(FROM_HERE);
      cancelled = true;
    }
  }
  if (cancelled) Reset();
  return cancelled;
}

void ObjectWatcher::Reset() {
  callback_.Reset();
  location_ = Location();
  object_ = nullptr;
  wait_handle_ = nullptr;
  task_runner_.reset();
  run_once_ = true;
  weak_factory_.InvalidateWeakPointers();
}

// static
void CALLBACK ObjectWatcher::OnWaitDone(void* context, BOOLEAN /*timed_out*/) {
  auto* watcher = static_cast<ObjectWatcher*>(context);
  // The watcher outlives this call: StopWatching waits for it. A one-shot
  // wait gives up its callback so that the watcher no longer holds it.
  RepeatingClosure callback =
      watcher->run_once_ ? std::move(watcher->callback_) : watcher->callback_;
  watcher->task_runner_->PostTask(watcher->location_, std::move(callback));
}

void ObjectWatcher::Deliver(GuardedPtr<SignalDelegate> delegate) {
  const HANDLE object = object_;
  if (run_once_) StopWatching();
  // May destroy this watcher.
  delegate->HandleSignaled(object);
}

}  // namespace base::win
