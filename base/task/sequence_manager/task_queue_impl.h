#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_IMPL_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_IMPL_H_

// TaskQueueImpl: a task queue of a sequence manager. It holds four
// containers:
// - the immediate incoming queue, filled by posting threads under the
//   queue's lock;
// - the delayed incoming queue, a heap of delayed tasks (bound thread);
// - the immediate work queue, refilled in one swap from the incoming queue
//   when it runs empty;
// - the delayed work queue, which receives delayed tasks when they are due.
// The selector picks from the two work queues. Posting threads touch only
// the lock-guarded state, the manager's atomics and the queue's reload
// flag; everything else belongs to the bound thread.
//
// The road of one posted task inside the queue: TaskRunner::PostDelayedTask
// -> GuardedTaskPoster::PostTask -> TaskQueueImpl::PostTask ->
// PostImmediateTaskImpl, which appends to the incoming queue and, when the
// queue was empty, raises the reload flag and calls ScheduleWork.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/memory/weak_pointer.h"
#include "base/observer_list.h"
#include "base/synchronization/lock.h"
#include "base/task/common/operations_controller.h"
#include "base/task/sequence_manager/associated_thread_id.h"
#include "base/task/sequence_manager/atomic_flag_set.h"
#include "base/task/sequence_manager/enqueue_order.h"
#include "base/task/sequence_manager/lazy_now.h"
#include "base/task/sequence_manager/task_deque.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/task/sequence_manager/tasks.h"
#include "base/task/sequence_manager/work_queue.h"
#include "base/values.h"

namespace base::sequence_manager::internal {

class SequenceManagerImpl;
class WakeUpQueue;

class TaskQueueImpl : public TaskQueue {
 public:
  // Shared by the queue's runners; gates every post on the queue being
  // registered. Outlives the queue when runners still hold it.
  class GuardedTaskPoster {
   public:
    explicit GuardedTaskPoster(TaskQueueImpl* outer);
    GuardedTaskPoster(const GuardedTaskPoster&) = delete;
    GuardedTaskPoster& operator=(const GuardedTaskPoster&) = delete;

    void AddRef() const { ref_count_.Increment(); }
    void Release() const {
      if (ref_count_.Decrement()) delete this;
    }

    bool PostTask(PostedTask task);
    DelayedTaskHandle PostCancelableTask(PostedTask task);
    bool RunOrPostTask(PostedTask task);

    void StartAcceptingOperations() {
      operations_controller_.StartAcceptingOperations();
    }
    void ShutdownAndWaitForZeroOperations();

   private:
    ~GuardedTaskPoster();

    mutable AtomicRefCount ref_count_;
    base::internal::OperationsController operations_controller_;
    // Cleared at unregistration, while no post is in progress.
    TaskQueueImpl* outer_;
  };

  class TaskRunner final : public SingleThreadTaskRunner {
   public:
    TaskRunner(RefPtr<GuardedTaskPoster> poster,
               RefPtr<AssociatedThreadId> associated_thread,
               TaskType task_type);

    bool PostDelayedTask(const Location& location, OnceClosure callback,
                         TimeDelta delay) override;
    bool PostNonNestableDelayedTask(const Location& location,
                                    OnceClosure callback,
                                    TimeDelta delay) override;
    DelayedTaskHandle PostCancelableDelayedTask(DelayedTaskAccess,
                                                const Location& location,
                                                OnceClosure callback,
                                                TimeDelta delay) override;
    DelayedTaskHandle PostCancelableDelayedTaskAt(
        DelayedTaskAccess, const Location& location, OnceClosure callback,
        TimeTicks delayed_run_time, DelayPolicy delay_policy) override;
    bool PostDelayedTaskAt(DelayedTaskAccess, const Location& location,
                           OnceClosure callback, TimeTicks delayed_run_time,
                           DelayPolicy delay_policy) override;
    bool RunOrPostTask(DelayedTaskAccess, const Location& location,
                       OnceClosure callback) override;
    bool RunsTasksInCurrentSequence() const override;
    bool BelongsToCurrentThread() const override;

   private:
    ~TaskRunner() override;

    const RefPtr<GuardedTaskPoster> task_poster_;
    const RefPtr<AssociatedThreadId> associated_thread_;
    const TaskType task_type_;
  };

  // `sequence_manager` null: a detached queue that never accepts posts.
  TaskQueueImpl(SequenceManagerImpl* sequence_manager,
                WakeUpQueue* wake_up_queue, const TaskQueueSpec& queue_spec);
  TaskQueueImpl(const TaskQueueImpl&) = delete;
  TaskQueueImpl& operator=(const TaskQueueImpl&) = delete;
  ~TaskQueueImpl() override;

