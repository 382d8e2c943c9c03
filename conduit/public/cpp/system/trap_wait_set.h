#ifndef CONDUIT_PUBLIC_CPP_SYSTEM_TRAP_WAIT_SET_H_
#define CONDUIT_PUBLIC_CPP_SYSTEM_TRAP_WAIT_SET_H_

// `TrapWaitSet` waits for several handles of the message-pipe system
// (through one trap, for each handle's signals to become satisfied) and
// several Windows events at once.
//
// A handle that became ready stays ready until a `Wait` returns it or it is
// removed; handles come back lowest value first. The place of the handles'
// own event in the wait array moves by one on every call, so that no event
// that stays signalled starves the others.
//
// The set and its events belong to one sequence; the trap's handler runs on
// any thread and touches only the lock-guarded part of the shared state.

#include <cstdint>
#include <span>

#include "base/memory/ref_ptr.h"
#include "base/synchronization/waitable_event.h"
#include "conduit/public/c/system/thunks.h"

namespace conduit {

class TrapWaitSet {
 public:
  TrapWaitSet();
  TrapWaitSet(const TrapWaitSet&) = delete;
  TrapWaitSet& operator=(const TrapWaitSet&) = delete;
  ~TrapWaitSet();

  // 0, or 6 when the event is in the set already. Not owned.
  SystemResult AddEvent(base::WaitableEvent* event);
  // 0, or 5 when the event is not in the set.
  SystemResult RemoveEvent(base::WaitableEvent* event);

  // 0; 6 when the handle is in the set already; or the system's error.
  SystemResult AddHandle(SystemHandle handle, uint32_t signals);
  // 5 when the handle is not in the set; else the system's answer.
  SystemResult RemoveHandle(SystemHandle handle);

  // Blocks until a handle is ready or an event signalled. `*count` holds
  // the most handles wanted (at least 1, at most the spans' sizes) and gets
  // the number returned in `handles`, `results` and, when not empty,
  // `states`. `*ready_event` (when given) gets the signalled event, or null.
  void Wait(base::WaitableEvent** ready_event, size_t* count,
            std::span<SystemHandle> handles, std::span<SystemResult> results,
            std::span<SystemSignalsState> states = {});

 private:
  class State;

  base::RefPtr<State> state_;
};

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_SYSTEM_TRAP_WAIT_SET_H_
