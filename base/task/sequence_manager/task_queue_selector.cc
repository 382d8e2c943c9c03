/*
 * Chooses which work queue runs next from two WorkQueueHeaps, one for delayed and one for
 * immediate work queues, each split into one set per priority, with this selector as their
 * observer. The heaps report when a priority's set empties or fills; the selector counts these per
 * priority and keeps one bit per priority that has work in `active_priorities_`. Selection reads
 * that mask, then asks the heaps for the oldest queue of the chosen priority. AddQueue must come
 * before a queue's work queues can report anything.
 */
#include "base/task/sequence_manager/task_queue_selector.h"

#include <bit>
#include <utility>

#include "base/check.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "base/task/sequence_manager/work_queue.h"

namespace base::sequence_manager::internal {

TaskQueueSelector::TaskQueueSelector(
    RefPtr<AssociatedThreadId> associated_thread, size_t priority_count)
    : associated_thread_(std::move(associated_thread)),
      non_empty_set_counts_(priority_count, 0),
      delayed_heaps_("delayed", this, priority_count),
      immediate_heaps_("immediate", this, priority_count) {
  // Each priority owns one bit of the 64-bit `active_priorities_`, so 64 priorities is the limit.
  CHECK(priority_count <= 64);
}

TaskQueueSelector::~TaskQueueSelector() = default;

void TaskQueueSelector::AddQueue(TaskQueueImpl* queue, size_t priority) {
  delayed_heaps_.AddQueue(queue->delayed_work_queue(), priority);
  immediate_heaps_.AddQueue(queue->immediate_work_queue(), priority);
}

// A disabled queue's work queues are not removed from the heaps here.
void TaskQueueSelector::RemoveQueue(TaskQueueImpl* queue) {
  if (!queue->IsQueueEnabled()) return;
  delayed_heaps_.RemoveQueue(queue->delayed_work_queue());
  immediate_heaps_.RemoveQueue(queue->immediate_work_queue());
}

// An enabled queue is moved between sets in both heaps; a disabled one only has the set index
// stored on its two work queues.
void TaskQueueSelector::SetQueuePriority(TaskQueueImpl* queue,
                                         size_t priority) {
  if (queue->IsQueueEnabled()) {
    delayed_heaps_.ChangeSetIndex(queue->delayed_work_queue(), priority);
    immediate_heaps_.ChangeSetIndex(queue->immediate_work_queue(), priority);
    return;
  }
  queue->delayed_work_queue()->AssignSetIndex(priority);
  queue->immediate_work_queue()->AssignSetIndex(priority);
}

// The count per priority tracks how many of the two heaps have a non-empty set there (0 to 2); the
// bit is cleared only when both sets are empty.
void TaskQueueSelector::WorkQueueSetBecameEmpty(size_t priority) {
  CHECK(priority < non_empty_set_counts_.size());
  if (--non_empty_set_counts_[priority] == 0) {
    active_priorities_ &= ~(uint64_t{1} << priority);
  }
}

// Only the change from 0 to 1 sets the bit, and the observer hears only when the whole mask was
// zero before.
void TaskQueueSelector::WorkQueueSetBecameNonEmpty(size_t priority) {
  CHECK(priority < non_empty_set_counts_.size());
  if (++non_empty_set_counts_[priority] != 1) return;
  const bool had_work = active_priorities_ != 0;
  active_priorities_ |= uint64_t{1} << priority;
  if (!had_work && observer_) observer_->OnWorkAvailable();
}

// A set bit alone is not enough, because it may stand for delayed work only.
std::optional<size_t> TaskQueueSelector::FirstPriorityWithImmediateWork(
    size_t from) const {
  for (size_t p = from; p < non_empty_set_counts_.size(); ++p) {
    if ((active_priorities_ & (uint64_t{1} << p)) &&
        !immediate_heaps_.IsSetEmpty(p)) {
      return p;
    }
  }
  return std::nullopt;
}

std::optional<size_t> TaskQueueSelector::GetHighestPendingPriority(
    SelectTaskOption option) const {
  if (!active_priorities_) return std::nullopt;
  // The lowest set bit is the most important priority: a mask of 0b1100 gives 2.
  const size_t highest = std::countr_zero(active_priorities_);
  if (option == SelectTaskOption::kDefault) return highest;
  return FirstPriorityWithImmediateWork(highest);
}

WorkQueue* TaskQueueSelector::ChooseImmediateOrDelayedTaskWithPriority(
    size_t priority) const {
  const auto immediate = immediate_heaps_.GetOldestQueueInSet(priority);
  const auto delayed = delayed_heaps_.GetOldestQueueInSet(priority);
  // On equal orders the delayed queue wins, because `<` is false.
  if (immediate && delayed) {
    return immediate->order < delayed->order ? immediate->queue
                                             : delayed->queue;
  }
  if (immediate) return immediate->queue;
  return delayed ? delayed->queue : nullptr;
}

WorkQueue* TaskQueueSelector::SelectWorkQueueToService(
    SelectTaskOption option) {
  associated_thread_->CheckInSequence();
  if (!active_priorities_) return nullptr;
  const size_t priority = std::countr_zero(active_priorities_);

  // This path leaves `immediate_starvation_count_` unchanged.
  if (option == SelectTaskOption::kSkipDelayedTask) {
    const std::optional<size_t> with_immediate =
        FirstPriorityWithImmediateWork(priority);
    if (!with_immediate) return nullptr;
    return immediate_heaps_.GetOldestQueueInSet(*with_immediate)->queue;
  }

  WorkQueue* chosen = nullptr;
  // A set bit means at least one of the two sets is non-empty, so when no immediate queue exists
  // the delayed lookup is not null.
  if (immediate_starvation_count_ >= kMaxDelayedStarvationTasks) {
    if (auto immediate = immediate_heaps_.GetOldestQueueInSet(priority)) {
      chosen = immediate->queue;
    } else {
      chosen = delayed_heaps_.GetOldestQueueInSet(priority)->queue;
    }
  } else {
    chosen = ChooseImmediateOrDelayedTaskWithPriority(priority);
  }
  // Three delayed choices in a row while immediate work of the same priority waits raise the count
  // to 3, so the fourth selection takes the immediate queue and resets the count to 0.
  if (chosen->queue_type() == WorkQueue::QueueType::kDelayed &&
      !immediate_heaps_.IsSetEmpty(priority)) {
    ++immediate_starvation_count_;
  } else {
    immediate_starvation_count_ = 0;
  }
  return chosen;
}

ValueDict TaskQueueSelector::AsValue() const {
  ValueDict state;
  state.SetInt("immediate_starvation_count", immediate_starvation_count_);
  return state;
}

}  // namespace base::sequence_manager::internal
