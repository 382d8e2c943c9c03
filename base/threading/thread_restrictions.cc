/*
 * Keeps three per-thread restriction flags and the restorers that put a flag back. Each setter
 * saves the flag's current value in a ThreadRestrictionRestorer, then writes the new one. The
 * restorer's destructor, or an earlier RestoreThreadRestrictionFlag, writes the saved value back
 * once. The two Scoped classes clear a flag for their lifetime and bracket it with a trace event.
 */
#include "base/threading/thread_restrictions.h"

#include "base/trace_event/trace_event.h"

namespace base {

namespace {

constinit thread_local bool g_blocking_disallowed = false;
constinit thread_local bool g_sync_primitives_disallowed = false;
constinit thread_local bool g_singletons_disallowed = false;

}  // namespace

ThreadRestrictionRestorer SetThreadRestrictionFlag(bool* flag, bool value) {
  // Built before the write so it keeps the old value: a flag at true set to false saves true.
  ThreadRestrictionRestorer restorer(flag, *flag);
  *flag = value;
  return restorer;
}

ThreadRestrictionRestorer::ThreadRestrictionRestorer(
    ThreadRestrictionRestorer&& other)
    : flag_(other.flag_), previous_(other.previous_) {
  // A null flag makes the moved-from object's destructor do nothing, so only one restore happens.
  other.flag_ = nullptr;
}

ThreadRestrictionRestorer::~ThreadRestrictionRestorer() {
  RestoreThreadRestrictionFlag(*this);
}

void RestoreThreadRestrictionFlag(ThreadRestrictionRestorer& restorer) {
  // Null means already restored or moved from.
  if (!restorer.flag_) {
    return;
  }
  *restorer.flag_ = restorer.previous_;
  restorer.flag_ = nullptr;
}

ThreadRestrictionRestorer DisallowBlockingForScope() {
  return SetThreadRestrictionFlag(&g_blocking_disallowed, true);
}

ThreadRestrictionRestorer DisallowSyncPrimitivesForScope() {
  return SetThreadRestrictionFlag(&g_sync_primitives_disallowed, true);
}

ThreadRestrictionRestorer AllowSyncPrimitivesForScope() {
  return SetThreadRestrictionFlag(&g_sync_primitives_disallowed, false);
}

ThreadRestrictionRestorer DisallowSingletonsForScope() {
  return SetThreadRestrictionFlag(&g_singletons_disallowed, true);
}

// No restorer exists here, but an enclosing DisallowSingletonsForScope restorer still writes its
// saved value back when it ends.
void DisallowSingletonsForThread() { g_singletons_disallowed = true; }

ThreadRestrictionFlags GetCurrentThreadRestrictionFlags() {
  return {g_blocking_disallowed, g_sync_primitives_disallowed,
          g_singletons_disallowed};
}

ScopedAllowBlocking::ScopedAllowBlocking(const Location& location)
    : restorer_(SetThreadRestrictionFlag(&g_blocking_disallowed, false)) {
  TRACE_EVENT_BEGIN("base", "ScopedAllowBlocking", location);
}

// The trace ends in the body, before the member restorer_ puts the flag back.
ScopedAllowBlocking::~ScopedAllowBlocking() { TRACE_EVENT_END("base"); }

ScopedAllowBaseSyncPrimitivesOutsideBlockingScope::
    ScopedAllowBaseSyncPrimitivesOutsideBlockingScope(const Location& location)
    : restorer_(
          SetThreadRestrictionFlag(&g_sync_primitives_disallowed, false)) {
  TRACE_EVENT_BEGIN("base", "ScopedAllowBaseSyncPrimitivesOutsideBlockingScope",
                    location);
}

ScopedAllowBaseSyncPrimitivesOutsideBlockingScope::
    ~ScopedAllowBaseSyncPrimitivesOutsideBlockingScope() {
  TRACE_EVENT_END("base");
}

}  // namespace base
