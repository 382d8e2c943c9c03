/*
 * Keeps one entry per task queue that has a pending delayed wake-up in a binary min-heap stored in
 * a vector and ordered by each wake-up's latest time. Every move of an entry goes through Place,
 * which records the entry's slot in the queue itself, so a queue can be repositioned or removed
 * without a search. SetNextWakeUpForQueue inserts, moves or erases a queue's entry and compares
 * the heap top before and after, calling the subclass's OnNextWakeUpChanged only when the top
 * differs. MoveReadyDelayedTasksToWorkQueues drains due queues from the top and relies on each
 * queue's OnWakeUp to reset its own entry.
 */
#include "base/task/sequence_manager/wake_up_queue.h"

#include <limits>
#include <utility>

#include "base/check.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/task_queue_impl.h"

namespace base::sequence_manager::internal {

WakeUpQueue::WakeUpQueue(RefPtr<AssociatedThreadId> associated_thread)
    : associated_thread_(std::move(associated_thread)) {}

WakeUpQueue::~WakeUpQueue() {
  // Clears the slot of every remaining queue so that no queue that outlives the heap still holds
  // an index into it.
  for (Entry& entry : heap_) entry.queue->set_wake_up_heap_index(-1);
}

void WakeUpQueue::SetNextWakeUpForQueue(TaskQueueImpl* queue, LazyNow* lazy_now,
                                        std::optional<WakeUp> wake_up) {
  associated_thread_->CheckInSequence();
  const std::optional<WakeUp> previous = GetNextDelayedWakeUp();
  // -1 means the queue has no entry; any other value is its slot in heap_.
  const int64_t index = queue->wake_up_heap_index();
  if (wake_up) {
    const Entry entry{*wake_up, queue};
    if (index == -1) {
      heap_.push_back(entry);
      SiftUp(heap_.size() - 1, entry);
    } else {
      // A later latest time can only need to move towards the leaves, and an earlier or equal one
      // towards the root. For example, a root at 10 changed to 30, with children at 20 and 25,
      // sifts down into the 20 child's slot.
      const bool later =
          wake_up->latest_time() >
          heap_[static_cast<size_t>(index)].wake_up.latest_time();
      if (later) {
        SiftDown(static_cast<size_t>(index), entry);
      } else {
        SiftUp(static_cast<size_t>(index), entry);
      }
    }
  } else if (index != -1) {
    Erase(static_cast<size_t>(index));
  }
  const std::optional<WakeUp> next = GetNextDelayedWakeUp();
  // A change deeper in the heap costs no notification; only a different top, including the heap
  // becoming empty or non-empty, is reported.
  if (previous != next) OnNextWakeUpChanged(lazy_now, next);
}

std::optional<WakeUp> WakeUpQueue::GetNextDelayedWakeUp() const {
  if (heap_.empty()) return std::nullopt;
  return heap_[0].wake_up;
}

void WakeUpQueue::MoveReadyDelayedTasksToWorkQueues(
    LazyNow* lazy_now, EnqueueOrder enqueue_order) {
  associated_thread_->CheckInSequence();
  // Returning here also skips the refresh loop below when nothing is due.
  if (heap_.empty() || heap_[0].wake_up.earliest_time() > lazy_now->Now()) {
    return;
  }
  // Only the top is tested, and due means earliest time at or before now while the heap is ordered
  // by latest time. So the loop stops at the first top that is not yet due.
  while (!heap_.empty() &&
         heap_[0].wake_up.earliest_time() <= lazy_now->Now()) {
    // Resets the queue's wake-up, so the loop progresses.
    heap_[0].queue->OnWakeUp(lazy_now, enqueue_order);
  }
  // Waking a queue may change the wake-ups of related queues; refresh them
  // only as they reach the top.
  TaskQueueImpl* updated = nullptr;
  // Each refresh may move the top queue's entry and expose another queue. The loop ends once the
  // queue just refreshed is still on top, or the heap is empty.
  while (!heap_.empty() && heap_[0].queue != updated) {
    updated = heap_[0].queue;
    updated->UpdateWakeUp(lazy_now);
  }
}

void WakeUpQueue::RemoveAllCanceledDelayedTasksFromFront(LazyNow* lazy_now) {
  // The loop repeats while the top queue reports that it removed something, since each removal may
  // change that queue's wake-up and so which queue is on top.
  while (!heap_.empty() &&
         heap_[0].queue->RemoveAllCanceledDelayedTasksFromFront(lazy_now)) {
  }
}

// Writing the slot into the queue here keeps each queue's index in step with heap_ through every
// sift.
void WakeUpQueue::Place(size_t index, Entry entry) {
  entry.queue->set_wake_up_heap_index(static_cast<int64_t>(index));
  heap_[index] = entry;
}

// Parents are moved down into the hole rather than swapped, and the entry is written once at the
// end. The strict comparison stops on equal latest times.
void WakeUpQueue::SiftUp(size_t hole, Entry entry) {
  while (hole > 0) {
    const size_t parent = (hole - 1) / 2;
    if (!(heap_[parent].wake_up.latest_time() > entry.wake_up.latest_time())) {
      break;
    }
    Place(hole, heap_[parent]);
    hole = parent;
  }
  Place(hole, entry);
}

void WakeUpQueue::SiftDown(size_t hole, Entry entry) {
  const size_t size = heap_.size();
  for (;;) {
    const size_t left = 2 * hole + 1;
    if (left >= size) break;
    size_t child = left;
    // Picks the child with the smaller latest time; on a tie, the left one.
    if (left + 1 < size && heap_[left].wake_up.latest_time() >
                               heap_[left + 1].wake_up.latest_time()) {
      child = left + 1;
    }
    if (!(entry.wake_up.latest_time() > heap_[child].wake_up.latest_time())) {
      break;
    }
    Place(hole, heap_[child]);
    hole = child;
  }
  Place(hole, entry);
}

void WakeUpQueue::Erase(size_t index) {
  // The erased queue's index is cleared before any other entry is moved into its slot.
  heap_[index].queue->set_wake_up_heap_index(-1);
  const size_t last = heap_.size() - 1;
  if (index == last) {
    heap_.pop_back();
    return;
  }
  const Entry moved = heap_[last];
  heap_.pop_back();
  // The moved entry may belong above or below the hole.
  if (index > 0 && heap_[(index - 1) / 2].wake_up.latest_time() >
                       moved.wake_up.latest_time()) {
    // Example with latest times [1,5,2,8,9,3]: erasing slot 4 moves 3 there, its parent 5 is
    // larger, so 5 drops to slot 4 and 3 settles at slot 1, giving [1,3,2,8,5].
    SiftUp(index, moved);
  } else {
    SiftDown(index, moved);
  }
}

DefaultWakeUpQueue::DefaultWakeUpQueue(
    RefPtr<AssociatedThreadId> associated_thread,
    SequenceManagerImpl* sequence_manager)
    : WakeUpQueue(std::move(associated_thread)),
      sequence_manager_(sequence_manager) {}

DefaultWakeUpQueue::~DefaultWakeUpQueue() = default;

void DefaultWakeUpQueue::UnregisterQueue(TaskQueueImpl* queue) {
  // Clearing may change the top, and the manager's notification needs a clock, so one is built
  // here.
  LazyNow lazy_now(sequence_manager_->main_thread_clock());
  SetNextWakeUpForQueue(queue, &lazy_now, std::nullopt);
}

const char* DefaultWakeUpQueue::GetName() const { return "DefaultWakeUpQueue"; }

void DefaultWakeUpQueue::OnNextWakeUpChanged(LazyNow* lazy_now,
                                             std::optional<WakeUp> wake_up) {
  sequence_manager_->SetNextWakeUp(lazy_now, wake_up);
}

NonWakingWakeUpQueue::NonWakingWakeUpQueue(
    RefPtr<AssociatedThreadId> associated_thread)
    : WakeUpQueue(std::move(associated_thread)) {}

NonWakingWakeUpQueue::~NonWakingWakeUpQueue() = default;

void NonWakingWakeUpQueue::UnregisterQueue(TaskQueueImpl* queue) {
  // A null clock is enough here because this class's OnNextWakeUpChanged never reads it.
  SetNextWakeUpForQueue(queue, nullptr, std::nullopt);
}

const char* NonWakingWakeUpQueue::GetName() const {
  return "NonWakingWakeUpQueue";
}

// Ignoring the change means the top of this heap is never passed to the sequence manager.
void NonWakingWakeUpQueue::OnNextWakeUpChanged(LazyNow*,
                                               std::optional<WakeUp>) {}

ValueDict WakeUpQueue::AsValue(TimeTicks now) const {
  ValueDict state;
  state.SetCString("name", GetName());
  // Guards the narrowing cast to int32 below.
  CHECK(heap_.size() <=
        static_cast<size_t>(std::numeric_limits<int32_t>::max()));
  state.SetInt("registered_delay_count", static_cast<int32_t>(heap_.size()));
  if (!heap_.empty()) {
    // Uses the top wake-up's time field rather than its latest time; the result is negative once
    // that time has passed.
    state.SetDouble("next_delay_ms",
                    (heap_.front().wake_up.time - now).InMillisecondsF());
  }
  return state;
}

}  // namespace base::sequence_manager::internal
