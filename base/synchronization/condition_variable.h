#ifndef BASE_SYNCHRONIZATION_CONDITION_VARIABLE_H_
#define BASE_SYNCHRONIZATION_CONDITION_VARIABLE_H_

// A condition variable bound to one `Lock`, over a Windows condition
// variable. `Wait` must be called with the lock held; it releases the lock,
// sleeps until signalled (or woken spuriously: callers wait in a loop on
// their predicate) and takes the lock back. The condition variable must not
// outlive its lock.
//
// A wait counts as blocking (a `ScopedBlockingCallWithBaseSyncPrimitives`)
// unless `declare_only_used_while_idle` was called.

#include <windows.h>

#include "base/location.h"
#include "base/synchronization/lock.h"

namespace base {

class ConditionVariable {
 public:
  explicit ConditionVariable(Lock* user_lock);
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;
  ~ConditionVariable() = default;

  void Wait(const Location& location = FROM_HERE);
  void Signal();
  void Broadcast();

  // For a thread that waits here only when it has nothing else to do: its
  // waits are not announced as blocking.
  void declare_only_used_while_idle() { waiting_is_blocking_ = false; }

 private:
  CONDITION_VARIABLE native_ = CONDITION_VARIABLE_INIT;
  SRWLOCK* const user_lock_;
  bool waiting_is_blocking_ = true;
};

}  // namespace base

#endif  // BASE_SYNCHRONIZATION_CONDITION_VARIABLE_H_
