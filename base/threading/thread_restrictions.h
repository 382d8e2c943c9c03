#ifndef BASE_THREADING_THREAD_RESTRICTIONS_H_
#define BASE_THREADING_THREAD_RESTRICTIONS_H_

// Per-thread restriction flags: blocking disallowed, base synchronisation
// primitives disallowed, singletons disallowed. All are clear when a thread
// starts. Scoped objects set or clear one flag and put the previous value
// back at their end; scopes nest and must end in reverse order.
//
// The flags are bookkeeping: nothing refuses to block, wait or use a
// singleton because a flag is set.

#include "base/location.h"

namespace base {

// Remembers one flag's previous value; its end (or
// RestoreThreadRestrictionFlag) writes it back. Moved, never copied.
class [[nodiscard]] ThreadRestrictionRestorer {
 public:
  ThreadRestrictionRestorer(ThreadRestrictionRestorer&& other);
  ThreadRestrictionRestorer& operator=(ThreadRestrictionRestorer&&) = delete;
  ~ThreadRestrictionRestorer();

 private:
  friend ThreadRestrictionRestorer SetThreadRestrictionFlag(bool* flag,
                                                            bool value);
  friend void RestoreThreadRestrictionFlag(ThreadRestrictionRestorer& r);

  ThreadRestrictionRestorer(bool* flag, bool previous)
      : flag_(flag), previous_(previous) {}

  bool* flag_;
  bool previous_;
};

// Writes the saved value back and forgets the flag; a second call does
// nothing.
void RestoreThreadRestrictionFlag(ThreadRestrictionRestorer& restorer);

ThreadRestrictionRestorer DisallowBlockingForScope();
ThreadRestrictionRestorer DisallowSyncPrimitivesForScope();
ThreadRestrictionRestorer AllowSyncPrimitivesForScope();
ThreadRestrictionRestorer DisallowSingletonsForScope();
// For the rest of the calling thread's life.
void DisallowSingletonsForThread();

// The calling thread's flags.
struct ThreadRestrictionFlags {
  bool blocking_disallowed;
  bool sync_primitives_disallowed;
  bool singletons_disallowed;
};
ThreadRestrictionFlags GetCurrentThreadRestrictionFlags();

class ScopedAllowBlocking {
 public:
  explicit ScopedAllowBlocking(const Location& location = FROM_HERE);
  ScopedAllowBlocking(const ScopedAllowBlocking&) = delete;
  ScopedAllowBlocking& operator=(const ScopedAllowBlocking&) = delete;
  ~ScopedAllowBlocking();

 private:
  ThreadRestrictionRestorer restorer_;
};

class ScopedAllowBaseSyncPrimitivesOutsideBlockingScope {
 public:
  explicit ScopedAllowBaseSyncPrimitivesOutsideBlockingScope(
      const Location& location = FROM_HERE);
  ScopedAllowBaseSyncPrimitivesOutsideBlockingScope(
      const ScopedAllowBaseSyncPrimitivesOutsideBlockingScope&) = delete;
  ScopedAllowBaseSyncPrimitivesOutsideBlockingScope& operator=(
      const ScopedAllowBaseSyncPrimitivesOutsideBlockingScope&) = delete;
  ~ScopedAllowBaseSyncPrimitivesOutsideBlockingScope();

 private:
  ThreadRestrictionRestorer restorer_;
};

}  // namespace base

#endif  // BASE_THREADING_THREAD_RESTRICTIONS_H_
