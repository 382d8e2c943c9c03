#include "base/synchronization/lock.h"

namespace base {

void Lock::AcquireContended() { ::AcquireSRWLockExclusive(&native_); }

}  // namespace base
