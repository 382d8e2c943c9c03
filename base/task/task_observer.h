#ifndef BASE_TASK_TASK_OBSERVER_H_
#define BASE_TASK_TASK_OBSERVER_H_

// TaskObserver: told before and after each task that a thread's sequence
// manager runs, on that thread.

#include "base/task/common/pool_task.h"

namespace base {

class TaskObserver {
 public:
  // `was_blocked_or_low_priority`: the task waited behind a fence or in a
  // queue of less than default priority.
  virtual void WillProcessTask(const PoolTask& task,
                               bool was_blocked_or_low_priority) = 0;
  virtual void DidProcessTask(const PoolTask& task) = 0;

 protected:
  virtual ~TaskObserver() = default;
};

}  // namespace base

#endif  // BASE_TASK_TASK_OBSERVER_H_
