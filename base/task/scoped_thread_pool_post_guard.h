#ifndef BASE_TASK_SCOPED_THREAD_POOL_POST_GUARD_H_
#define BASE_TASK_SCOPED_THREAD_POOL_POST_GUARD_H_

// ScopedThreadPoolPostGuard: wraps posts made while something is being
// destroyed (clean-up posts). While it is open, block-shutdown tasks that
// the calling thread posts after the thread pool began shutting down are
// refused instead of holding shutdown up. Does nothing when no thread pool
// exists. Scopes nest; per thread.

namespace base {

class ScopedThreadPoolPostGuard {
 public:
  ScopedThreadPoolPostGuard();
  ScopedThreadPoolPostGuard(const ScopedThreadPoolPostGuard&) = delete;
  ScopedThreadPoolPostGuard& operator=(const ScopedThreadPoolPostGuard&) =
      delete;
  ~ScopedThreadPoolPostGuard();
};

}  // namespace base

#endif  // BASE_TASK_SCOPED_THREAD_POOL_POST_GUARD_H_
