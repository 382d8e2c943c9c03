/*
 * Keeps a thread group's ready sources in a vector-backed binary max-heap. Every move goes through
 * Place(), which writes the new index back into the source, so RemoveSource() and UpdateKey() find
 * an entry without searching. The sifts move a hole instead of swapping, so the travelling entry
 * is written only once. Each insert, removal and key change also moves one of two counters, chosen
 * by key priority.
 */
#include "base/task/thread_pool/pool_priority_queue.h"

#include <optional>
#include <utility>

#include "base/check.h"
#include "base/check_op.h"

namespace base {

PoolPriorityQueue::PoolPriorityQueue() = default;

PoolPriorityQueue::~PoolPriorityQueue() {
  // Without flushing, positions are reset to -1 before the entries go, so a source that outlives
  // the queue can be pushed again; Push() requires -1.
  if (!flush_on_destroy_) {
    for (Entry& entry : heap_) entry.source->set_heap_position(-1);
    heap_.clear();
    return;
  }
  while (!IsEmpty()) {
    // PopSource() resets the position and the counters. The clear task runs while `source` is
    // still held, so the pending tasks are destroyed before the registration ends at the end of
    // each iteration.
    RegisteredSource source = PopSource();
    std::optional<PoolTask> clear_task = source->Clear();
    if (clear_task && clear_task->task) std::move(clear_task->task).Run();
  }
}

void PoolPriorityQueue::CountIn(const SchedulingKey& key) {
  // Priority 0 counts as best effort; every other value counts as foreground.
  if (key.priority == 0) {
    ++best_effort_count_;
  } else {
    ++foreground_count_;
  }
}

void PoolPriorityQueue::CountOut(const SchedulingKey& key) {
  if (key.priority == 0) {
    // Going below zero would mean removing a key that was never counted in; the check stops there
    // instead of letting the count wrap.
    CHECK_GT(best_effort_count_, 0u);
    --best_effort_count_;
  } else {
    CHECK_GT(foreground_count_, 0u);
    --foreground_count_;
  }
}

void PoolPriorityQueue::Place(size_t index, Entry entry) {
  entry.source->set_heap_position(static_cast<int64_t>(index));
  heap_[index] = std::move(entry);
}

void PoolPriorityQueue::SiftUp(size_t hole, Entry entry) {
  while (hole > 0) {
    const size_t parent = (hole - 1) / 2;
    // Less(parent, entry) means the parent ranks below `entry`. On equal keys the loop stops, so
    // an earlier equal entry stays above. For example, filling slot 5 compares with slot 2 and
    // then slot 0.
    if (!SchedulingKey::Less(heap_[parent].key, entry.key)) break;
    Place(hole, std::move(heap_[parent]));
    hole = parent;
  }
  Place(hole, std::move(entry));
}

void PoolPriorityQueue::SiftDown(size_t hole, Entry entry) {
  const size_t size = heap_.size();
  while (true) {
    size_t child = 2 * hole + 1;
    if (child >= size) break;
    // Picks the greater of the two children, so the one promoted still outranks its sibling.
    if (child + 1 < size &&
        SchedulingKey::Less(heap_[child].key, heap_[child + 1].key)) {
      ++child;
    }
    // Stops once `entry` ranks no lower than the greater child.
    if (!SchedulingKey::Less(entry.key, heap_[child].key)) break;
    Place(hole, std::move(heap_[child]));
    hole = child;
  }
  Place(hole, std::move(entry));
}

PoolPriorityQueue::Entry PoolPriorityQueue::EraseAt(size_t index) {
  CHECK_LT(index, heap_.size());
  Entry erased = std::move(heap_[index]);
  erased.source->set_heap_position(-1);
  const size_t last = heap_.size() - 1;
  // Erasing the last slot disturbs no other entry, so no re-sort is needed.
  if (index == last) {
    heap_.pop_back();
    return erased;
  }
  Entry moving = std::move(heap_[last]);
  heap_.pop_back();
  // Move the hole down to a leaf along the greater children, then sift the
  // former last entry up from there.
  size_t hole = index;
  // The way down makes no comparison with `moving`, which came from the bottom and usually belongs
  // near it. SiftUp() then lifts it as far as needed, even above `index` when it outranks that
  // slot's ancestors.
  while (true) {
    size_t child = 2 * hole + 1;
    if (child >= heap_.size()) break;
    if (child + 1 < heap_.size() &&
        SchedulingKey::Less(heap_[child].key, heap_[child + 1].key)) {
      ++child;
    }
    Place(hole, std::move(heap_[child]));
    hole = child;
  }
  SiftUp(hole, std::move(moving));
  return erased;
}

void PoolPriorityQueue::Push(RegisteredSource source,
                             const SchedulingKey& key) {
  CHECK(source);
  CHECK_EQ(source->heap_position(), -1);
  CountIn(key);
  // The new empty slot at the end is the hole that SiftUp() starts from.
  heap_.emplace_back();
  SiftUp(heap_.size() - 1, Entry{std::move(source), key});
}

const SchedulingKey& PoolPriorityQueue::PeekKey() const {
  CHECK(!IsEmpty());
  return heap_.front().key;
}

PoolTaskSource* PoolPriorityQueue::PeekSource() const {
  CHECK(!IsEmpty());
  return heap_.front().source.get();
}

RegisteredSource PoolPriorityQueue::PopSource() {
  CHECK(!IsEmpty());
  // Counted out before the erase, while the top's key is still in place.
  CountOut(heap_.front().key);
  return EraseAt(0).source;
}

RegisteredSource PoolPriorityQueue::RemoveSource(PoolTaskSource* source) {
  if (IsEmpty() || source->heap_position() == -1) return RegisteredSource();
  const int64_t position = source->heap_position();
  CHECK_GE(position, 0);
  CHECK_LT(static_cast<size_t>(position), heap_.size());
  // The recorded position must point back at this source; a mismatch means the positions and the
  // heap have gone out of step.
  CHECK(heap_[position].source.get() == source);
  CountOut(heap_[position].key);
  return EraseAt(static_cast<size_t>(position)).source;
}

void PoolPriorityQueue::UpdateKey(PoolTaskSource* source,
                                  const SchedulingKey& key) {
  if (IsEmpty() || source->heap_position() == -1) return;
  const size_t position = static_cast<size_t>(source->heap_position());
  CHECK_LT(position, heap_.size());
  Entry entry = std::move(heap_[position]);
  // The old key leaves its counter and the new one joins; moving a key's priority from 0 to 2
  // takes one from best effort and adds one to foreground.
  CountOut(entry.key);
  CountIn(key);
  // Strictly lower keys sift down. Higher or equal keys sift up, and an equal key stays where it
  // is.
  const bool ranks_lower = SchedulingKey::Less(key, entry.key);
  entry.key = key;
  if (ranks_lower) {
    SiftDown(position, std::move(entry));
  } else {
    SiftUp(position, std::move(entry));
  }
}

void PoolPriorityQueue::Swap(PoolPriorityQueue& other) {
  // Only the vector storage is exchanged, so each entry keeps its index and the positions recorded
  // in the sources stay valid.
  heap_.swap(other.heap_);
  std::swap(best_effort_count_, other.best_effort_count_);
  std::swap(foreground_count_, other.foreground_count_);
  std::swap(flush_on_destroy_, other.flush_on_destroy_);
}

}  // namespace base
