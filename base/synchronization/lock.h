#ifndef BASE_SYNCHRONIZATION_LOCK_H_
#define BASE_SYNCHRONIZATION_LOCK_H_

// An exclusive, non-recursive lock over a Windows slim reader/writer lock.
//
// Safe from any thread. Acquiring a lock the calling thread already holds
// deadlocks. The uncontended path is one TryAcquireSRWLockExclusive inlined
// at the call site; only a contended acquisition leaves the header, and on
// the one registered sampling thread a small share of those is timed (see
// base/synchronization/lock_sampling.h).
//
// A Lock is constant-initialised and trivially destructible, so a lock at
// namespace scope exists before any code runs and is never torn down.

#include <windows.h>

namespace base {

class ConditionVariable;

class Lock {
 public:
  constexpr Lock() = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void Acquire() {
    if (!::TryAcquireSRWLockExclusive(&native_)) {
      AcquireContended();
    }
  }
  void Release() { ::ReleaseSRWLockExclusive(&native_); }
  bool Try() { return ::TryAcquireSRWLockExclusive(&native_) != 0; }

 private:
  friend class ConditionVariable;

  void AcquireContended();

  SRWLOCK native_ = SRWLOCK_INIT;
};

// Holds a lock for the life of the scope.
class AutoLock {
 public:
  explicit AutoLock(Lock& lock) : lock_(lock) { lock_.Acquire(); }
  AutoLock(const AutoLock&) = delete;
  AutoLock& operator=(const AutoLock&) = delete;
  ~AutoLock() { lock_.Release(); }

 private:
  Lock& lock_;
};

// Releases a held lock for the life of the scope and takes it back after.
class AutoUnlock {
 public:
  explicit AutoUnlock(Lock& lock) : lock_(lock) { lock_.Release(); }
  AutoUnlock(const AutoUnlock&) = delete;
  AutoUnlock& operator=(const AutoUnlock&) = delete;
  ~AutoUnlock() { lock_.Acquire(); }

 private:
  Lock& lock_;
};

}  // namespace base

#endif  // BASE_SYNCHRONIZATION_LOCK_H_
