#ifndef BASE_TASK_THREAD_POOL_POOL_PRIORITY_QUEUE_H_
#define BASE_TASK_THREAD_POOL_POOL_PRIORITY_QUEUE_H_

// PoolPriorityQueue: the ready task sources of one thread group, a binary
// max-heap ordered by SchedulingKey::Less (the top has the highest
// priority, then the fewest workers, then the earliest ready time). Every
// queued source knows its position (PoolTaskSource::heap_position), so it
// can be removed or re-sorted in logarithmic time; a source in no queue
// has position -1.
//
// The stored keys are snapshots; UpdateKey() refreshes one. The queue has
// no lock: the owning thread group's lock guards every operation.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/task/thread_pool/pool_task_source.h"
#include "base/task/thread_pool/scheduling_key.h"
#include "base/task/thread_pool/task_tracker.h"

namespace base {

class PoolPriorityQueue {
 public:
  PoolPriorityQueue();
  PoolPriorityQueue(const PoolPriorityQueue&) = delete;
  PoolPriorityQueue& operator=(const PoolPriorityQueue&) = delete;
  // With flush-on-destroy set, clears every queued source and runs its
  // clear task here (destroying its pending tasks) before the source's
  // registration ends; otherwise just releases the entries.
  ~PoolPriorityQueue();

  // `source` must not be queued anywhere.
  void Push(RegisteredSource source, const SchedulingKey& key);
  // The queue must not be empty.
  const SchedulingKey& PeekKey() const;
  PoolTaskSource* PeekSource() const;
  RegisteredSource PopSource();
  // Empty when `source` is not queued here.
  RegisteredSource RemoveSource(PoolTaskSource* source);
  // Does nothing when `source` is not queued.
  void UpdateKey(PoolTaskSource* source, const SchedulingKey& key);

  bool IsEmpty() const { return heap_.empty(); }
  size_t Size() const { return heap_.size(); }
  // Queued sources whose key priority is best effort (0), and the others.
  uint64_t best_effort_count() const { return best_effort_count_; }
  uint64_t foreground_count() const { return foreground_count_; }

  const PoolTaskSource* source_at_for_testing(size_t index) const {
    return heap_[index].source.get();
  }

  void EnableFlushOnDestroy() { flush_on_destroy_ = true; }
  void Swap(PoolPriorityQueue& other);

 private:
  struct Entry {
    RegisteredSource source;
    SchedulingKey key;
  };

  void CountIn(const SchedulingKey& key);
  void CountOut(const SchedulingKey& key);
  // Places `entry` at `index` and records the position.
  void Place(size_t index, Entry entry);
  void SiftUp(size_t hole, Entry entry);
  void SiftDown(size_t hole, Entry entry);
  // Takes the entry at `index` out, keeping the heap ordered.
  Entry EraseAt(size_t index);

  std::vector<Entry> heap_;
  uint64_t best_effort_count_ = 0;
  uint64_t foreground_count_ = 0;
  bool flush_on_destroy_ = false;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_POOL_PRIORITY_QUEUE_H_
