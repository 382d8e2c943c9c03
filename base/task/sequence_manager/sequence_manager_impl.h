#ifndef BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_IMPL_H_
#define BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_IMPL_H_

// SequenceManagerImpl: the sequence manager of one thread (see
// sequence_manager.h), and the task source its thread controller drives.
//
// The road of one posted task through the manager: the controller calls
// SelectNextTask, which reloads empty immediate work queues
// (ReloadEmptyWorkQueues: the reload flags raised by posting threads), moves
// due delayed tasks into the delayed work queues
// (MoveReadyDelayedTasksToWorkQueues), asks the selector for the most
// important, oldest front task, and keeps the chosen task on the execution
// stack while the controller runs it; DidRunTask then pops it. With nothing
// to run, the controller asks GetPendingWakeUp and calls OnIdle.
//
// Bound thread only, except the operations marked "any thread".

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/containers/circular_deque.h"
#include "base/debug/crash_logging.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/memory/weak_pointer.h"
#include "base/observer_list.h"
#include "base/task/sequence_manager/associated_thread_id.h"
#include "base/task/sequence_manager/atomic_flag_set.h"
#include "base/task/sequence_manager/enqueue_order.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/task/sequence_manager/sequenced_task_source.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "base/task/sequence_manager/task_queue_selector.h"
#include "base/task/sequence_manager/thread_controller.h"
#include "base/task/sequence_manager/wake_up_queue.h"
#include "base/task/sequence_manager/work_tracker.h"
#include "base/values.h"

