/*
 * Lets many waiters on one sequence share a single manual-reset WaitableEvent and a single
 * SyncEventWaiter over it. Each waiter joins its sequence's SequenceState, which is kept in a
 * sequence-local slot. SignalEvent and ResetEvent may come from any thread; they add or remove the
 * waiter in a sorted ready list under a lock and set or reset the shared event to match. During a
 * SyncWait the state marks that waiter as top. When the registry finds the event set,
 * OnEventSignaled drains the ready list and runs the callbacks of the top waiter and of waiters
 * allowed to wake during other waits. The state is deleted with its last waiter, and weak pointers
 * let waits and destructors notice.
 */
#include "conduit/public/cpp/bindings/sequence_sync_event_waiter.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/sequence_local_value_map.h"
#include "conduit/public/cpp/bindings/sync_event_waiter.h"

namespace conduit {

// One per sequence, made by its first waiter and destroyed with its last.
// Its event is set while the signalled set is not empty, and is registered
// with the sequence's registry for as long as the state lives.
class SequenceSyncEventWaiter::SequenceState {
 public:
  // Creates the state lazily for the sequence's first waiter. The slot owns it through the
  // deleter, and callers get only a weak pointer. The CHECK fails when the thread has no slot map.
  static base::WeakPointer<SequenceState> GetOrCreate() {
    base::SequenceLocalValueMap* map =
        base::SequenceLocalValueMap::GetForCurrentThread();
    CHECK(map);
    auto* state = static_cast<SequenceState*>(map->Get(SlotId()));
    if (!state) {
      state = new SequenceState();
      map->Set(SlotId(), state,
               [](void* value) { delete static_cast<SequenceState*>(value); });
    }
    return state->weak_factory_.GetWeakPointer();
  }

  SequenceState(const SequenceState&) = delete;
  SequenceState& operator=(const SequenceState&) = delete;
  // Invalidating first makes every weak pointer held by a waiter, or by a SyncWait still on the
  // stack, read null from here on.
  ~SequenceState() { weak_factory_.InvalidateWeakPointers(); }

  void AddWaiter(SequenceSyncEventWaiter* waiter,
                 base::RefPtr<WaiterState> waiter_state) {
    // try_emplace keeps the existing entry if the same waiter is added again.
    waiters_.try_emplace(waiter, std::move(waiter_state));
  }

  void RemoveWaiter(SequenceSyncEventWaiter* waiter) {
    // Clearing top keeps OnEventSignaled from comparing against a removed waiter; a SyncWait still
    // on the stack puts its saved top back when it returns.
    if (top_waiter_ == waiter) {
      top_waiter_state_ = nullptr;
      top_waiter_ = nullptr;
    }
    ResetForWaiter(waiter);
    waiters_.erase(waiter);
    // With other waiters left the state stays. Otherwise resetting the slot runs the deleter, so
    // nothing after that call may touch members.
    if (!waiters_.empty()) return;
    if (base::SequenceLocalValueMap* map =
            base::SequenceLocalValueMap::GetForCurrentThread()) {
      map->Reset(SlotId());  // Destroys this.
    }
  }

  // Only the change from empty to non-empty signals the event. For example, signalling A and then
  // B signals once, and a repeated signal of A finds it already present and changes nothing.
  void SignalForWaiter(SequenceSyncEventWaiter* waiter) {
    bool was_empty;
    {
      base::AutoLock hold(lock_);
      was_empty = ready_.empty();
      // The binary search keeps ready_ sorted, which is the address order OnEventSignaled serves
      // in.
      auto it = std::lower_bound(ready_.begin(), ready_.end(), waiter);
      if (it == ready_.end() || *it != waiter) ready_.insert(it, waiter);
    }
    if (was_empty) event_.Signal();
  }

  void ResetForWaiter(SequenceSyncEventWaiter* waiter) {
    base::AutoLock hold(lock_);
    auto it = std::lower_bound(ready_.begin(), ready_.end(), waiter);
    if (it != ready_.end() && *it == waiter) ready_.erase(it);
    // The event is reset only when no other waiter is still ready, so resetting one waiter never
    // hides another waiter's signal.
    if (ready_.empty()) event_.Reset();
  }

