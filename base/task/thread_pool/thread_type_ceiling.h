#ifndef BASE_TASK_THREAD_POOL_THREAD_TYPE_CEILING_H_
#define BASE_TASK_THREAD_POOL_THREAD_TYPE_CEILING_H_

// Per-thread values the pool sets around each task it runs:
// - the thread-type ceiling: task sources created by a running task are
//   posted at no higher thread type than the task runs at;
// - the current task priority (informational).
// Scopes restore the previous values when they end and must nest.

#include "base/task/thread_pool/task_traits.h"
#include "base/threading/platform_thread.h"

namespace base {

// The override when one is set, else the calling thread's type.
ThreadType GetCurrentThreadTypeCeiling();

class ScopedThreadTypeCeiling {
 public:
  // Caps the calling thread's posting type at min(its type, `type`).
  explicit ScopedThreadTypeCeiling(ThreadType type);
  ScopedThreadTypeCeiling(const ScopedThreadTypeCeiling&) = delete;
  ScopedThreadTypeCeiling& operator=(const ScopedThreadTypeCeiling&) = delete;
  ~ScopedThreadTypeCeiling();

 private:
  const ThreadType previous_type_;
  const bool previous_set_;
};

// User blocking outside pool tasks.
TaskPriority GetTaskPriorityForCurrentThread();

class ScopedSetTaskPriorityForCurrentThread {
 public:
  explicit ScopedSetTaskPriorityForCurrentThread(TaskPriority priority);
  ScopedSetTaskPriorityForCurrentThread(
      const ScopedSetTaskPriorityForCurrentThread&) = delete;
  ScopedSetTaskPriorityForCurrentThread& operator=(
      const ScopedSetTaskPriorityForCurrentThread&) = delete;
  ~ScopedSetTaskPriorityForCurrentThread();

 private:
  const TaskPriority previous_;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_THREAD_TYPE_CEILING_H_
