#ifndef CONDUIT_PUBLIC_CPP_BINDINGS_SEQUENCE_SYNC_EVENT_WAITER_H_
#define CONDUIT_PUBLIC_CPP_BINDINGS_SEQUENCE_SYNC_EVENT_WAITER_H_

// `SequenceSyncEventWaiter`: a waiter that any thread may signal and reset,
// sharing one event with every other such waiter of its sequence (however
// many routers and endpoints wait, a sequence registers one event with its
// `SyncWaitRegistry`).
//
// When the shared event is found signalled during a synchronous wait on the
// sequence, the callbacks of the signalled waiters run, in address order,
// but only for the waiter whose `SyncWait` is the innermost one running
// (the top waiter) and for waiters allowed to wake during other waits; the
// others are dropped from the signalled set until signalled again.
//
// Construction needs the calling thread to be running a task. Everything
// but SignalEvent and ResetEvent runs on the waiter's sequence.

#include "base/functional/callback.h"
#include "base/memory/ref_count.h"
#include "base/memory/ref_ptr.h"
#include "base/memory/weak_pointer.h"

namespace conduit {

class SequenceSyncEventWaiter {
 public:
  explicit SequenceSyncEventWaiter(base::RepeatingClosure callback);
  SequenceSyncEventWaiter(const SequenceSyncEventWaiter&) = delete;
  SequenceSyncEventWaiter& operator=(const SequenceSyncEventWaiter&) = delete;
  ~SequenceSyncEventWaiter();

  // Any thread.
  void SignalEvent();
  void ResetEvent();

  void AllowWakeDuringOtherWaits() { may_wake_during_other_waits_ = true; }

  // Serves the sequence's synchronous wait with this waiter on top until
  // `*stop_flag` is set (true). False when the waiter, or the sequence's
  // shared state, is destroyed meanwhile; the waiter is not touched then.
  bool SyncWait(const bool* stop_flag);

 private:
  class SequenceState;

  // One per waiter; a running SyncWait keeps it beyond the waiter's life.
  struct WaiterState {
    void AddRef() { ref_count.Increment(); }
    void Release() {
      if (ref_count.Decrement()) delete this;
    }
    base::RefCount ref_count;
    bool destroyed = false;
  };

  base::WeakPointer<SequenceState> weak_state_;
  SequenceState* const state_;
  base::RefPtr<WaiterState> waiter_state_;
  base::RepeatingClosure callback_;
  bool may_wake_during_other_waits_ = false;
};

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_BINDINGS_SEQUENCE_SYNC_EVENT_WAITER_H_
