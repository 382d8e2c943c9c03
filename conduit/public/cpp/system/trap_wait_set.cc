/*
 * A ref-counted State holds everything and is shared by the set and by each trigger's Context,
 * which keeps a reference to it, so trap handlers can still reach it while the set shuts down. The
 * handler records each event of a current context in ready_handles_ and signals handle_event_.
 * Wait arms the trap when nothing is pending, copies any events that stopped the arming into the
 * same map, waits on handle_event_ together with the user events, then drains the map. The lock
 * guards the maps and the cancelled list; user events and the rotation belong to the owning
 * sequence.
 */
#include "conduit/public/cpp/system/trap_wait_set.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "base/atomic_ref_count.h"
#include "base/check.h"
#include "base/synchronization/lock.h"
#include "conduit/public/cpp/system/trap.h"

namespace conduit {

class TrapWaitSet::State {
 public:
  // One per trigger; its address is the trigger context. The trigger holds
  // a reference until its cancellation has been handled.
  class Context {
   public:
    Context(State* state, SystemHandle handle)
        : state_(state), handle_(handle) {}

    void AddRef() { ref_count_.Increment(); }
    void Release() {
      if (ref_count_.Decrement()) delete this;
    }

    static void OnTrapEvent(const SystemTrapEvent* event) {
      auto* context = reinterpret_cast<Context*>(event->trigger_context);
      context->state_->Notify(context, event->result, SignalsStateOf(*event));
    }

    SystemHandle handle() const { return handle_; }

   private:
    ~Context() = default;

    base::AtomicRefCount ref_count_;
    const base::RefPtr<State> state_;
    const SystemHandle handle_;
  };

  struct Readiness {
    SystemResult result = kSystemResultUnknown;
    SystemSignalsState state = {};
  };

  State() { CreateTrapForHandler(&Context::OnTrapEvent, &trap_); }

  void AddRef() { ref_count_.Increment(); }
  void Release() {
    if (ref_count_.Decrement()) delete this;
  }

  // Unguarded: only the owning sequence touches user_events_; the set rejects a pointer added
  // twice.
  SystemResult AddEvent(base::WaitableEvent* event) {
    return user_events_.insert(event).second ? kSystemResultOk
                                             : kSystemResultAlreadyExists;
  }

  SystemResult RemoveEvent(base::WaitableEvent* event) {
    return user_events_.erase(event) ? kSystemResultOk : kSystemResultNotFound;
  }

  SystemResult AddHandle(SystemHandle handle, uint32_t signals) {
    base::RefPtr<Context> context(new Context(this, handle));
    const uintptr_t address = reinterpret_cast<uintptr_t>(context.get());
    {
      base::AutoLock hold(lock_);
      if (handle_contexts_.contains(handle)) return kSystemResultAlreadyExists;
      // Both maps are filled before the trigger exists, because the handler may fire as soon as it
      // is added and Notify looks the context up by handle.
      handle_contexts_.emplace(handle, context);
      contexts_.emplace(address, context);
    }
    context->AddRef();  // The trigger's.
    // Not under the lock: the handler may run at once.
    const SystemResult result = AddTrapTrigger(
        trap_, handle, signals, kSystemTriggerWhenSatisfied, address, nullptr);
    // With no trigger, nothing will send a cancellation, so the bookkeeping and the trigger's
    // reference are undone here.
    if (result != kSystemResultOk) {
      // No trigger, so no cancellation will ever clean up after it.
      base::AutoLock hold(lock_);
      handle_contexts_.erase(handle);
      contexts_.erase(address);
      context->Release();
    }
    return result;
  }

  SystemResult RemoveHandle(SystemHandle handle) {
    base::RefPtr<Context> context;
    std::vector<base::RefPtr<Context>> cancelled;
    {
      base::AutoLock hold(lock_);
      // Contexts parked by earlier cancellations are taken out to be destroyed at return, after
      // the lock is released.
      cancelled.swap(cancelled_contexts_);
      auto it = handle_contexts_.find(handle);
      if (it == handle_contexts_.end()) return kSystemResultNotFound;
      context = std::move(it->second);
      handle_contexts_.erase(it);
      // Pending readiness goes too, so no later Wait returns a removed handle; the contexts_ entry
      // stays until the trigger's cancellation comes back.
      ready_handles_.erase(handle);
    }
    return RemoveTrapTrigger(trap_, reinterpret_cast<uintptr_t>(context.get()),
                             nullptr);
  }

