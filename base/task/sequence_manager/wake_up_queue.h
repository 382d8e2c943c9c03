#ifndef BASE_TASK_SEQUENCE_MANAGER_WAKE_UP_QUEUE_H_
#define BASE_TASK_SEQUENCE_MANAGER_WAKE_UP_QUEUE_H_

// WakeUpQueue: a min-heap of the task queues that wait for delayed work,
// ordered by the latest time of each queue's next wake-up. The sequence
// manager asks it for the thread's next wake-up and, once that time has
// come, to move ready delayed tasks into the work queues. Each task queue
// keeps its own position in the heap. Bound thread only.
//
// DefaultWakeUpQueue tells the manager whenever the earliest wake-up
// changes; NonWakingWakeUpQueue never wakes the thread (its queues' delayed
// tasks move when something else wakes it).

#include <optional>
#include <vector>

#include "base/memory/ref_ptr.h"
#include "base/task/sequence_manager/associated_thread_id.h"
#include "base/task/sequence_manager/enqueue_order.h"
#include "base/task/sequence_manager/lazy_now.h"
#include "base/task/sequence_manager/tasks.h"
#include "base/values.h"

namespace base::sequence_manager::internal {

class SequenceManagerImpl;
class TaskQueueImpl;

class WakeUpQueue {
 public:
  WakeUpQueue(const WakeUpQueue&) = delete;
  WakeUpQueue& operator=(const WakeUpQueue&) = delete;
  virtual ~WakeUpQueue();

  virtual void UnregisterQueue(TaskQueueImpl* queue) = 0;
  virtual const char* GetName() const = 0;

  // Sets (or, with none, clears) `queue`'s wake-up; reports a change of the
  // earliest wake-up. `lazy_now` may be null only when clearing.
  void SetNextWakeUpForQueue(TaskQueueImpl* queue, LazyNow* lazy_now,
                             std::optional<WakeUp> wake_up);
  std::optional<WakeUp> GetNextDelayedWakeUp() const;
  void MoveReadyDelayedTasksToWorkQueues(LazyNow* lazy_now,
                                         EnqueueOrder enqueue_order);
  void RemoveAllCanceledDelayedTasksFromFront(LazyNow* lazy_now);
  bool empty() const { return heap_.empty(); }
  // {"name", "registered_delay_count", and "next_delay_ms" when a wake-up
  // is registered}, for the manager's state dumps.
  ValueDict AsValue(TimeTicks now) const;

 protected:
  explicit WakeUpQueue(RefPtr<AssociatedThreadId> associated_thread);

  virtual void OnNextWakeUpChanged(LazyNow* lazy_now,
                                   std::optional<WakeUp> wake_up) = 0;

 private:
  struct Entry {
    WakeUp wake_up;
    TaskQueueImpl* queue;
  };

  void SiftUp(size_t hole, Entry entry);
  void SiftDown(size_t hole, Entry entry);
  void Erase(size_t index);
  void Place(size_t index, Entry entry);

  RefPtr<AssociatedThreadId> associated_thread_;
  std::vector<Entry> heap_;
};

class DefaultWakeUpQueue : public WakeUpQueue {
 public:
  DefaultWakeUpQueue(RefPtr<AssociatedThreadId> associated_thread,
                     SequenceManagerImpl* sequence_manager);
  ~DefaultWakeUpQueue() override;

  void UnregisterQueue(TaskQueueImpl* queue) override;
  const char* GetName() const override;

 private:
  void OnNextWakeUpChanged(LazyNow* lazy_now,
                           std::optional<WakeUp> wake_up) override;

  SequenceManagerImpl* const sequence_manager_;
};

class NonWakingWakeUpQueue : public WakeUpQueue {
 public:
  explicit NonWakingWakeUpQueue(RefPtr<AssociatedThreadId> associated_thread);
  ~NonWakingWakeUpQueue() override;

  void UnregisterQueue(TaskQueueImpl* queue) override;
  const char* GetName() const override;

 private:
  void OnNextWakeUpChanged(LazyNow* lazy_now,
                           std::optional<WakeUp> wake_up) override;
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_WAKE_UP_QUEUE_H_