namespace base::sequence_manager::internal {

class SequenceManagerImpl : public SequenceManager,
                            public SequencedTaskSource,
                            public TaskQueueSelector::Observer,
                            public NestingObserver {
 public:
  // Told when the thread's task executor is about to go away.
  class DestructionObserver {
   public:
    virtual void WillDestroyCurrentMessageLoop() = 0;

   protected:
    virtual ~DestructionObserver() = default;
  };

  // An unbound manager over `controller`.
  static std::unique_ptr<SequenceManagerImpl> CreateUnbound(
      std::unique_ptr<ThreadController> controller,
      const SequenceManagerSettings& settings);

  SequenceManagerImpl(const SequenceManagerImpl&) = delete;
  SequenceManagerImpl& operator=(const SequenceManagerImpl&) = delete;
  ~SequenceManagerImpl() override;

  // The calling thread's current manager, or null.
  static SequenceManagerImpl* GetCurrent();

  bool IsType(int32_t message_pump_type) const {
    return settings_.message_pump_type == message_pump_type;
  }

  // SequenceManager:
  void BindToCurrentThread() override;
  void BindToMessagePump(std::unique_ptr<MessagePump> pump) override;
  MessagePump* GetMessagePump() const override;
  void SetObserver(SequenceManager::Observer* observer) override;
  void AddTaskTimeObserver(TaskTimeObserver* observer) override;
  void RemoveTaskTimeObserver(TaskTimeObserver* observer) override;
  void SetTimeDomain(TimeDomain* time_domain) override;
  void ResetTimeDomain() override;
  const TickClock* GetTickClock() const override;
  TimeTicks NowTicks() const override;
  std::optional<WakeUp> GetNextDelayedWakeUp() const override;
  void SetDefaultTaskQueue(TaskQueue* queue) override;
  void SetDefaultTaskRunner(RefPtr<SingleThreadTaskRunner> runner) override;
  void ReclaimMemory() override;
  bool GetAndClearSystemIsQuiescentBit() override;
  void SetWorkBatchSize(int work_batch_size) override;
  void EnableCrashKeys(const char* async_stack_crash_key) override;
  size_t GetPriorityCount() const override;
  std::vector<TaskQueue*> GetBackgroundQueues() override;
  TaskQueueHandle CreateTaskQueue(const TaskQueueSpec& queue_spec) override;
  bool IsIdle() override;
  size_t GetPendingTaskCount() const override;
  void AddTaskObserver(TaskObserver* observer) override;
  void RemoveTaskObserver(TaskObserver* observer) override;

  // SequencedTaskSource:
  void SetRunTaskSynchronouslyAllowed(bool allowed) override;
  std::optional<SelectedTask> SelectNextTask(
      LazyNow& lazy_now,
      SelectTaskOption option = SelectTaskOption::kDefault) override;
  void DidRunTask(LazyNow& lazy_now) override;
  std::optional<WakeUp> GetPendingWakeUp(
      LazyNow* lazy_now,
      SelectTaskOption option = SelectTaskOption::kDefault) override;
  bool HasPendingHighResolutionTasks() override;
  void OnBeginWork() override;
  bool OnIdle() override;
  void MaybeEmitTaskDetails(void* trace_context,
                            const SelectedTask& selected_task) override;

  // TaskQueueSelector::Observer:
  void OnWorkAvailable() override;
  void OnTaskQueueEnabled(TaskQueueImpl* queue);

  // NestingObserver:
  void OnBeginNestedRunLoop() override;
  void OnExitNestedRunLoop() override;

  // For the queues (any thread where noted).
  EnqueueOrder GetNextSequenceNumber() {  // Any thread.
    return enqueue_order_generator_.GenerateNext();
  }
  bool GetAddQueueTimeToTasks() const {  // Any thread.
    return add_queue_time_to_tasks_.load(std::memory_order_relaxed);
  }
  void WillQueueTask(Task* task);                           // Any thread.
  void ScheduleWork();                                      // Any thread.
  void WillRequestReloadImmediateWorkQueue();               // Any thread.
  SyncWorkAuthorization TryAcquireSyncWorkAuthorization();  // Any thread.
  void MaybeAddLeewayToTask(Task& task) const;
  void SetNextWakeUp(LazyNow* lazy_now, std::optional<WakeUp> wake_up);
  AtomicFlagSet::AtomicFlag GetFlagToRequestReloadForEmptyQueue(
      TaskQueueImpl* queue);
  void UnregisterTaskQueue(std::unique_ptr<TaskQueueImpl> queue);
  RefPtr<SingleThreadTaskRunner> GetDefaultTaskRunner();
  const TickClock* main_thread_clock() const { return clock_; }
  // The clock of posting threads: never a time domain that another thread
  // may be changing.
  const TickClock* any_thread_clock() const { return settings_.clock; }
  const PrioritySettings& settings() const {
    return settings_.priority_settings;
  }
  TaskQueueSelector* selector() { return &main_thread_only_.selector; }
  const RefPtr<AssociatedThreadId>& associated_thread() const {
    return associated_thread_;
  }
  WeakPointer<SequenceManagerImpl> GetWeakPointer() {
    return weak_factory_.GetWeakPointer();
  }
  ThreadController* controller() { return controller_.get(); }

  void AddDestructionObserver(DestructionObserver* observer);
  void RemoveDestructionObserver(DestructionObserver* observer);
  void RegisterOnNextIdleCallback(OnceClosure callback);
  int nesting_depth() const { return main_thread_only_.nesting_depth; }
  // The manager's whole state: queues (with every pending task when
  // `verbose`, or when the verbose-snapshot trace category is on), the
  // selector, the time domain and the wake-up queues; with a selected work
  // queue, its task queue's name and the work queue's name.
  ValueDict AsValueWithSelectorResult(const WorkQueue* selected_work_queue,
                                      bool verbose) const;
  // The verbose state as compact JSON; empty when it cannot be written.
  std::string DescribeAllPendingTasks() const;

  size_t deferred_non_nestable_task_count_for_testing() const {
    return main_thread_only_.non_nestable_task_queue.size();
  }

 private:
  struct ExecutingTask {
    ExecutingTask(Task task, TaskQueueImpl* queue, TaskTiming timing,
                  QueuePriority priority);
    ExecutingTask(ExecutingTask&&) noexcept;
    ~ExecutingTask();

    Task pending_task;
    TaskQueueImpl* task_queue;
    const char* task_queue_name;
    TaskTiming task_timing;
    QueuePriority priority;
    TaskType task_type;
  };

  struct DeferredNonNestableTask {
    Task task;
    TaskQueueImpl* task_queue;
    WorkType work_type;
  };

  struct MainThreadOnly {
    MainThreadOnly(SequenceManagerImpl* manager,
                   const RefPtr<AssociatedThreadId>& associated_thread,
                   const SequenceManagerSettings& settings);
    ~MainThreadOnly();

    int nesting_depth = 0;
    std::deque<DeferredNonNestableTask> non_nestable_task_queue;
    debug::CrashKey* async_stack_crash_key = nullptr;
    TaskQueueSelector selector;
    ObserverList<TaskObserver> task_observers;
    ObserverList<TaskTimeObserver> task_time_observers;
    const TickClock* default_clock;
    TimeDomain* time_domain = nullptr;
    std::unique_ptr<WakeUpQueue> wake_up_queue;
    std::unique_ptr<WakeUpQueue> non_waking_wake_up_queue;
    bool memory_reclaim_scheduled = false;
    TimeTicks next_time_to_reclaim_memory;
    std::set<TaskQueueImpl*> active_queues;
    std::map<TaskQueueImpl*, std::unique_ptr<TaskQueueImpl>> queues_to_delete;
    bool task_was_run_on_quiescence_monitored_queue = false;
    bool nesting_observer_registered = false;
    std::deque<ExecutingTask> task_execution_stack;
    SequenceManager::Observer* observer = nullptr;
    ObserverList<DestructionObserver> destruction_observers;
    std::vector<OnceClosure> on_next_idle_callbacks;
  };

  SequenceManagerImpl(std::unique_ptr<ThreadController> controller,
                      const SequenceManagerSettings& settings);

  void CompleteInitializationOnBoundThread();
  void ReloadEmptyWorkQueues();
  void MoveReadyDelayedTasksToWorkQueues(LazyNow* lazy_now);
  std::optional<WakeUp> AdjustWakeUp(std::optional<WakeUp> wake_up,
                                     LazyNow* lazy_now) const;
  bool ShouldRecordTaskTiming(const TaskQueueImpl* queue) const;
  void NotifyWillProcessTask(ExecutingTask* task, LazyNow* lazy_now);
  void NotifyDidProcessTask(ExecutingTask* task, LazyNow* lazy_now);
  void MaybeReclaimMemory();
  // The state at a selection, as a trace event when the debug category is
  // on.
  void TraceSelectTaskSnapshot(const WorkQueue* selected_work_queue) const;
  void CleanUpQueues();
  static TimeTicks NextReclaimTime(TimeTicks now);

  const RefPtr<AssociatedThreadId> associated_thread_;
  EnqueueOrderGenerator enqueue_order_generator_;
  const std::unique_ptr<ThreadController> controller_;
  const SequenceManagerSettings settings_;
  WorkTracker work_tracker_;
  std::atomic<bool> add_queue_time_to_tasks_;
  AtomicFlagSet empty_queues_to_reload_;
  MainThreadOnly main_thread_only_;
  const TickClock* clock_;
  WeakPointerFactory<SequenceManagerImpl> weak_factory_{this};
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_IMPL_H_
