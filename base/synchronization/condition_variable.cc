/*
 * Implements ConditionVariable over the Windows SRW-lock condition-variable calls, sleeping on the
 * SRWLOCK inside the bound Lock.
 */
#include "base/synchronization/condition_variable.h"

#include <optional>

#include "base/threading/scoped_blocking_call.h"

namespace base {

ConditionVariable::ConditionVariable(Lock* user_lock)
    : user_lock_(&user_lock->native_) {}

void ConditionVariable::Wait(const Location& location) {
  // Lives across the sleep, so the blocking scope covers the whole wait.
  std::optional<ScopedBlockingCallWithBaseSyncPrimitives> blocking;
  if (waiting_is_blocking_) {
    blocking.emplace(location, BlockingKind::kMayBlock);
  }
  ::SleepConditionVariableSRW(&native_, user_lock_, INFINITE, 0);
}

void ConditionVariable::Signal() { ::WakeConditionVariable(&native_); }

void ConditionVariable::Broadcast() { ::WakeAllConditionVariable(&native_); }

}  // namespace base
