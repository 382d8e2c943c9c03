/*
 * Implements AllocatorLock's contended path: a bounded run of try-acquires with growing pause
 * bursts, then a blocking acquire.
 */
#include "base/memory/allocator/allocator_lock.h"

#include <algorithm>

namespace base::allocator {

bool AllocatorLock::Spin(int* pauses) {
  int count = 1;
  int spent = 0;
  for (;;) {
    if (TryAcquireSRWLockExclusive(&lock_)) {
      *pauses = spent;
      return true;
    }
    for (int i = 0; i < count; ++i) {
      YieldProcessor();
    }
    spent += count;
    // The bursts run 1, 2, 4, 8, 16 and then stay at 16, so the budget of 64 is passed after eight
    // failed tries.
    count = std::min(2 * count, 16);
    if (spent >= kSpinBudget) {
      *pauses = spent;
      return false;
    }
  }
}

void AllocatorLock::SpinThenBlock() {
  int pauses = 0;
  if (Spin(&pauses)) {
    return;
  }
  AcquireSRWLockExclusive(&lock_);
}

}  // namespace base::allocator