  // Nested waits stack: the previous top and its state are saved in locals and restored when this
  // wait ends.
  bool SyncWait(SequenceSyncEventWaiter* waiter,
                const base::RefPtr<WaiterState>& waiter_state,
                const bool* stop_flag) {
    SequenceSyncEventWaiter* const saved_top = top_waiter_;
    WaiterState* const saved_top_state = top_waiter_state_;
    top_waiter_state_ = waiter_state.get();
    top_waiter_ = waiter;
    base::WeakPointer<SequenceState> self = weak_factory_.GetWeakPointer();
    // The wait ends on the caller's flag or when this waiter's destructor sets destroyed. The
    // counted reference to waiter_state keeps that flag readable after the waiter is gone.
    const bool* const flags[] = {stop_flag, &waiter_state->destroyed};
    const bool result = event_waiter_.SyncWait(flags, 2);
    // If the last waiter died, the state died with it, so nothing is restored and the result is
    // false.
    if (!self) return false;
    top_waiter_state_ = saved_top_state;
    top_waiter_ = saved_top;
    // A destroyed waiter yields false even when the stop flag was also set.
    return result && !waiter_state->destroyed;
  }

 private:
  static int32_t SlotId() {
    static const int32_t slot_id = base::NextSequenceLocalSlotId();
    return slot_id;
  }

  // Registers the shared event for good, so every synchronous wait on the sequence serves it, not
  // only waits started by these waiters.
  SequenceState() { event_waiter_.AllowWakeDuringOtherWaits(); }

  // Run by the registry's wait when the event is found signalled.
  void OnEventSignaled() {
    // Repeats until a drain finds ready_ empty, and only then resets the event; signals that
    // arrive while callbacks run are picked up by the next pass.
    base::WeakPointer<SequenceState> self = weak_factory_.GetWeakPointer();
    for (;;) {
      std::vector<SequenceSyncEventWaiter*> ready;
      {
        base::AutoLock hold(lock_);
        // Swapping under the lock lets other threads keep signalling while the callbacks run
        // without the lock held.
        ready.swap(ready_);
        if (ready.empty()) {
          event_.Reset();
          return;
        }
      }
      for (SequenceSyncEventWaiter* waiter : ready) {
        // An earlier callback may have destroyed this waiter.
        if (!waiters_.contains(waiter)) continue;
        // Skipped waiters are not put back; they stay unserved until they are signalled again.
        if (waiter != top_waiter_ && !waiter->may_wake_during_other_waits_) {
          continue;
        }
        // Copied so the callback survives its waiter being destroyed inside Run.
        base::RepeatingClosure callback = waiter->callback_;
        callback.Run();
        // A callback that destroyed the last waiter destroyed this state as well, so the loop
        // leaves at once.
        if (!self) return;
      }
    }
  }

  base::WaitableEvent event_{base::WaitableEvent::ResetPolicy::kManual,
                             base::WaitableEvent::InitialState::kNotSignaled};
  // Declared after event_ so that the event exists when its address is taken here and outlives
  // this waiter.
  SyncEventWaiter event_waiter_{
      &event_, base::BindRepeating(&SequenceState::OnEventSignaled, this)};
  // Holds each live waiter's WaiterState; membership is how a ready entry is checked for still
  // naming a live waiter.
  std::map<SequenceSyncEventWaiter*, base::RefPtr<WaiterState>> waiters_;
  SequenceSyncEventWaiter* top_waiter_ = nullptr;
  WaiterState* top_waiter_state_ = nullptr;
  base::Lock lock_;
  // Sorted, no duplicates.
  std::vector<SequenceSyncEventWaiter*> ready_;
  base::WeakPointerFactory<SequenceState> weak_factory_{this};
};

// state_ is read from the weak pointer right after GetOrCreate, while the state certainly exists.
SequenceSyncEventWaiter::SequenceSyncEventWaiter(
    base::RepeatingClosure callback)
    : weak_state_(SequenceState::GetOrCreate()),
      state_(weak_state_.Get()),
      waiter_state_(new WaiterState()),
      callback_(std::move(callback)) {
  state_->AddWaiter(this, waiter_state_);
}

SequenceSyncEventWaiter::~SequenceSyncEventWaiter() {
  callback_ = base::RepeatingClosure();
  // Ends this waiter's own wait, wherever it is on the stack, so that it
  // never returns into a dead owner as if it had finished.
  waiter_state_->destroyed = true;
  // The weak pointer is null once the state is gone, so only a live state is told of the removal.
  if (SequenceState* state = weak_state_.Get()) state->RemoveWaiter(this);
}

void SequenceSyncEventWaiter::SignalEvent() { state_->SignalForWaiter(this); }

void SequenceSyncEventWaiter::ResetEvent() { state_->ResetForWaiter(this); }

bool SequenceSyncEventWaiter::SyncWait(const bool* stop_flag) {
  // This local reference keeps WaiterState alive across the wait, even if a callback destroys the
  // waiter.
  base::RefPtr<WaiterState> waiter_state = waiter_state_;
  SequenceState* state = weak_state_.Get();
  if (!state) return false;
  return state->SyncWait(this, waiter_state, stop_flag);
}

}  // namespace conduit
