#ifndef BASE_MEMORY_ALLOCATOR_ALLOCATOR_LOCK_H_
#define BASE_MEMORY_ALLOCATOR_ALLOCATOR_LOCK_H_

// AllocatorLock: the exclusive lock of every allocator structure (root
// locks, address-pool locks, the allocator's random generator). It is a slim
// reader/writer lock used only in exclusive mode: an uncontended Acquire is
// one try-acquire; a contended one spins briefly (critical sections are a
// few dozen instructions) before it blocks. It never allocates, records no
// owner and is not re-entrant.

#include <windows.h>

namespace base::allocator {

class AllocatorLock {
 public:
  // Pause instructions a contended acquire may spend before it blocks.
  static constexpr int kSpinBudget = 64;

  constexpr AllocatorLock() = default;
  AllocatorLock(const AllocatorLock&) = delete;
  AllocatorLock& operator=(const AllocatorLock&) = delete;

  void Acquire() {
    if (TryAcquireSRWLockExclusive(&lock_)) {
      return;
    }
    SpinThenBlock();
  }
  void Release() { ReleaseSRWLockExclusive(&lock_); }
  // Takes the lock only when it is free at once.
  bool TryAcquire() { return TryAcquireSRWLockExclusive(&lock_); }

  // Tries to acquire with growing pauses between attempts, then blocks.
  void SpinThenBlock();

  // The spinning half of SpinThenBlock: returns whether the lock was taken;
  // `pauses` receives the number of pause instructions executed.
  bool Spin(int* pauses);

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

// Holds an AllocatorLock for a scope.
class AllocatorLockGuard {
 public:
  explicit AllocatorLockGuard(AllocatorLock& lock) : lock_(lock) {
    lock_.Acquire();
  }
  AllocatorLockGuard(const AllocatorLockGuard&) = delete;
  AllocatorLockGuard& operator=(const AllocatorLockGuard&) = delete;
  ~AllocatorLockGuard() { lock_.Release(); }

 private:
  AllocatorLock& lock_;
};

}  // namespace base::allocator

#endif  // BASE_MEMORY_ALLOCATOR_ALLOCATOR_LOCK_H_
