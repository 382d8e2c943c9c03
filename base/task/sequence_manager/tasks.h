#ifndef BASE_TASK_SEQUENCE_MANAGER_TASKS_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASKS_H_

// The records a task passes through inside a sequence manager:
// - PostedTask: what a queue's task runner hands to the queue.
// - Task: the queued task, a PoolTask (the record shared with the thread
//   pool) with the sequence manager's own fields. Moved, never copied.
// - TaskOrder: the order in which tasks of one manager run: enqueue order,
//   then latest run time, then sequence number (compared by the sign of the
//   32-bit wrapping difference, so the posting order survives overflow).
// - WakeUp: when a thread must wake for delayed work, with its leeway.

#include <cstdint>
#include <variant>

#include "base/functional/callback.h"
#include "base/location.h"
#include "base/memory/ref_ptr.h"
#include "base/memory/weak_pointer.h"
#include "base/task/common/pool_task.h"
#include "base/task/delay_policy.h"
#include "base/task/sequence_manager/delayed_task_canceller.h"
#include "base/task/sequence_manager/enqueue_order.h"
#include "base/task/sequenced_task_runner.h"
#include "base/time/time.h"

namespace base::sequence_manager {

using TaskType = uint8_t;
using internal::EnqueueOrder;

enum class WorkType { kImmediate, kDelayed };

namespace internal {

class TaskOrder {
 public:
  TaskOrder(EnqueueOrder enqueue_order, TimeTicks delayed_run_time,
            int32_t sequence_num)
      : enqueue_order_(enqueue_order),
        delayed_run_time_(delayed_run_time),
        sequence_num_(sequence_num) {}

  // A fence made from an enqueue order alone.
  static TaskOrder CreateForTesting(EnqueueOrder enqueue_order,
                                    TimeTicks delayed_run_time = TimeTicks(),
                                    int32_t sequence_num = 0) {
    return TaskOrder(enqueue_order, delayed_run_time, sequence_num);
  }

  EnqueueOrder enqueue_order() const { return enqueue_order_; }
  TimeTicks delayed_run_time() const { return delayed_run_time_; }
  int32_t sequence_num() const { return sequence_num_; }

  friend bool operator<(const TaskOrder& a, const TaskOrder& b) {
    if (a.enqueue_order_ != b.enqueue_order_) {
      return a.enqueue_order_ < b.enqueue_order_;
    }
    if (a.delayed_run_time_ != b.delayed_run_time_) {
      return a.delayed_run_time_ < b.delayed_run_time_;
    }
    const int32_t difference =
        static_cast<int32_t>(static_cast<uint32_t>(a.sequence_num_) -
                             static_cast<uint32_t>(b.sequence_num_));
    return difference < 0;
  }
  friend bool operator>(const TaskOrder& a, const TaskOrder& b) {
    return b < a;
  }
  friend bool operator<=(const TaskOrder& a, const TaskOrder& b) {
    return !(b < a);
  }
  friend bool operator>=(const TaskOrder& a, const TaskOrder& b) {
    return !(a < b);
  }
  friend bool operator==(const TaskOrder& a, const TaskOrder& b) {
    return !(a < b) && !(b < a);
  }

 private:
  EnqueueOrder enqueue_order_;
  TimeTicks delayed_run_time_;
  int32_t sequence_num_;
};

}  // namespace internal

struct WakeUp {
  TimeTicks time;
  TimeDelta leeway;
  DelayPolicy delay_policy = DelayPolicy::kFlexibleNoSooner;

  // time - leeway for a flexible-prefer-early wake-up, else time.
  TimeTicks earliest_time() const;
  // time + leeway for a flexible-no-sooner wake-up, else time.
  TimeTicks latest_time() const;
  // A null time stands for "now".
  bool is_immediate() const { return time.is_null(); }

  friend bool operator==(const WakeUp& a, const WakeUp& b) {
    return a.time == b.time && a.leeway == b.leeway &&
           a.delay_policy == b.delay_policy;
  }
};

struct PostedTask {
  PostedTask(RefPtr<SequencedTaskRunner> task_runner, OnceClosure callback,
             const Location& location, TimeDelta delay = TimeDelta(),
             bool nestable = true, TaskType task_type = 0,
             WeakPointer<internal::DelayedTaskCanceller> canceller = nullptr);
  PostedTask(RefPtr<SequencedTaskRunner> task_runner, OnceClosure callback,
             const Location& location, TimeTicks delayed_run_time,
             DelayPolicy delay_policy, bool nestable = true,
             TaskType task_type = 0,
             WeakPointer<internal::DelayedTaskCanceller> canceller = nullptr);
  PostedTask(PostedTask&&) noexcept;
  PostedTask& operator=(PostedTask&&) = delete;
  PostedTask(const PostedTask&) = delete;
  PostedTask& operator=(const PostedTask&) = delete;
  ~PostedTask();

  // A zero delay or a null run time makes the task immediate.
  bool is_delayed() const;

  OnceClosure callback;
  Location location;
  bool nestable;
  TaskType task_type;
  std::variant<TimeDelta, TimeTicks> delay_or_delayed_run_time;
  DelayPolicy delay_policy = DelayPolicy::kFlexibleNoSooner;
  RefPtr<SequencedTaskRunner> task_runner;
  WeakPointer<internal::DelayedTaskCanceller> canceller;
};

struct Task : public PoolTask {
  Task(PostedTask posted_task, EnqueueOrder sequence_order,
       EnqueueOrder enqueue_order = internal::kNoEnqueueOrder,
       TimeTicks queue_time = TimeTicks(), TimeDelta leeway = TimeDelta());
  // A delayed task whose run time is already resolved.
  Task(PostedTask posted_task, TimeTicks delayed_run_time,
       EnqueueOrder sequence_order, TimeTicks queue_time, TimeDelta leeway);
  Task(Task&& other) noexcept;
  Task& operator=(Task&& other) noexcept;
  ~Task();

  internal::TaskOrder task_order() const;
  void set_enqueue_order(EnqueueOrder enqueue_order) {
    enqueue_order_ = enqueue_order;
  }
  EnqueueOrder enqueue_order() const { return enqueue_order_; }
  bool enqueue_order_set() const {
    return enqueue_order_ != internal::kNoEnqueueOrder;
  }

  bool IsCanceled() const;
  // Asked once when the task is selected: false when its handle was
  // cancelled or destroyed; otherwise the handle turns invalid.
  bool WillRunTask();

  bool nestable = true;
  TaskType task_type = 0;
  RefPtr<SequencedTaskRunner> task_runner;
  WeakPointer<internal::DelayedTaskCanceller> canceller;

 private:
  EnqueueOrder enqueue_order_ = internal::kNoEnqueueOrder;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASKS_H_
