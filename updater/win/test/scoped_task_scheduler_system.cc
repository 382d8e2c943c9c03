/*
 * Lets tests replace the TaskScheduler::System that GetTaskSchedulerSystem returns, and falls back
 * to TaskScheduler::OwnSystem while none is set.
 */
#include "updater/win/test/scoped_task_scheduler_system.h"

#include <atomic>

namespace updater {
namespace {

std::atomic<const TaskScheduler::System*> g_system{nullptr};

}  // namespace

const TaskScheduler::System& GetTaskSchedulerSystem() {
  const TaskScheduler::System* system = g_system.load();
  return system ? *system : TaskScheduler::OwnSystem();
}

void SetTaskSchedulerSystemForTesting(const TaskScheduler::System* system) {
  // Only the pointer is kept, and the object is not owned.
  g_system = system;
}

}  // namespace updater
