/*
 * Opens or creates a named Windows mutex, waits for it within a time limit, and wraps the held
 * handle in an object whose destructor releases it.
 */
#include "components/named_system_lock/lock.h"

#include <algorithm>

#include "base/logging.h"
#include "base/utf_string_conversions.h"

namespace named_system_lock {

// static
std::unique_ptr<NamedSystemLock> NamedSystemLock::Acquire(
    const std::wstring& name, SECURITY_ATTRIBUTES* attributes,
    base::TimeDelta wait) {
  VLOG(2) << "Trying to acquire the lock: " << base::WideToUtf8(name);
  base::win::ScopedWinHandle mutex(
      ::CreateMutexW(attributes, /*bInitialOwner=*/FALSE, name.c_str()));
  if (!mutex.IsValid()) return nullptr;

  // A wait of zero or less keeps 0 milliseconds, so the call checks once without blocking.
  DWORD milliseconds = 0;
  // Waits too long for a DWORD are clamped just below INFINITE; for example, 60 days would be
  // about 5.2 billion ms and becomes INFINITE - 1.
  if (wait.is_max()) {
    milliseconds = INFINITE;
  } else if (wait.is_positive()) {
    // INFINITE itself must stay reserved for Max().
    milliseconds = static_cast<DWORD>(
        std::min<int64_t>(wait.InMilliseconds(), INFINITE - 1));
  }
  const DWORD result = ::WaitForSingleObject(mutex.Get(), milliseconds);
  // WAIT_ABANDONED also grants ownership to this thread.
  if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) return nullptr;
  VLOG(2) << "Lock acquired: " << base::WideToUtf8(name);
  return std::unique_ptr<NamedSystemLock>(
      new NamedSystemLock(std::move(mutex)));
}

NamedSystemLock::NamedSystemLock(base::win::ScopedWinHandle mutex)
    : mutex_(std::move(mutex)) {}

NamedSystemLock::~NamedSystemLock() {
  ::ReleaseMutex(mutex_.Get());
  VLOG(2) << "Lock released.";
}

}  // namespace named_system_lock
