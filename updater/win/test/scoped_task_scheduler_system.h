#ifndef UPDATER_WIN_TEST_SCOPED_TASK_SCHEDULER_SYSTEM_H_
#define UPDATER_WIN_TEST_SCOPED_TASK_SCHEDULER_SYSTEM_H_

// The test programs' `GetTaskSchedulerSystem()`: the system's own until a
// test sets another. Shipped programs link the system's own alone.

#include "updater/win/task_scheduler.h"

namespace updater {

// Null restores the system's own. `system` must outlive its use.
void SetTaskSchedulerSystemForTesting(const TaskScheduler::System* system);

}  // namespace updater

#endif  // UPDATER_WIN_TEST_SCOPED_TASK_SCHEDULER_SYSTEM_H_
