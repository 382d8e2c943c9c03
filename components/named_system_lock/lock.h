#ifndef COMPONENTS_NAMED_SYSTEM_LOCK_LOCK_H_
#define COMPONENTS_NAMED_SYSTEM_LOCK_LOCK_H_

// `NamedSystemLock` is a held, named Windows mutex: an object exists only
// while this process holds the mutex, and destroying it releases the mutex.
// A mutex belongs to the thread whose wait succeeded, so a holder drops its
// lock on the thread that took it. The lock excludes processes; a second
// acquisition by the owning thread succeeds at once and each object
// releases once.

#include <windows.h>

#include <memory>
#include <string>

#include "base/time/time.h"
#include "base/win/scoped_handle.h"

namespace named_system_lock {

class NamedSystemLock {
 public:
  // Opens or creates the mutex `name` with `attributes` (null for the
  // process's default security) and waits up to `wait` for it: Max() waits
  // without limit, zero or less does not wait. A mutex left behind by a
  // holder that ended counts as taken. Null on timeout or when the mutex
  // cannot be made (a name in use by another kind of object, access
  // denied).
  static std::unique_ptr<NamedSystemLock> Acquire(
      const std::wstring& name, SECURITY_ATTRIBUTES* attributes,
      base::TimeDelta wait);

  NamedSystemLock(const NamedSystemLock&) = delete;
  NamedSystemLock& operator=(const NamedSystemLock&) = delete;
  ~NamedSystemLock();

 private:
  explicit NamedSystemLock(base::win::ScopedWinHandle mutex);

  base::win::ScopedWinHandle mutex_;
};

using ScopedLock = std::unique_ptr<NamedSystemLock>;

}  // namespace named_system_lock

#endif  // COMPONENTS_NAMED_SYSTEM_LOCK_LOCK_H_
