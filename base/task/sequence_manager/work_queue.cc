/*
 * Holds one task queue's ready tasks in a TaskDeque and keeps the owning WorkQueueHeaps in step
 * with the front that the selector sees. The queue is inserted through OnTaskPushedToEmptyQueue,
 * re-keyed or dropped through OnFrontTaskChanged, advanced through OnPopMinQueue, and removed
 * through OnQueueBlocked. In turn, the heaps write back the queue's heap slot and set index, where
 * a slot of -1 means absent. Immediate queues refill from the owner's incoming queue when a take
 * or a cancel sweep empties them. Bulk pushes go through TaskPusher, which notifies once, from its
 * destructor.
 */
#include "base/task/sequence_manager/work_queue.h"

#include <utility>
#include <vector>

#include "base/check.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "base/task/sequence_manager/work_queue_heaps.h"

namespace base::sequence_manager::internal {

WorkQueue::TaskPusher::TaskPusher(WorkQueue* work_queue)
    : work_queue_(work_queue), was_empty_(work_queue->Empty()) {}

// The moved-from pusher loses its queue, so only the new one notifies.
WorkQueue::TaskPusher::TaskPusher(TaskPusher&& other) noexcept
    : work_queue_(std::exchange(other.work_queue_, nullptr)),
      was_empty_(other.was_empty_) {}

WorkQueue::TaskPusher::~TaskPusher() {
  // Notifies only on an empty-to-non-empty transition across the pusher's lifetime. A pusher
  // created on a non-empty queue never notifies.
  if (!work_queue_ || !was_empty_ || work_queue_->Empty()) return;
  // A fenced queue stays out of the heap here; InsertFence or RemoveFence inserts it once the
  // front is past the fence.
  if (work_queue_->heaps_ && !work_queue_->BlockedByFence()) {
    work_queue_->heaps_->OnTaskPushedToEmptyQueue(work_queue_);
  }
}

void WorkQueue::TaskPusher::Push(Task task) {
  work_queue_->tasks_.push_back(std::move(task));
}

WorkQueue::WorkQueue(TaskQueueImpl* task_queue, const char* name,
                     QueueType type)
    : task_queue_(task_queue), name_(name), type_(type) {}

WorkQueue::~WorkQueue() = default;

const Task* WorkQueue::GetFrontTask() const {
  return tasks_.empty() ? nullptr : &tasks_.front();
}

const Task* WorkQueue::GetBackTask() const {
  return tasks_.empty() ? nullptr : &tasks_.back();
}

bool WorkQueue::BlockedByFence() const {
  if (!fence_) return false;
  // An empty queue with a fence is blocked: every later task comes after
  // the fence.
  if (tasks_.empty()) return true;
  // Example: with fence 10, a front at order 9 is runnable and a front at order 10 is blocked.
  return tasks_.front().task_order() >= *fence_;
}

std::optional<TaskOrder> WorkQueue::GetFrontTaskOrder() const {
  if (tasks_.empty() || BlockedByFence()) return std::nullopt;
  return tasks_.front().task_order();
}

WorkQueue::TaskPusher WorkQueue::CreateTaskPusher() { return TaskPusher(this); }

void WorkQueue::PushNonNestableTaskToFront(Task task) {
  const bool was_empty = Empty();
  const bool was_blocked = BlockedByFence();
  tasks_.push_front(std::move(task));
  if (!heaps_) return;
  if (fence_ && tasks_.front().task_order() >= *fence_) return;
  // An empty or fenced queue had no heap entry, so it is inserted; otherwise its existing entry is
  // re-keyed to the new front.
  if (was_empty || was_blocked) {
    heaps_->OnTaskPushedToEmptyQueue(this);
  } else {
    heaps_->OnFrontTaskChanged(this);
  }
}

void WorkQueue::TakeImmediateIncomingQueueTasks() {
  // The owner fills the deque in place, so it must start empty.
  CHECK(tasks_.empty());
  task_queue_->TakeImmediateIncomingQueueTasks(&tasks_);
  if (tasks_.empty()) return;
  if (heaps_ && !BlockedByFence()) heaps_->OnTaskPushedToEmptyQueue(this);
}

// Requires a non-empty queue with heaps assigned. OnPopMinQueue also requires this queue to be at
// the top of its heap.
Task WorkQueue::TakeTaskFromWorkQueue() {
  Task task = std::move(tasks_.front());
  tasks_.pop_front();
  // Refill at once so that the heaps see the right front below.
  if (tasks_.empty() && type_ == QueueType::kImmediate) {
    task_queue_->TakeImmediateIncomingQueueTasks(&tasks_);
  }
  heaps_->OnPopMinQueue(this);
  if (task_queue_) task_queue_->TraceQueueSize();
  return task;
}

bool WorkQueue::RemoveAllCanceledTasksFromFront() {
  return RemoveCanceled(/*front_only=*/true);
}

bool WorkQueue::RemoveAllCanceledTasks() {
  return RemoveCanceled(/*front_only=*/false);
}

bool WorkQueue::RemoveCanceled(bool front_only) {
  // Checked on every selection: find out first, without allocating,
  // whether there is anything to remove.
  auto first = tasks_.begin();
  for (; first != tasks_.end(); ++first) {
    CHECK(first->task);
    if (first->IsCanceled()) break;
    if (front_only) return false;
  }
  if (first == tasks_.end()) return false;

  // Cancelled tasks are destroyed only once the queue is consistent again:
  // their destructors may delete the queue's owner.
  std::vector<Task> removed;
  if (front_only) {
    while (!tasks_.empty()) {
      CHECK(tasks_.front().task);
      if (!tasks_.front().IsCanceled()) break;
      removed.push_back(std::move(tasks_.front()));
      tasks_.pop_front();
    }
  } else {
    // Rebuilds the deque from the live tasks, keeping their order.
    TaskDeque kept;
    for (Task& task : tasks_) {
      CHECK(task.task);
      if (task.IsCanceled()) {
        removed.push_back(std::move(task));
      } else {
        kept.push_back(std::move(task));
      }
    }
    tasks_.swap(kept);
  }
  if (tasks_.empty() && type_ == QueueType::kImmediate) {
    task_queue_->TakeImmediateIncomingQueueTasks(&tasks_);
  }
  // OnFrontTaskChanged either re-keys the entry or erases it when the new front is missing or
  // fenced.
  if (heap_index_ != -1) {
    CHECK(heaps_);
    heaps_->OnFrontTaskChanged(this);
  } else if (heaps_ && !tasks_.empty() && !BlockedByFence()) {
    // A refill made an empty queue runnable.
    heaps_->OnTaskPushedToEmptyQueue(this);
  }
  if (task_queue_) task_queue_->TraceQueueSize();
  return true;
}

// Example: front at order 12 and old fence 10 (blocked); a new fence of 15 unblocks it, inserts it
// into the heap and returns true. A fence at or below the front removes any heap entry instead.
bool WorkQueue::InsertFence(TaskOrder fence) {
  const bool was_blocked = BlockedByFence();
  InsertFenceSilently(fence);
  if (!heaps_) return false;
  if (!Empty() && was_blocked && !BlockedByFence()) {
    heaps_->OnTaskPushedToEmptyQueue(this);
    return true;
  }
  if (BlockedByFence()) heaps_->OnQueueBlocked(this);
  return false;
}

// The heaps are not told, so the caller must keep them consistent.
void WorkQueue::InsertFenceSilently(TaskOrder fence) { fence_ = fence; }

bool WorkQueue::RemoveFence() {
  const bool was_blocked = BlockedByFence();
  fence_.reset();
  // Only a previously blocked, non-empty queue needs inserting; an empty queue waits for a push.
  if (heaps_ && !Empty() && was_blocked) {
    heaps_->OnTaskPushedToEmptyQueue(this);
    return true;
  }
  return false;
}

ValueList WorkQueue::AsValue(TimeTicks now) const {
  ValueList tasks;
  for (size_t i = 0; i < tasks_.size(); ++i) {
    tasks.AppendDict(TaskQueueImpl::TaskAsValue(tasks_.at(i), now));
  }
  return tasks;
}

}  // namespace base::sequence_manager::internal
