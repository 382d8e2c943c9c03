#ifndef BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_HEAPS_H_
#define BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_HEAPS_H_

// WorkQueueHeaps: for every priority, a min-heap of the non-empty, unblocked
// work queues of that priority, ordered by the TaskOrder of their front
// task, so that the oldest runnable task of a priority is found in constant
// time. The observer hears when a priority's heap runs empty and when it
// gets work. Each work queue keeps its own position in the heap (-1 when it
// is in none). Bound thread only.

#include <cstddef>
#include <optional>
#include <vector>

#include "base/task/sequence_manager/tasks.h"

namespace base::sequence_manager::internal {

class WorkQueue;

class WorkQueueHeaps {
 public:
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void WorkQueueSetBecameEmpty(size_t set_index) = 0;
    virtual void WorkQueueSetBecameNonEmpty(size_t set_index) = 0;
  };

  struct OldestQueue {
    WorkQueue* queue;
    TaskOrder order;
  };

  WorkQueueHeaps(const char* name, Observer* observer, size_t priority_count);
  WorkQueueHeaps(const WorkQueueHeaps&) = delete;
  WorkQueueHeaps& operator=(const WorkQueueHeaps&) = delete;
  ~WorkQueueHeaps();

  void AddQueue(WorkQueue* queue, size_t priority);
  void RemoveQueue(WorkQueue* queue);
  void ChangeSetIndex(WorkQueue* queue, size_t priority);

  // Notifications from the work queues.
  void OnFrontTaskChanged(WorkQueue* queue);
  void OnTaskPushedToEmptyQueue(WorkQueue* queue);
  // After the front task of the top queue of its heap was taken.
  void OnPopMinQueue(WorkQueue* queue);
  void OnQueueBlocked(WorkQueue* queue);

  std::optional<OldestQueue> GetOldestQueueInSet(size_t priority) const;
  bool IsSetEmpty(size_t priority) const;
  const char* name() const { return name_; }

 private:
  struct Entry {
    TaskOrder order;
    WorkQueue* queue;
  };
  using Heap = std::vector<Entry>;

  Heap& HeapFor(size_t priority);
  void Insert(Heap& heap, Entry entry);
  void Erase(Heap& heap, size_t index);
  void Replace(Heap& heap, size_t index, Entry entry);
  void SiftUp(Heap& heap, size_t hole, Entry entry);
  void SiftDown(Heap& heap, size_t hole, Entry entry);
  void Place(Heap& heap, size_t index, Entry entry);

  const char* const name_;
  std::vector<Heap> heaps_;
  Observer* const observer_;
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_HEAPS_H_
