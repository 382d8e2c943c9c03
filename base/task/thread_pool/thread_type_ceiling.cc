/*
 * Keeps three per-thread values that pool code sets around the tasks it runs and reads when
 * posting: a thread-type ceiling, a flag telling whether that ceiling is set, and the current task
 * priority. Each scoped class saves the previous values in its constructor and restores them in
 * its destructor, so scopes must end in reverse order of creation.
 */
#include "base/task/thread_pool/thread_type_ceiling.h"

#include <algorithm>

namespace base {

namespace {

constinit thread_local ThreadType g_ceiling = ThreadType::kDefault;
// Kept apart from the ceiling so that a ceiling equal to kDefault still counts as set.
constinit thread_local bool g_ceiling_set = false;
constinit thread_local TaskPriority g_task_priority =
    TaskPriority::kUserBlocking;

}  // namespace

uint32_t EffectivePriority(const TaskTraits& traits,
                           ThreadType posting_thread_type) {
  if (traits.has_thread_type()) {
    // A thread type larger than the posting thread's is capped at the poster's type; without a
    // thread type the priority value is returned instead.
    return static_cast<uint32_t>(
        std::min(traits.thread_type(), posting_thread_type));
  }
  return static_cast<uint32_t>(traits.priority());
}

ThreadType GetCurrentThreadTypeCeiling() {
  return g_ceiling_set ? g_ceiling : GetCurrentThreadType();
}

ScopedThreadTypeCeiling::ScopedThreadTypeCeiling(ThreadType type)
    : previous_type_(g_ceiling), previous_set_(g_ceiling_set) {
  // Capped by the thread's own type, not by any enclosing ceiling.
  g_ceiling = std::min(GetCurrentThreadType(), type);
  g_ceiling_set = true;
}

ScopedThreadTypeCeiling::~ScopedThreadTypeCeiling() {
  g_ceiling = previous_type_;
  g_ceiling_set = previous_set_;
}

TaskPriority GetTaskPriorityForCurrentThread() { return g_task_priority; }

ScopedSetTaskPriorityForCurrentThread::ScopedSetTaskPriorityForCurrentThread(
    TaskPriority priority)
    : previous_(g_task_priority) {
  g_task_priority = priority;
}

ScopedSetTaskPriorityForCurrentThread::
    ~ScopedSetTaskPriorityForCurrentThread() {
  g_task_priority = previous_;
}

}  // namespace base
