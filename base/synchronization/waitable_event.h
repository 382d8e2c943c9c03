#ifndef BASE_SYNCHRONIZATION_WAITABLE_EVENT_H_
#define BASE_SYNCHRONIZATION_WAITABLE_EVENT_H_

// A kernel event with manual or automatic reset: signalled from one thread,
// waited for (without limit, with a time limit, or as one of up to 64
// events) from others. An automatic-reset event releases one waiter per
// signal and resets itself; a successful poll or wait consumes its signal.
//
// Safe to signal and wait from any threads at once. A wait is announced as
// blocking (`ScopedBlockingCallWithBaseSyncPrimitives`) unless the event is
// declared as only used while idle; an event that is already signalled costs
// no such accounting. A system failure during a wait ends the process; an
// unexpected wait result is reported in crash annotations and the wait goes
// on. An event always owns a valid handle: failing to make one, or adopting
// an invalid one, is a fatal check.

#include <windows.h>

#include <cstddef>

#include "base/location.h"
#include "base/time/time.h"
#include "base/win/scoped_handle.h"

namespace base {

class WaitableEvent {
 public:
  enum class ResetPolicy { kManual = 0, kAutomatic = 1 };
  enum class InitialState { kSignaled = 0, kNotSignaled = 1 };

  // The most events `WaitMany` takes.
  static constexpr size_t kMaxWaitObjects = MAXIMUM_WAIT_OBJECTS;

  explicit WaitableEvent(
      ResetPolicy reset_policy = ResetPolicy::kManual,
      InitialState initial_state = InitialState::kNotSignaled);
  // Adopts an event handle, which is closed with the event.
  explicit WaitableEvent(win::ScopedWinHandle event_handle);
  WaitableEvent(const WaitableEvent&) = delete;
  WaitableEvent& operator=(const WaitableEvent&) = delete;
  ~WaitableEvent();

  void Reset();
  void Signal();
  // Polls; for an automatic-reset event a true answer consumes the signal.
  bool IsSignaled() const;

  void Wait(const Location& location = FROM_HERE);
  // True when the event was signalled within `wait_delta`. A delta of zero
  // or less only polls; the infinite delta waits without limit.
  bool TimedWait(TimeDelta wait_delta, const Location& location = FROM_HERE);

  // Waits until one of `count` (1 to 64) events is signalled and returns its
  // index; when several are, the lowest index wins.
  static size_t WaitMany(WaitableEvent** events, size_t count);

  // For events waited on only by a thread that has nothing else to do: its
  // waits are neither traced nor announced as blocking.
  void declare_only_used_while_idle() { only_used_while_idle_ = true; }

  HANDLE handle() const { return handle_.Get(); }

 private:
  win::ScopedWinHandle handle_;
  bool only_used_while_idle_ = false;
};

namespace internal {

// The milliseconds of one system wait for the remaining span: the ceiling,
// or INFINITE when the span is infinite or does not fit in 32 bits.
DWORD ToWaitMilliseconds(TimeDelta remaining);

}  // namespace internal

}  // namespace base

#endif  // BASE_SYNCHRONIZATION_WAITABLE_EVENT_H_
