#include "base/task/scoped_thread_pool_post_guard.h"

namespace base {

// The process-wide thread pool does not exist yet in this tree, so there is
// no pool to tell; once it does, these raise and lower the calling thread's
// count through its BeginFizzlingBlockShutdownTasks and
// EndFizzlingBlockShutdownTasks when GetGlobalThreadPool() is not null.
ScopedThreadPoolPostGuard::ScopedThreadPoolPostGuard() = default;

ScopedThreadPoolPostGuard::~ScopedThreadPoolPostGuard() = default;

}  // namespace base
