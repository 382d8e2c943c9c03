#ifndef CONDUIT_PUBLIC_CPP_BINDINGS_SYNC_WAIT_REGISTRY_H_
#define CONDUIT_PUBLIC_CPP_BINDINGS_SYNC_WAIT_REGISTRY_H_

// `SyncWaitRegistry`: the per-sequence place where the handles and events
// that a blocked synchronous call must keep serving are registered, and the
// loop that serves them while the call waits.
//
// `Wait` blocks until one of its stop flags is set, running the callback of
// each registered handle that becomes ready (one handle per pass) and the
// closures of each registered event that is signalled. Those may start
// synchronous waits of their own; waits nest and each ends through its own
// flags.
//
// A sequence's registry lives in a sequence-local slot; on a thread without
// a sequenced task runner every `Current` call makes a private one. Not
// thread-safe: it belongs to its sequence, and so does its reference count.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "base/functional/callback.h"
#include "base/functional/closure_list.h"
#include "base/memory/ref_count.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/waitable_event.h"
#include "conduit/public/c/system/types.h"
#include "conduit/public/cpp/system/trap_wait_set.h"

namespace conduit {

class SyncWaitRegistry;

// Returned by `SyncWaitRegistry::RegisterEvent`; destroying it takes the
// closure out and, when no closure of the event is left, the event out of
// the wait set. Must not outlive the registry (its owner keeps a reference).
class SyncEventSubscription {
 public:
  SyncEventSubscription(const SyncEventSubscription&) = delete;
  SyncEventSubscription& operator=(const SyncEventSubscription&) = delete;
  ~SyncEventSubscription();

 private:
  friend class SyncWaitRegistry;
  SyncEventSubscription(SyncWaitRegistry* registry, base::WaitableEvent* event,
                        base::ClosureList::Subscription subscription);

  base::ClosureList::Subscription subscription_;
  SyncWaitRegistry* const registry_;
  base::WaitableEvent* const event_;
};

class SyncWaitRegistry {
 public:
  using HandleCallback = base::RepeatingCallback<void(SystemResult)>;

  // The registry of the calling sequence.
  static base::RefPtr<SyncWaitRegistry> Current();

  SyncWaitRegistry(const SyncWaitRegistry&) = delete;
  SyncWaitRegistry& operator=(const SyncWaitRegistry&) = delete;

  void AddRef() { ref_count_.Increment(); }
  void Release() {
    if (ref_count_.Decrement()) delete this;
  }

  // Serves `handle` (for `signals` to become satisfied) during waits. False
  // when it is registered already or the system refuses it.
  bool RegisterHandle(SystemHandle handle, uint32_t signals,
                      HandleCallback callback);
  // Unknown handles are ignored.
  void UnregisterHandle(SystemHandle handle);

  // Runs `closure` whenever a wait finds `event` signalled (manual-reset
  // events stay signalled until someone resets them).
  [[nodiscard]] std::unique_ptr<SyncEventSubscription> RegisterEvent(
      base::WaitableEvent* event, base::RepeatingClosure closure);

  // Serves the registered handles and events until one of the `count`
  // flags is set; then true. It has no other way out.
  bool Wait(const bool* const* stop_flags, size_t count);

 private:
  friend class SyncEventSubscription;

  SyncWaitRegistry();
  ~SyncWaitRegistry();

  void RemoveEventIfUnused(base::WaitableEvent* event);

  base::RefCount ref_count_;
  TrapWaitSet wait_set_;
  std::map<SystemHandle, HandleCallback> handles_;
  std::map<base::WaitableEvent*, std::unique_ptr<base::ClosureList>> events_;
  bool dispatching_ = false;
};

// Whether a synchronous call may be interrupted by other incoming sync
// messages of its sequence; nothing turns interrupts off.
bool SyncCallInterruptsEnabled();

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_BINDINGS_SYNC_WAIT_REGISTRY_H_
