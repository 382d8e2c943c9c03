// Alone in its file so that a test program can supply its own Task
// Scheduler at link time (see task_scheduler.h).

#include "updater/win/task_scheduler.h"

namespace updater {

const TaskScheduler::System& GetTaskSchedulerSystem() {
  return TaskScheduler::OwnSystem();
}

}  // namespace updater