  // TaskQueue:
  std::unique_ptr<QueueEnabledVoter> CreateQueueEnabledVoter() override;
  bool IsQueueEnabled() const override;
  bool IsEmpty() const override;
  size_t GetNumberOfPendingTasks() const override;
  bool HasTaskToRunImmediatelyOrReadyDelayedTask() const override;
  std::optional<WakeUp> GetNextDesiredWakeUp() override;
  const char* GetName() const override;
  void SetQueuePriority(QueuePriority priority) override;
  QueuePriority GetQueuePriority() const override;
  void AddTaskObserver(TaskObserver* observer) override;
  void RemoveTaskObserver(TaskObserver* observer) override;
  void InsertFence(InsertFencePosition position) override;
  void InsertFenceAt(TimeTicks time) override;
  void RemoveFence() override;
  bool HasActiveFence() override;
  bool BlockedByFence() const override;
  void SetThrottler(Throttler* throttler) override;
  void ResetThrottler() override;
  void UpdateWakeUp(LazyNow* lazy_now) override;
  void SetShouldReportPostedTasksWhenDisabled(bool should_report) override;
  RefPtr<SingleThreadTaskRunner> CreateTaskRunner(TaskType task_type) override;
  const RefPtr<SingleThreadTaskRunner>& task_runner() const override;
  void SetOnTaskStartedHandler(
      RepeatingCallback<void(const Task&, const TaskTiming&)> handler) override;
  void SetOnTaskCompletedHandler(
      RepeatingCallback<void(const Task&, TaskTiming*, LazyNow*)> handler)
      override;
  std::unique_ptr<OnTaskPostedHandlerHandle> AddOnTaskPostedHandler(
      OnTaskPostedHandler handler) override;
  void SetTaskExecutionTraceLogger(
      RepeatingCallback<void(const Task&)> logger) override;
  void RemoveCancelledTasks() override;
  bool fourth_flag() const override { return fourth_flag_; }

  // The queue's state for the manager's dumps, built under the queue's
  // lock; `verbose` adds every pending task. An unregistered queue gives
  // only its name and "unregistered".
  ValueDict AsValue(TimeTicks now, bool verbose) const;
  // One task for the dumps; `now` is the dump's single clock reading.
  static ValueDict TaskAsValue(const Task& task, TimeTicks now);
  // After a post, an arrival or a removal: the queue's total size as a
  // trace counter named by the queue, when the bound thread calls and the
  // sequence manager's trace category is on.
  void TraceQueueSize() const;

  // For the manager and the work queues (bound thread unless noted).
  QueueName name() const { return name_; }
  bool IsUnregistered() const;  // Any thread.
  // Any thread: what posting threads see of the queue (the incoming
  // queue's size, whether the work queue is empty, whether a post schedules
  // work) and whether its reload flag is raised. For reports of a thread
  // that does not end.
  std::string DescribeCrossThreadState() const;
  bool WasBlockedOrLowPriority(EnqueueOrder enqueue_order) const;
  void NotifyWillProcessTask(const Task& task,
                             bool was_blocked_or_low_priority);
  void NotifyDidProcessTask(const Task& task);
  void OnTaskStarted(const Task& task, const TaskTiming& timing);
  void OnTaskCompleted(const Task& task, TaskTiming* timing, LazyNow* lazy_now);
  bool RequiresTaskTiming() const;
  const RepeatingCallback<void(const Task&)>& task_execution_trace_logger()
      const {
    return main_thread_only().task_execution_trace_logger;
  }
  void OnWakeUp(LazyNow* lazy_now, EnqueueOrder enqueue_order);
  bool RemoveAllCanceledDelayedTasksFromFront(LazyNow* lazy_now);
  void ReclaimMemory(TimeTicks now);
  void RequeueDeferredNonNestableTask(Task task, WorkType work_type);
  void TakeImmediateIncomingQueueTasks(TaskDeque* queue);
  void UnregisterTaskQueue();
  void RemoveCancelableTask(int64_t heap_position);
  void ReloadEmptyImmediateWorkQueue();
  bool should_monitor_quiescence() const { return should_monitor_quiescence_; }
  bool should_notify_observers() const { return should_notify_observers_; }

  WorkQueue* delayed_work_queue() {
    return main_thread_only().delayed_work_queue.get();
  }
  WorkQueue* immediate_work_queue() {
    return main_thread_only().immediate_work_queue.get();
  }
  const WorkQueue* delayed_work_queue() const {
    return main_thread_only().delayed_work_queue.get();
  }
  const WorkQueue* immediate_work_queue() const {
    return main_thread_only().immediate_work_queue.get();
  }

  // Written by the wake-up queue.
  void set_wake_up_heap_index(int64_t index) { wake_up_heap_index_ = index; }
  int64_t wake_up_heap_index() const { return wake_up_heap_index_; }

  size_t delayed_incoming_queue_size_for_testing() const {
    return main_thread_only().delayed_incoming_queue.size();
  }

 private:
  friend class GuardedTaskPoster;
  friend class TaskRunner;
  friend class base::sequence_manager::QueueEnabledVoter;
  class OnTaskPostedHandlerHandleImpl;

