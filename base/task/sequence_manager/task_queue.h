#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_H_

// TaskQueue: one queue of a thread's sequence manager. Any thread posts to
// it through its task runners; the manager's thread takes tasks out. Every
// task-running thread of this program has exactly one, DEFAULT_TQ.
// TaskQueueHandle owns a queue and unregisters it (through its manager)
// when released: posts are refused from then on and pending tasks are
// destroyed unrun.

#include <cstdint>
#include <memory>
#include <optional>

#include "base/memory/ref_ptr.h"
#include "base/memory/weak_pointer.h"
#include "base/task/sequence_manager/lazy_now.h"
#include "base/task/sequence_manager/tasks.h"
#include "base/task/single_thread_task_runner.h"
#include "base/task/task_observer.h"

namespace base::sequence_manager {

namespace internal {
class SequenceManagerImpl;
class TaskQueueImpl;
}  // namespace internal

enum class QueueName : int32_t {
  UNKNOWN_TQ = 0,
  DEFAULT_TQ = 1,
};

// The name's text; "PBZERO_UNKNOWN_ENUM_VALUE" outside the enumeration.
const char* GetQueueNameText(QueueName name);

struct TaskQueueSpec {
  explicit TaskQueueSpec(QueueName name) : name(name) {}

  QueueName name;
  bool should_monitor_quiescence = false;
  bool should_notify_observers = true;
  bool delayed_fence_allowed = false;
  bool fourth_flag = true;
  bool non_waking = false;
};

// The default queue of every task-running thread.
TaskQueueSpec DefaultTaskQueueSpec();

using QueuePriority = uint8_t;

enum class InsertFencePosition {
  kNow,              // Tasks posted from now on wait behind the fence.
  kBeginningOfTime,  // Blocks every task, including queued ones.
};

// Optional hook that may delay a queue's wake-ups; none in this program.
class Throttler {
 public:
  virtual ~Throttler() = default;
  virtual void OnWakeUp(LazyNow* lazy_now) = 0;
  virtual void OnHasImmediateTask() = 0;
  virtual std::optional<WakeUp> GetNextAllowedWakeUp(
      LazyNow* lazy_now, std::optional<WakeUp> next_desired_wake_up,
      bool has_ready_task) = 0;
};

// A vote for the queue being enabled; queues stay enabled here.
class QueueEnabledVoter {
 public:
  QueueEnabledVoter(const QueueEnabledVoter&) = delete;
  QueueEnabledVoter& operator=(const QueueEnabledVoter&) = delete;
  ~QueueEnabledVoter();

  bool enabled() const { return enabled_; }

 private:
  friend class internal::TaskQueueImpl;
  explicit QueueEnabledVoter(WeakPointer<internal::TaskQueueImpl> queue);

  WeakPointer<internal::TaskQueueImpl> queue_;
  bool enabled_ = true;
};

struct TaskTiming {
  enum class State : int32_t { kNotStarted = 0, kRunning = 1, kFinished = 2 };

  TaskTiming(bool has_wall_time, bool has_thread_time)
      : has_wall_time(has_wall_time), has_thread_time(has_thread_time) {}

  void RecordTaskStart(LazyNow* now);
  void RecordTaskEnd(LazyNow* now);
  TimeDelta wall_duration() const { return end_time - start_time; }

  State state = State::kNotStarted;
  bool has_wall_time;
  bool has_thread_time;
  TimeTicks start_time;
  TimeTicks end_time;
  ThreadTicks start_thread_time;
  ThreadTicks end_thread_time;
};

class TaskQueue {
 public:
  virtual ~TaskQueue() = default;

  virtual std::unique_ptr<QueueEnabledVoter> CreateQueueEnabledVoter() = 0;
  virtual bool IsQueueEnabled() const = 0;
  virtual bool IsEmpty() const = 0;
  virtual size_t GetNumberOfPendingTasks() const = 0;
  virtual bool HasTaskToRunImmediatelyOrReadyDelayedTask() const = 0;
  virtual std::optional<WakeUp> GetNextDesiredWakeUp() = 0;
  virtual const char* GetName() const = 0;
  virtual void SetQueuePriority(QueuePriority priority) = 0;
  virtual QueuePriority GetQueuePriority() const = 0;
  virtual void AddTaskObserver(TaskObserver* observer) = 0;
  virtual void RemoveTaskObserver(TaskObserver* observer) = 0;
  virtual void InsertFence(InsertFencePosition position) = 0;
  virtual void InsertFenceAt(TimeTicks time) = 0;
  virtual void RemoveFence() = 0;
  virtual bool HasActiveFence() = 0;
  virtual bool BlockedByFence() const = 0;
  virtual void SetThrottler(Throttler* throttler) = 0;
  virtual void ResetThrottler() = 0;
  virtual void UpdateWakeUp(LazyNow* lazy_now) = 0;
  virtual void SetShouldReportPostedTasksWhenDisabled(bool should_report) = 0;
  virtual RefPtr<SingleThreadTaskRunner> CreateTaskRunner(
      TaskType task_type) = 0;
  virtual const RefPtr<SingleThreadTaskRunner>& task_runner() const = 0;
  virtual void SetOnTaskStartedHandler(
      RepeatingCallback<void(const Task&, const TaskTiming&)> handler) = 0;
  virtual void SetOnTaskCompletedHandler(
      RepeatingCallback<void(const Task&, TaskTiming*, LazyNow*)> handler) = 0;
  virtual void SetTaskExecutionTraceLogger(
      RepeatingCallback<void(const Task&)> logger) = 0;
  virtual void RemoveCancelledTasks() = 0;
  virtual bool fourth_flag() const = 0;
};

class TaskQueueHandle {
 public:
  TaskQueueHandle();
  TaskQueueHandle(std::unique_ptr<internal::TaskQueueImpl> queue,
                  WeakPointer<internal::SequenceManagerImpl> manager);
  TaskQueueHandle(TaskQueueHandle&& other) noexcept;
  TaskQueueHandle& operator=(TaskQueueHandle&& other) noexcept;
  TaskQueueHandle(const TaskQueueHandle&) = delete;
  TaskQueueHandle& operator=(const TaskQueueHandle&) = delete;
  ~TaskQueueHandle();

  // Unregisters (or destroys) the queue now.
  void reset();

  TaskQueue* get() const;
  TaskQueue* operator->() const { return get(); }
  explicit operator bool() const { return queue_ != nullptr; }

 private:
  std::unique_ptr<internal::TaskQueueImpl> queue_;
  WeakPointer<internal::SequenceManagerImpl> sequence_manager_;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_H_