  void Wait(base::WaitableEvent** ready_event, size_t* count,
            std::span<SystemHandle> handles, std::span<SystemResult> results,
            std::span<SystemSignalsState> states) {
    CHECK(*count >= 1);
    CHECK(*count <= handles.size() && *count <= results.size());
    CHECK(states.empty() || *count <= states.size());
    {
      base::AutoLock hold(lock_);
      // Arms only when nothing is pending; handle_event_ is manual-reset, so while unreturned
      // handles remain it stays signalled and the wait below returns at once.
      if (ready_handles_.empty()) {
        handle_event_.Reset();
        uint32_t num_events = static_cast<uint32_t>(*count);
        absl::InlinedVector<SystemTrapEvent, 4> events(num_events);
        for (SystemTrapEvent& event : events)
          event.struct_size = sizeof(SystemTrapEvent);
        const SystemResult result =
            ArmTrap(trap_, nullptr, &num_events, events.data());
        if (result == kSystemResultFailedPrecondition) {
          // Recorded, not returned at once: the wait below still runs, so
          // the user events get their turn.
          handle_event_.Signal();
          // The loop takes num_events as the number of events filled in; each trigger context is
          // mapped back through contexts_ to its handle.
          for (uint32_t i = 0; i < num_events; ++i) {
            auto it = contexts_.find(events[i].trigger_context);
            CHECK(it != contexts_.end());
            ready_handles_[it->second->handle()] = {events[i].result,
                                                    SignalsStateOf(events[i])};
          }
        } else if (result == kSystemResultNotFound && user_events_.empty()) {
          // Nothing could ever wake an empty set.
          handle_event_.Signal();
        }
      }
    }

    const size_t array_size = user_events_.size() + 1;
    CHECK(array_size <= base::WaitableEvent::kMaxWaitObjects);
    absl::InlinedVector<base::WaitableEvent*, 4> wait_array(array_size);
    // The handle_event_ slot moves by one per call and the user events follow it in set order,
    // wrapping round; e.g. with two user events the slot is 0, 1, 2, then 0 again.
    size_t index =
        rotation_offset_ > user_events_.size() ? 0 : rotation_offset_;
    rotation_offset_ = index + 1;
    wait_array[index] = &handle_event_;
    for (base::WaitableEvent* event : user_events_) {
      index = (index + 1) % array_size;
      wait_array[index] = event;
    }
    const size_t signalled =
        base::WaitableEvent::WaitMany(wait_array.data(), array_size);

    {
      base::AutoLock hold(lock_);
      // Map order hands back the lowest handles first; e.g. with *count 1 and two ready handles,
      // the lower one is returned and the other stays for the next call. Zero comes back when only
      // a user event woke the wait.
      const size_t taken = std::min(*count, ready_handles_.size());
      auto it = ready_handles_.begin();
      for (size_t i = 0; i < taken; ++i, it = ready_handles_.erase(it)) {
        handles[i] = it->first;
        results[i] = it->second.result;
        if (!states.empty()) states[i] = it->second.state;
      }
      *count = taken;
    }
    if (ready_event) {
      *ready_event = wait_array[signalled] == &handle_event_
                         ? nullptr
                         : wait_array[signalled];
    }
  }

  // Closing the trap cancels every trigger left; their cancellations come
  // back at once.
  void ShutDown() {
    const SystemHandle trap = std::exchange(trap_, 0);
    if (trap != 0) CloseConduitHandle(trap);
    // Declared before the lock guard, so the parked contexts are destroyed after the lock is
    // released.
    std::vector<base::RefPtr<Context>> cancelled;
    base::AutoLock hold(lock_);
    cancelled.swap(cancelled_contexts_);
  }

 private:
  ~State() {
    if (trap_ != 0) CloseConduitHandle(trap_);
  }

  void Notify(Context* context, SystemResult result,
              const SystemSignalsState& state) {
    base::AutoLock hold(lock_);
    auto it = handle_contexts_.find(context->handle());
    // A cancellation that follows RemoveHandle, or that of an earlier
    // trigger of a handle added again, finds another context or none.
    const bool current =
        it != handle_contexts_.end() && it->second.get() == context;
    if (current) {
      // A current context's latest event replaces any unreturned one for that handle.
      ready_handles_[context->handle()] = {result, state};
      handle_event_.Signal();
    }
    if (result != kSystemResultCancelled) return;
    auto found = contexts_.find(reinterpret_cast<uintptr_t>(context));
    if (found != contexts_.end()) {
      // Parked rather than dropped here, so the Context is not destroyed while the lock is held.
      cancelled_contexts_.push_back(std::move(found->second));
      contexts_.erase(found);
    }
    // The handle leaves the set, but its cancellation stays in ready_handles_ for the next Wait to
    // report.
    if (current) handle_contexts_.erase(it);
    context->Release();  // The trigger's.
  }

  base::AtomicRefCount ref_count_;
  SystemHandle trap_ = 0;
  base::Lock lock_;
  // Keyed by trigger context, to map the events ArmTrap returns back to their handles.
  std::map<uintptr_t, base::RefPtr<Context>> contexts_;
  std::map<SystemHandle, base::RefPtr<Context>> handle_contexts_;
  std::map<SystemHandle, Readiness> ready_handles_;
  // Cancelled contexts waiting to be destroyed outside the lock.
  std::vector<base::RefPtr<Context>> cancelled_contexts_;
  std::set<base::WaitableEvent*> user_events_;
  base::WaitableEvent handle_event_{
      base::WaitableEvent::ResetPolicy::kManual,
      base::WaitableEvent::InitialState::kNotSignaled};
  size_t rotation_offset_ = 0;
};

TrapWaitSet::TrapWaitSet() : state_(new State()) {}

// Closing the trap cancels the remaining triggers; State lives on while any Context still refers
// to it.
TrapWaitSet::~TrapWaitSet() { state_->ShutDown(); }

SystemResult TrapWaitSet::AddEvent(base::WaitableEvent* event) {
  return state_->AddEvent(event);
}

SystemResult TrapWaitSet::RemoveEvent(base::WaitableEvent* event) {
  return state_->RemoveEvent(event);
}

SystemResult TrapWaitSet::AddHandle(SystemHandle handle, uint32_t signals) {
  return state_->AddHandle(handle, signals);
}

SystemResult TrapWaitSet::RemoveHandle(SystemHandle handle) {
  return state_->RemoveHandle(handle);
}

void TrapWaitSet::Wait(base::WaitableEvent** ready_event, size_t* count,
                       std::span<SystemHandle> handles,
                       std::span<SystemResult> results,
                       std::span<SystemSignalsState> states) {
  state_->Wait(ready_event, count, handles, results, states);
}

}  // namespace conduit
