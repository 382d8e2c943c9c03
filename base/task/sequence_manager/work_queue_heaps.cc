/*
 * Keeps one binary min-heap per priority, each holding an entry for every runnable WorkQueue keyed
 * by its front TaskOrder. Each entry's slot is mirrored into the queue's heap index. WorkQueue
 * calls the On* hooks whenever its front changes, while AddQueue, RemoveQueue and ChangeSetIndex
 * attach, detach or move queues between priorities. The observer is told when a priority's heap
 * goes from empty to non-empty or back, and GetOldestQueueInSet reads a heap's top. A queue with
 * no front order, because it is empty or fenced, holds no entry.
 */
#include "base/task/sequence_manager/work_queue_heaps.h"

#include <utility>

#include "base/check.h"
#include "base/task/sequence_manager/work_queue.h"

namespace base::sequence_manager::internal {

WorkQueueHeaps::WorkQueueHeaps(const char* name, Observer* observer,
                               size_t priority_count)
    : name_(name), heaps_(priority_count), observer_(observer) {}

// Clears the slot of every queue still held, so none keeps an index into freed heaps.
WorkQueueHeaps::~WorkQueueHeaps() {
  for (Heap& heap : heaps_) {
    for (Entry& entry : heap) entry.queue->set_heap_index(-1);
  }
}

WorkQueueHeaps::Heap& WorkQueueHeaps::HeapFor(size_t priority) {
  // Priorities run from 0 to one less than the count given at construction.
  CHECK(priority < heaps_.size());
  return heaps_[priority];
}

void WorkQueueHeaps::AddQueue(WorkQueue* queue, size_t priority) {
  Heap& heap = HeapFor(priority);
  // The heaps and the priority are recorded even when the queue has no runnable front, so that a
  // later push knows which heap to join.
  queue->AssignToWorkQueueHeaps(this);
  queue->AssignSetIndex(priority);
  const std::optional<TaskOrder> order = queue->GetFrontTaskOrder();
  if (!order) return;
  const bool was_empty = heap.empty();
  Insert(heap, Entry{*order, queue});
  if (was_empty) observer_->WorkQueueSetBecameNonEmpty(priority);
}

void WorkQueueHeaps::RemoveQueue(WorkQueue* queue) {
  const size_t priority = queue->work_queue_set_index();
  // The queue is detached first, so it is detached even when it held no entry.
  queue->AssignToWorkQueueHeaps(nullptr);
  if (queue->heap_index() == -1) return;
  Heap& heap = HeapFor(priority);
  Erase(heap, static_cast<size_t>(queue->heap_index()));
  if (heap.empty()) observer_->WorkQueueSetBecameEmpty(priority);
}

void WorkQueueHeaps::ChangeSetIndex(WorkQueue* queue, size_t priority) {
  const size_t old_priority = queue->work_queue_set_index();
  Heap& new_heap = HeapFor(priority);
  queue->AssignSetIndex(priority);
  const std::optional<TaskOrder> order = queue->GetFrontTaskOrder();
  // A queue with no entry only takes the new priority; it joins the new heap when it becomes
  // runnable.
  if (!order || queue->heap_index() == -1) return;
  Heap& old_heap = HeapFor(old_priority);
  Erase(old_heap, static_cast<size_t>(queue->heap_index()));
  const bool was_empty = new_heap.empty();
  Insert(new_heap, Entry{*order, queue});
  // Observers hear that the new set is non-empty before they hear that the old set is empty.
  if (was_empty) observer_->WorkQueueSetBecameNonEmpty(priority);
  if (old_heap.empty()) observer_->WorkQueueSetBecameEmpty(old_priority);
}

void WorkQueueHeaps::OnFrontTaskChanged(WorkQueue* queue) {
  const size_t priority = queue->work_queue_set_index();
  Heap& heap = HeapFor(priority);
  const std::optional<TaskOrder> order = queue->GetFrontTaskOrder();
  const int64_t index = queue->heap_index();
  if (order) {
    if (index == -1) {
      // Not in the heap yet (a refill made it runnable).
      const bool was_empty = heap.empty();
      Insert(heap, Entry{*order, queue});
      if (was_empty) observer_->WorkQueueSetBecameNonEmpty(priority);
    } else {
      // Already present, so the entry is moved to match the new front order.
      Replace(heap, static_cast<size_t>(index), Entry{*order, queue});
    }
    return;
  }
  // Neither runnable nor present: nothing to remove.
  if (index == -1) return;
  Erase(heap, static_cast<size_t>(index));
  if (heap.empty()) observer_->WorkQueueSetBecameEmpty(priority);
}

void WorkQueueHeaps::OnTaskPushedToEmptyQueue(WorkQueue* queue) {
  const size_t priority = queue->work_queue_set_index();
  Heap& heap = HeapFor(priority);
  const std::optional<TaskOrder> order = queue->GetFrontTaskOrder();
  // Callers must only report a queue that is now runnable and still absent.
  CHECK(order);
  CHECK(queue->heap_index() == -1);
  const bool was_empty = heap.empty();
  Insert(heap, Entry{*order, queue});
  if (was_empty) observer_->WorkQueueSetBecameNonEmpty(priority);
}

void WorkQueueHeaps::OnPopMinQueue(WorkQueue* queue) {
  const size_t priority = queue->work_queue_set_index();
  Heap& heap = HeapFor(priority);
  // The popped queue must be the top of its heap; its new front either replaces the top or the
  // entry is dropped.
  CHECK(!heap.empty() && heap[0].queue == queue);
  if (const std::optional<TaskOrder> order = queue->GetFrontTaskOrder()) {
    Replace(heap, 0, Entry{*order, queue});
    return;
  }
  Erase(heap, 0);
  if (heap.empty()) observer_->WorkQueueSetBecameEmpty(priority);
}

void WorkQueueHeaps::OnQueueBlocked(WorkQueue* queue) {
  // A queue with no entry needs no change.
  if (queue->heap_index() == -1) return;
  const size_t priority = queue->work_queue_set_index();
  Heap& heap = HeapFor(priority);
  Erase(heap, static_cast<size_t>(queue->heap_index()));
  if (heap.empty()) observer_->WorkQueueSetBecameEmpty(priority);
}

std::optional<WorkQueueHeaps::OldestQueue> WorkQueueHeaps::GetOldestQueueInSet(
    size_t priority) const {
  CHECK(priority < heaps_.size());
  const Heap& heap = heaps_[priority];
  if (heap.empty()) return std::nullopt;
  // The top entry is the runnable queue whose front has the smallest TaskOrder in this priority.
  return OldestQueue{heap[0].queue, heap[0].order};
}

bool WorkQueueHeaps::IsSetEmpty(size_t priority) const {
  CHECK(priority < heaps_.size());
  return heaps_[priority].empty();
}

// Every move passes through here, so each queue's heap index always matches its slot.
void WorkQueueHeaps::Place(Heap& heap, size_t index, Entry entry) {
  entry.queue->set_heap_index(static_cast<int64_t>(index));
  heap[index] = entry;
}

void WorkQueueHeaps::Insert(Heap& heap, Entry entry) {
  heap.push_back(entry);
  SiftUp(heap, heap.size() - 1, entry);
}

void WorkQueueHeaps::SiftUp(Heap& heap, size_t hole, Entry entry) {
  while (hole > 0) {
    const size_t parent = (hole - 1) / 2;
    // The strict comparison keeps an entry below a parent with an equal order.
    if (!(heap[parent].order > entry.order)) break;
    Place(heap, hole, heap[parent]);
    hole = parent;
  }
  Place(heap, hole, entry);
}

void WorkQueueHeaps::SiftDown(Heap& heap, size_t hole, Entry entry) {
  const size_t size = heap.size();
  for (;;) {
    const size_t left = 2 * hole + 1;
    if (left >= size) break;
    size_t child = left;
    // Picks the child with the smaller order; on a tie, the left one.
    if (left + 1 < size && heap[left].order > heap[left + 1].order) {
      child = left + 1;
    }
    if (!(entry.order > heap[child].order)) break;
    Place(heap, hole, heap[child]);
    hole = child;
  }
  Place(heap, hole, entry);
}

void WorkQueueHeaps::Erase(Heap& heap, size_t index) {
  heap[index].queue->set_heap_index(-1);
  const size_t last = heap.size() - 1;
  if (index == last) {
    heap.pop_back();
    return;
  }
  const Entry moved = heap[last];
  heap.pop_back();
  // Walk the hole down to a leaf along the smaller children, then let the
  // former last entry rise from there.
  size_t hole = index;
  const size_t size = heap.size();
  for (;;) {
    const size_t left = 2 * hole + 1;
    if (left >= size) break;
    size_t child = left;
    if (left + 1 < size && heap[left].order > heap[left + 1].order) {
      child = left + 1;
    }
    Place(heap, hole, heap[child]);
    hole = child;
  }
  // The former last entry starts at a leaf, so rising is the only move it can need.
  SiftUp(heap, hole, moved);
}

void WorkQueueHeaps::Replace(Heap& heap, size_t index, Entry entry) {
  // The new order is compared with the old key still in the slot. Example: old 5 and new 8 sift
  // down, while new 3 sifts up.
  const bool greater = entry.order > heap[index].order;
  // The sift's final Place writes the index again for the entry's queue.
  heap[index].queue->set_heap_index(-1);
  if (greater) {
    SiftDown(heap, index, entry);
  } else {
    SiftUp(heap, index, entry);
  }
}

}  // namespace base::sequence_manager::internal
