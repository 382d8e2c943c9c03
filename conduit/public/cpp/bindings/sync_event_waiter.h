#ifndef CONDUIT_PUBLIC_CPP_BINDINGS_SYNC_EVENT_WAITER_H_
#define CONDUIT_PUBLIC_CPP_BINDINGS_SYNC_EVENT_WAITER_H_

// `SyncEventWaiter` puts one event into the calling sequence's
// `SyncWaitRegistry` while anyone asks for it, and waits on the registry
// itself. The event is registered for the length of each `SyncWait` and,
// after `AllowWakeDuringOtherWaits`, for good (every synchronous wait on
// the sequence then runs the closure when the event is signalled).
//
// A waiter destroyed during its own `SyncWait` (by a callback the wait ran)
// ends that wait, which returns false without touching the waiter. Lives on
// its sequence.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/atomic_ref_count.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/waitable_event.h"
#include "conduit/public/cpp/bindings/sync_wait_registry.h"

namespace conduit {

// Set when its owner dies; a wait in progress keeps a reference and reads
// it after the wait returns.
class SyncWaiterDestroyedFlag {
 public:
  void AddRef() { ref_count_.Increment(); }
  void Release() {
    if (ref_count_.Decrement()) delete this;
  }

  bool destroyed = false;

 private:
  base::AtomicRefCount ref_count_;
};

class SyncEventWaiter {
 public:
  // `event` is not owned and must outlive the waiter.
  SyncEventWaiter(base::WaitableEvent* event, base::RepeatingClosure closure);
  SyncEventWaiter(const SyncEventWaiter&) = delete;
  SyncEventWaiter& operator=(const SyncEventWaiter&) = delete;
  ~SyncEventWaiter();

  void AllowWakeDuringOtherWaits();

  // Serves the sequence's registry until one of the `count` flags is set
  // (true) or the waiter is destroyed meanwhile (false).
  bool SyncWait(const bool* const* stop_flags, size_t count);

  bool registered() const { return subscription_ != nullptr; }

 private:
  void AddRegistrationRequest();
  void RemoveRegistrationRequest();

  base::WaitableEvent* const event_;
  const base::RepeatingClosure closure_;
  const base::RefPtr<SyncWaitRegistry> registry_;
  std::unique_ptr<SyncEventSubscription> subscription_;
  uint64_t registration_requests_ = 0;
  base::RefPtr<SyncWaiterDestroyedFlag> destroyed_flag_;
};

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_BINDINGS_SYNC_EVENT_WAITER_H_
