/*
 * Empties the shared table under its exclusive lock; a table that is still null is left alone.
 */
#include "base/test/dump_throttle.h"

#include "base/debug/dump_throttle.h"

namespace base::debug {

void ClearDumpThrottleForTesting() {
  AcquireSRWLockExclusive(&internal::g_dump_throttle_lock);
  if (internal::g_last_dumps) internal::g_last_dumps->clear();
  ReleaseSRWLockExclusive(&internal::g_dump_throttle_lock);
}

}  // namespace base::debug
