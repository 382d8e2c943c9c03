#ifndef BASE_TASK_SEQUENCE_MANAGER_DELAYED_TASK_CANCELLER_H_
#define BASE_TASK_SEQUENCE_MANAGER_DELAYED_TASK_CANCELLER_H_

// DelayedTaskCanceller: the delegate behind a DelayedTaskHandle of a task
// queue. The queued task holds a weak pointer to it; the queue keeps the
// task's position in its delayed heap up to date here, so that a cancel
// removes the task at once instead of waiting for its run time. Valid while
// the task has neither run nor been cancelled. Used on the queue's thread.

#include <cstdint>

#include "base/memory/weak_pointer.h"
#include "base/task/delayed_task_handle.h"

namespace base::sequence_manager::internal {

class TaskQueueImpl;

class DelayedTaskCanceller : public DelayedTaskHandle::Delegate {
 public:
  explicit DelayedTaskCanceller(TaskQueueImpl* outer);
  DelayedTaskCanceller(const DelayedTaskCanceller&) = delete;
  DelayedTaskCanceller& operator=(const DelayedTaskCanceller&) = delete;
  ~DelayedTaskCanceller() override;

  bool IsValid() const override;
  void CancelTask() override;

  WeakPointer<DelayedTaskCanceller> GetWeakPointer() const {
    return factory_.GetWeakPointer();
  }
  // The task is about to run: the handle turns invalid.
  void Invalidate() { factory_.InvalidateWeakPointers(); }

  void SetHeapPosition(int64_t position) { heap_position_ = position; }
  void ClearHeapPosition() { heap_position_ = -1; }
  int64_t heap_position() const { return heap_position_; }

 private:
  TaskQueueImpl* const outer_;
  int64_t heap_position_ = -1;
  WeakPointerFactory<DelayedTaskCanceller> factory_{this};
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_DELAYED_TASK_CANCELLER_H_
