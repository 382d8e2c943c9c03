#ifndef BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_H_
#define BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_H_

// SequenceManager: the per-thread task scheduler behind every thread that
// runs tasks from a message pump. It owns the thread's task queues, decides
// which task runs next, moves due delayed tasks into the work queues, tells
// observers before and after each task, defers non-nestable tasks while a
// nested run loop runs and reports the thread's next wake-up. Usable for
// posting from creation; tasks run only once it is bound to its thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/memory/ref_ptr.h"
#include "base/task/sequence_manager/lazy_now.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/task/sequence_manager/tasks.h"
#include "base/task/single_thread_task_runner.h"
#include "base/task/task_observer.h"
#include "base/time/time.h"

namespace base::sequence_manager {

// A replacement of the thread's clock that also decides when the thread is
// idle; none in this program.
class TimeDomain : public TickClock {
 public:
  // Moves time forward to `wake_up` when that is allowed; true when it did.
  virtual bool MaybeFastForwardToWakeUp(std::optional<WakeUp> wake_up,
                                        bool quit_when_idle_requested) = 0;
  virtual const char* GetName() const = 0;
  virtual void OnAssignedToSequenceManager(class SequenceManager*) {}
};

// Told before and after each task with its times (only when recorded).
class TaskTimeObserver {
 public:
  virtual void WillProcessTask(TimeTicks start_time) = 0;
  virtual void DidProcessTask(TimeTicks start_time, TimeTicks end_time) = 0;

 protected:
  virtual ~TaskTimeObserver() = default;
};

struct PrioritySettings {
  uint8_t priority_count = 1;
  uint8_t default_priority = 0;
  // Queue priority -> value written into trace records.
  int32_t (*to_trace_priority)(QueuePriority) = nullptr;
  // Queue priority -> thread type the running task is capped at.
  int32_t (*to_thread_type)(QueuePriority) = nullptr;
};

struct SequenceManagerSettings {
  // 0 default, 1 UI, 2 custom, 3 IO.
  int32_t message_pump_type = 0;
  bool randomised_sampling_enabled = false;
  const TickClock* clock = DefaultTickClockInstance();
  bool add_queue_time_to_tasks = false;
  bool can_run_tasks_by_batches = false;
  PrioritySettings priority_settings;
  bool is_main_thread = false;
  bool record_lock_samples_on_this_thread = false;
  bool subject_to_best_effort_fences = false;
};

class SequenceManager {
 public:
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void OnBeginNestedRunLoop() = 0;
    virtual void OnExitNestedRunLoop() = 0;
  };

  virtual ~SequenceManager() = default;

  virtual void BindToCurrentThread() = 0;
  virtual void SetObserver(Observer* observer) = 0;
  virtual void AddTaskTimeObserver(TaskTimeObserver* observer) = 0;
  virtual void RemoveTaskTimeObserver(TaskTimeObserver* observer) = 0;
  virtual void SetTimeDomain(TimeDomain* time_domain) = 0;
  virtual void ResetTimeDomain() = 0;
  virtual const TickClock* GetTickClock() const = 0;
  virtual TimeTicks NowTicks() const = 0;
  virtual std::optional<WakeUp> GetNextDelayedWakeUp() const = 0;
  virtual void SetDefaultTaskQueue(TaskQueue* queue) = 0;
  virtual void SetDefaultTaskRunner(RefPtr<SingleThreadTaskRunner> runner) = 0;
  virtual void ReclaimMemory() = 0;
  virtual bool GetAndClearSystemIsQuiescentBit() = 0;
  virtual void SetWorkBatchSize(int work_batch_size) = 0;
  virtual void EnableCrashKeys(const char* async_stack_crash_key) = 0;
  virtual size_t GetPriorityCount() const = 0;
  virtual std::vector<TaskQueue*> GetBackgroundQueues() = 0;
  virtual TaskQueueHandle CreateTaskQueue(const TaskQueueSpec& queue_spec) = 0;
  virtual bool IsIdle() = 0;
  virtual size_t GetPendingTaskCount() const = 0;
  virtual void AddTaskObserver(TaskObserver* observer) = 0;
  virtual void RemoveTaskObserver(TaskObserver* observer) = 0;
};

// A manager driven by the thread's pump-driven controller, unbound.
std::unique_ptr<SequenceManager> CreateSequenceManager(
    const SequenceManagerSettings& settings);

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_H_
