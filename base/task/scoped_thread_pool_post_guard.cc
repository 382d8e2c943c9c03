/*
 * Brackets a scope with begin and end calls on the global thread pool; each end looks the pool up
 * again and skips the call when none exists.
 */
#include "base/task/scoped_thread_pool_post_guard.h"

#include "base/task/thread_pool/thread_pool_instance.h"

namespace base {

ScopedThreadPoolPostGuard::ScopedThreadPoolPostGuard() {
  if (ThreadPool* pool = GetGlobalThreadPool()) {
    pool->BeginFizzlingBlockShutdownTasks();
  }
}

ScopedThreadPoolPostGuard::~ScopedThreadPoolPostGuard() {
  if (ThreadPool* pool = GetGlobalThreadPool()) {
    pool->EndFizzlingBlockShutdownTasks();
  }
}

}  // namespace base