  // A min-heap by latest run time, then sequence number; tells each task's
  // canceller where the task sits.
  class DelayedIncomingQueue {
   public:
    DelayedIncomingQueue();
    DelayedIncomingQueue(DelayedIncomingQueue&&) noexcept;
    DelayedIncomingQueue& operator=(DelayedIncomingQueue&&) noexcept;
    ~DelayedIncomingQueue();

    void push(Task task);
    const Task& top() const { return heap_.front(); }
    Task take_top();
    Task take_at(size_t index);
    bool empty() const { return heap_.empty(); }
    size_t size() const { return heap_.size(); }
    // In heap storage order.
    const Task& at(size_t index) const { return heap_[index]; }
    // Removes every cancelled task into `removed`, keeping heap order.
    void SweepCancelledTasks(std::vector<Task>* removed);
    void ClearCancellerPositions();

   private:
    static bool Before(const Task& a, const Task& b);
    void Place(size_t index, Task task);
    void SiftUp(size_t hole, Task task);
    void SiftDown(size_t hole, Task task);

    std::vector<Task> heap_;
  };

  struct AnyThread {
    TaskDeque immediate_incoming_queue;
    bool immediate_work_queue_empty = true;
    bool post_immediate_task_should_schedule_work = true;
    bool unregistered = false;
    bool enabled = true;
    bool report_posted_tasks_when_disabled = false;
    // Run in the order of their handles.
    std::map<OnTaskPostedHandlerHandleImpl*, OnTaskPostedHandler>
        on_task_posted_handlers;
  };

  struct MainThreadOnly {
    MainThreadOnly(TaskQueueImpl* queue, WakeUpQueue* wake_up_queue);
    ~MainThreadOnly();

    WakeUpQueue* wake_up_queue;
    Throttler* throttler = nullptr;
    std::unique_ptr<WorkQueue> delayed_work_queue;
    std::unique_ptr<WorkQueue> immediate_work_queue;
    DelayedIncomingQueue delayed_incoming_queue;
    ObserverList<TaskObserver> task_observers;
    bool unregistered = false;
    bool enabled = true;
    std::optional<TaskOrder> current_fence;
    std::optional<TimeTicks> delayed_fence;
    EnqueueOrder enqueue_order_at_which_we_became_unblocked = kNoEnqueueOrder;
    EnqueueOrder
        enqueue_order_at_which_we_became_unblocked_with_normal_priority =
            kNoEnqueueOrder;
    RepeatingCallback<void(const Task&, const TaskTiming&)>
        on_task_started_handler;
    RepeatingCallback<void(const Task&, TaskTiming*, LazyNow*)>
        on_task_completed_handler;
    RepeatingCallback<void(const Task&)> task_execution_trace_logger;
    std::optional<WakeUp> scheduled_wake_up;
    int voter_count = 0;
    int enabled_voter_count = 0;
    bool report_posted_tasks_when_disabled = false;
  };

  MainThreadOnly& main_thread_only() { return main_thread_only_; }
  const MainThreadOnly& main_thread_only() const { return main_thread_only_; }

  // Posting, any thread.
  void PostTask(PostedTask task);
  void PostImmediateTaskImpl(PostedTask task);
  void PostDelayedTaskImpl(PostedTask task);
  Task MakeDelayedTask(PostedTask task, LazyNow* lazy_now) const;
  void PushOntoDelayedIncomingQueue(Task task);
  void PushOntoDelayedIncomingQueueFromMainThread(Task task, LazyNow* lazy_now,
                                                  bool notify_task_annotator);
  void ScheduleDelayedWorkTask(Task task);
  bool RunOrPostTask(PostedTask task);

  void MoveReadyDelayedTasksToWorkQueue(LazyNow* lazy_now,
                                        EnqueueOrder enqueue_order);
  void ActivateDelayedFenceIfNeeded(const Task& task);
  void InsertFence(TaskOrder fence);
  void OnQueueUnblocked();
  void UpdateCrossThreadQueueStateLocked();
  void RemoveOnTaskPostedHandler(OnTaskPostedHandlerHandleImpl* handle);
  bool IsQueueEnabledFromAnyThread() const;

  const QueueName name_;
  SequenceManagerImpl* const sequence_manager_;
  const RefPtr<AssociatedThreadId> associated_thread_;
  const RefPtr<GuardedTaskPoster> task_poster_;

  mutable Lock any_thread_lock_;
  AnyThread any_thread_;

  MainThreadOnly main_thread_only_;

  AtomicFlagSet::AtomicFlag empty_queues_to_reload_handle_;

  const bool should_monitor_quiescence_;
  const bool should_notify_observers_;
  const bool delayed_fence_allowed_;
  const bool fourth_flag_;

  RefPtr<SingleThreadTaskRunner> default_task_runner_;
  int64_t wake_up_heap_index_ = -1;

  WeakPointerFactory<TaskQueueImpl> voter_weak_factory_{this};
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_IMPL_H_
