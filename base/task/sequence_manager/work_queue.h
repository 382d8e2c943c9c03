#ifndef BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_H_
#define BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_H_

// WorkQueue: the ready tasks of one task queue, immediate or delayed, in
// order; the selector picks among the fronts of all work queues through
// their WorkQueueHeaps. A fence (a TaskOrder) blocks every task at or after
// it. The queue tells its heaps whenever its front changes, becomes
// runnable or becomes blocked. Bound thread only.

#include <cstdint>
#include <optional>

#include "base/task/sequence_manager/task_deque.h"
#include "base/task/sequence_manager/tasks.h"
#include "base/values.h"

namespace base::sequence_manager::internal {

class TaskQueueImpl;
class WorkQueueHeaps;

class WorkQueue {
 public:
  enum class QueueType : int32_t { kImmediate = 0, kDelayed = 1 };

  // Collects pushes and tells the heaps once, at its end, when the queue
  // went from empty (or blocked) to runnable.
  class TaskPusher {
   public:
    TaskPusher(TaskPusher&& other) noexcept;
    TaskPusher(const TaskPusher&) = delete;
    TaskPusher& operator=(const TaskPusher&) = delete;
    ~TaskPusher();

    void Push(Task task);

   private:
    friend class WorkQueue;
    explicit TaskPusher(WorkQueue* work_queue);

    WorkQueue* work_queue_;
    bool was_empty_;
  };

  WorkQueue(TaskQueueImpl* task_queue, const char* name, QueueType type);
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;
  ~WorkQueue();

  bool Empty() const { return tasks_.empty(); }
  size_t Size() const { return tasks_.size(); }
  const Task* GetFrontTask() const;
  const Task* GetBackTask() const;
  // None when empty or blocked by the fence.
  std::optional<TaskOrder> GetFrontTaskOrder() const;
  bool BlockedByFence() const;
  // One task dictionary per task, front first (TaskQueueImpl::TaskAsValue).
  ValueList AsValue(TimeTicks now) const;

  TaskPusher CreateTaskPusher();
  void PushNonNestableTaskToFront(Task task);
  // Refills this empty immediate queue from the owner's incoming queue.
  void TakeImmediateIncomingQueueTasks();
  Task TakeTaskFromWorkQueue();
  bool RemoveAllCanceledTasksFromFront();
  bool RemoveAllCanceledTasks();

  // True when the new fence unblocked the front task.
  bool InsertFence(TaskOrder fence);
  void InsertFenceSilently(TaskOrder fence);
  bool RemoveFence();
  std::optional<TaskOrder> fence() const { return fence_; }

  // Written by the heaps.
  void AssignToWorkQueueHeaps(WorkQueueHeaps* heaps) { heaps_ = heaps; }
  void AssignSetIndex(size_t index) { set_index_ = index; }
  void set_heap_index(int64_t index) { heap_index_ = index; }

  WorkQueueHeaps* heaps() const { return heaps_; }
  size_t work_queue_set_index() const { return set_index_; }
  int64_t heap_index() const { return heap_index_; }
  TaskQueueImpl* task_queue() const { return task_queue_; }
  QueueType queue_type() const { return type_; }
  const char* name() const { return name_; }

  // For the owner's swap with its incoming queue.
  TaskDeque& tasks() { return tasks_; }

 private:
  bool RemoveCanceled(bool front_only);

  TaskDeque tasks_;
  WorkQueueHeaps* heaps_ = nullptr;
  TaskQueueImpl* const task_queue_;
  size_t set_index_ = 0;
  int64_t heap_index_ = -1;
  const char* const name_;
  std::optional<TaskOrder> fence_;
  const QueueType type_;
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_H_
