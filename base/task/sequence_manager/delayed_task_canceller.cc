/*
 * Lets a task queue's delayed task be cancelled through its handle; the handle stays valid while
 * weak pointers to it exist and have not been invalidated.
 */
#include "base/task/sequence_manager/delayed_task_canceller.h"

#include "base/task/sequence_manager/task_queue_impl.h"

namespace base::sequence_manager::internal {

DelayedTaskCanceller::DelayedTaskCanceller(TaskQueueImpl* outer)
    : outer_(outer) {}

DelayedTaskCanceller::~DelayedTaskCanceller() = default;

bool DelayedTaskCanceller::IsValid() const {
  return factory_.HasWeakPointers();
}

void DelayedTaskCanceller::CancelTask() {
  if (!IsValid()) return;
  factory_.InvalidateWeakPointers();
  // A position of -1 means the task is not in the heap; otherwise the owning queue removes the
  // entry at that position.
  if (heap_position_ != -1) outer_->RemoveCancelableTask(heap_position_);
}

}  // namespace base::sequence_manager::internal
