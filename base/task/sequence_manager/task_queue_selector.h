#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_SELECTOR_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_SELECTOR_H_

// TaskQueueSelector: picks the work queue whose front task runs next: the
// oldest task (TaskOrder) of the most important priority (0 first) that
// has work, across immediate and delayed work, except that after 3
// consecutive delayed choices while immediate work of that priority waits,
// the next choice is immediate. Selection costs a bit scan and a look at
// two heap tops; no queue is visited. Bound thread only.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/memory/ref_ptr.h"
#include "base/task/sequence_manager/associated_thread_id.h"
#include "base/task/sequence_manager/work_queue_heaps.h"
#include "base/values.h"

namespace base::sequence_manager::internal {

class TaskQueueImpl;
class WorkQueue;

class TaskQueueSelector : public WorkQueueHeaps::Observer {
 public:
  enum class SelectTaskOption : int32_t { kDefault = 0, kSkipDelayedTask = 1 };

  class Observer {
   public:
    virtual ~Observer() = default;
    // Some priority got work after none had any.
    virtual void OnWorkAvailable() = 0;
  };

  static constexpr int kMaxDelayedStarvationTasks = 3;

  TaskQueueSelector(RefPtr<AssociatedThreadId> associated_thread,
                    size_t priority_count);
  TaskQueueSelector(const TaskQueueSelector&) = delete;
  TaskQueueSelector& operator=(const TaskQueueSelector&) = delete;
  ~TaskQueueSelector() override;

  void SetTaskQueueSelectorObserver(Observer* observer) {
    observer_ = observer;
  }

  void AddQueue(TaskQueueImpl* queue, size_t priority);
  void RemoveQueue(TaskQueueImpl* queue);
  void SetQueuePriority(TaskQueueImpl* queue, size_t priority);

  std::optional<size_t> GetHighestPendingPriority(
      SelectTaskOption option = SelectTaskOption::kDefault) const;
  WorkQueue* SelectWorkQueueToService(
      SelectTaskOption option = SelectTaskOption::kDefault);

  // WorkQueueHeaps::Observer:
  void WorkQueueSetBecameEmpty(size_t priority) override;
  void WorkQueueSetBecameNonEmpty(size_t priority) override;

  WorkQueueHeaps* delayed_work_queue_heaps() { return &delayed_heaps_; }
  WorkQueueHeaps* immediate_work_queue_heaps() { return &immediate_heaps_; }
  int immediate_starvation_count() const { return immediate_starvation_count_; }

  // {"immediate_starvation_count": n}, for the manager's state dumps.
  ValueDict AsValue() const;

 private:
  std::optional<size_t> FirstPriorityWithImmediateWork(size_t from) const;
  WorkQueue* ChooseImmediateOrDelayedTaskWithPriority(size_t priority) const;

  RefPtr<AssociatedThreadId> associated_thread_;
  std::vector<int32_t> non_empty_set_counts_;
  uint64_t active_priorities_ = 0;
  WorkQueueHeaps delayed_heaps_;
  WorkQueueHeaps immediate_heaps_;
  int32_t immediate_starvation_count_ = 0;
  Observer* observer_ = nullptr;
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_SELECTOR_H_
