/*
 * Implements the thread's task scheduler that a pump-driven ThreadController drives through the
 * SequencedTaskSource calls. On each cycle the controller calls SelectNextTask, which reloads the
 * immediate work queues that posting threads flagged, moves due delayed tasks in, asks the
 * selector for a work queue, sets non-nestable tasks aside while nested, and pushes the chosen
 * task onto task_execution_stack. DidRunTask then notifies observers, pops that entry and frees
 * unregistered queues. GetPendingWakeUp and SetNextWakeUp tell the controller when to come back,
 * and OnIdle handles fast-forwarding, memory reclaim and idle callbacks. TaskQueueHandle owns each
 * queue and hands it back through UnregisterTaskQueue.
 */
#include "base/task/sequence_manager/sequence_manager_impl.h"

#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/json/json_writer.h"
#include "base/notreached.h"
#include "base/rand_util.h"
#include "base/task/sequence_manager/execution_fence.h"
#include "base/task/sequence_manager/thread_controller_impl.h"
#include "base/time/time.h"
#include "base/trace_event/trace_event.h"

namespace base::sequence_manager {

// The controller is built from the same settings. The returned manager is unbound, so its tasks
// run only after BindToCurrentThread or BindToMessagePump.
std::unique_ptr<SequenceManager> CreateSequenceManager(
    const SequenceManagerSettings& settings) {
  return internal::SequenceManagerImpl::CreateUnbound(
      internal::ThreadControllerImpl::Create(settings), settings);
}

TaskQueueHandle::TaskQueueHandle() = default;

TaskQueueHandle::TaskQueueHandle(
    std::unique_ptr<internal::TaskQueueImpl> queue,
    WeakPointer<internal::SequenceManagerImpl> manager)
    : queue_(std::move(queue)), sequence_manager_(std::move(manager)) {}

TaskQueueHandle::TaskQueueHandle(TaskQueueHandle&& other) noexcept = default;

// The queue this handle already holds is released through reset() before it takes the other's, so
// assigning over a live handle unregisters that queue instead of dropping it. The self-check keeps
// a handle from unregistering the queue it is meant to keep.
TaskQueueHandle& TaskQueueHandle::operator=(TaskQueueHandle&& other) noexcept {
  if (this != &other) {
    reset();
    queue_ = std::move(other.queue_);
    sequence_manager_ = std::move(other.sequence_manager_);
  }
  return *this;
}

TaskQueueHandle::~TaskQueueHandle() { reset(); }

// An empty handle does nothing. The manager's destructor unregisters every active queue, so a
// handle that outlives its manager takes the IsUnregistered branch and frees the queue itself.
// Otherwise the manager must still be reachable through the weak pointer, and it takes ownership
// so that deletion can wait until no task of the queue is running.
void TaskQueueHandle::reset() {
  if (!queue_) return;
  if (queue_->IsUnregistered()) {
    queue_.reset();
    return;
  }
  internal::SequenceManagerImpl* manager = sequence_manager_.Get();
  CHECK(manager);
  manager->UnregisterTaskQueue(std::move(queue_));
}

TaskQueue* TaskQueueHandle::get() const { return queue_.get(); }

namespace internal {
namespace {

// The manager's trace categories.
constexpr char kTraceCategory[] = "disabled-by-default-sequence_manager";
constexpr char kTraceCategoryDebug[] =
    "disabled-by-default-sequence_manager.debug";

// An instant event is written as a begin immediately followed by its end.
void TraceInstant(const char* category, const char* name) {
  TRACE_EVENT_BEGIN(category, name);
  TRACE_EVENT_END(category);
}

// Memory is reclaimed at most once per interval: construction or a reclaim at t=100s sets the next
// due time to t=130s.
constexpr TimeDelta kReclaimMemoryInterval = TimeDelta::FromSeconds(30);
constexpr TimeDelta kLongTaskThreshold = TimeDelta::FromMilliseconds(50);
// Leeway of delayed tasks on threads of this program.
constexpr TimeDelta kDefaultLeeway = TimeDelta::FromMilliseconds(16);
// Chance per task of also sampling thread time, checked only when wall time is already recorded
// for that task.
constexpr double kThreadTimeSamplingRate = 0.001;

// Set only when the manager is bound with a message pump, and cleared by the destructor only while
// it still points at that manager.
constinit thread_local SequenceManagerImpl* g_current_manager = nullptr;

// Fallback used when PrioritySettings has no to_thread_type. It maps every priority to the same
// nonzero value, so GetBackgroundQueues, which keeps only queues that map to 0, returns an empty
// list in that case.
int32_t HighestThreadType(QueuePriority) { return 5; }

}  // namespace

SequencedTaskSource::SelectedTask::SelectedTask(Task& task,
                                                TaskExecutionTraceLogger logger,
                                                uint8_t priority,
                                                int32_t thread_type,
                                                const char* queue_name)
    : task(task),
      task_execution_trace_logger(std::move(logger)),
      priority(priority),
      thread_type(thread_type),
      queue_name(queue_name) {}

SequencedTaskSource::SelectedTask::SelectedTask(SelectedTask&&) noexcept =
    default;

SequencedTaskSource::SelectedTask::~SelectedTask() = default;

// Holds the task and what DidRunTask needs after the task ran: its queue, the timing decided at
// selection and the priority it was selected at.
SequenceManagerImpl::ExecutingTask::ExecutingTask(Task task,
                                                  TaskQueueImpl* queue,
                                                  TaskTiming timing,
                                                  QueuePriority priority)
    : pending_task(std::move(task)),
      task_queue(queue),
      task_queue_name(queue->GetName()),
      task_timing(timing),
      priority(priority),
      task_type(pending_task.task_type) {}

SequenceManagerImpl::ExecutingTask::ExecutingTask(ExecutingTask&&) noexcept =
    default;

SequenceManagerImpl::ExecutingTask::~ExecutingTask() = default;

// The selector is sized by priority_count. Only the waking wake-up queue is given the manager.
// GetPendingWakeUp reads only that queue, so delayed tasks in non-waking queues never set the
// thread's wake-up time; they are moved into work queues when the thread runs for another reason.
SequenceManagerImpl::MainThreadOnly::MainThreadOnly(
    SequenceManagerImpl* manager,
    const RefPtr<AssociatedThreadId>& associated_thread,
    const SequenceManagerSettings& settings)
    : selector(associated_thread, settings.priority_settings.priority_count),
      default_clock(settings.clock),
      wake_up_queue(
          std::make_unique<DefaultWakeUpQueue>(associated_thread, manager)),
      non_waking_wake_up_queue(
          std::make_unique<NonWakingWakeUpQueue>(associated_thread)) {}

SequenceManagerImpl::MainThreadOnly::~MainThreadOnly() = default;

// static
std::unique_ptr<SequenceManagerImpl> SequenceManagerImpl::CreateUnbound(
    std::unique_ptr<ThreadController> controller,
    const SequenceManagerSettings& settings) {
  return std::unique_ptr<SequenceManagerImpl>(
      new SequenceManagerImpl(std::move(controller), settings));
}

// static
TimeTicks SequenceManagerImpl::NextReclaimTime(TimeTicks now) {
  return now + kReclaimMemoryInterval;
}

SequenceManagerImpl::SequenceManagerImpl(
    std::unique_ptr<ThreadController> controller,
    const SequenceManagerSettings& settings)
    : associated_thread_(controller->GetAssociatedThread()),
      controller_(std::move(controller)),
      settings_(settings),
      add_queue_time_to_tasks_(settings.add_queue_time_to_tasks),
      empty_queues_to_reload_(associated_thread_),
      main_thread_only_(this, associated_thread_, settings),
      clock_(settings.clock) {
  // The destructor clears this registration before the manager goes away.
  main_thread_only_.selector.SetTaskQueueSelectorObserver(this);
  main_thread_only_.next_time_to_reclaim_memory =
      NextReclaimTime(clock_->NowTicks());
  // From here on the controller calls back into this object to select and finish tasks and to ask
  // for wake-ups.
  controller_->SetSequencedTaskSource(this);
  if (settings_.subject_to_best_effort_fences) {
    RegisterSequenceManagerForExecutionFences(this);
  }
  TraceInstant(kTraceCategory, "SequenceManager:created");
}

// Each still-active queue is taken out of the selector and marked unregistered before destruction
// observers run, so handles that outlive the manager only free their queue. Weak pointers are
// invalidated last.
SequenceManagerImpl::~SequenceManagerImpl() {
  TraceInstant(kTraceCategory, "SequenceManager:deleted");
  if (settings_.subject_to_best_effort_fences) {
    UnregisterSequenceManagerForExecutionFences(this);
  }
  for (TaskQueueImpl* queue : main_thread_only_.active_queues) {
    main_thread_only_.selector.RemoveQueue(queue);
    queue->UnregisterTaskQueue();
  }
  main_thread_only_.active_queues.clear();
  main_thread_only_.selector.SetTaskQueueSelectorObserver(nullptr);
  if (main_thread_only_.nesting_observer_registered) {
    controller_->RemoveNestingObserver(this);
  }
  for (DestructionObserver& observer :
       main_thread_only_.destruction_observers) {
    observer.WillDestroyCurrentMessageLoop();
  }
  if (controller_->GetBoundMessagePump() && g_current_manager == this) {
    g_current_manager = nullptr;
  }
  weak_factory_.InvalidateWeakPointers();
}

// static
SequenceManagerImpl* SequenceManagerImpl::GetCurrent() {
  return g_current_manager;
}

// --- Binding ---------------------------------------------------------------

void SequenceManagerImpl::BindToCurrentThread() {
  // This binds only the associated thread, unlike BindToMessagePump, which also hands a pump to
  // the controller.
  associated_thread_->BindToCurrentThread();
  CompleteInitializationOnBoundThread();
}

void SequenceManagerImpl::BindToMessagePump(std::unique_ptr<MessagePump> pump) {
  controller_->BindToCurrentThread(std::move(pump));
  CompleteInitializationOnBoundThread();
}

MessagePump* SequenceManagerImpl::GetMessagePump() const {
  return controller_->GetBoundMessagePump();
}

// The nesting observer lets OnBeginNestedRunLoop and OnExitNestedRunLoop keep nesting_depth, which
// the decisions on deferral, timing and cleanup depend on.
void SequenceManagerImpl::CompleteInitializationOnBoundThread() {
  controller_->AddNestingObserver(this);
  main_thread_only_.nesting_observer_registered = true;
  if (controller_->GetBoundMessagePump()) g_current_manager = this;
}

// --- Queues ----------------------------------------------------------------

TaskQueueHandle SequenceManagerImpl::CreateTaskQueue(
    const TaskQueueSpec& queue_spec) {
  // Every queue starts at the default priority from the settings. The handle gets sole ownership
  // plus a weak pointer back, so its reset() can find this manager.
  associated_thread_->CheckInSequence();
  WakeUpQueue* wake_up_queue =
      queue_spec.non_waking ? main_thread_only_.non_waking_wake_up_queue.get()
                            : main_thread_only_.wake_up_queue.get();
  auto queue = std::make_unique<TaskQueueImpl>(this, wake_up_queue, queue_spec);
  main_thread_only_.active_queues.insert(queue.get());
  main_thread_only_.selector.AddQueue(
      queue.get(), settings_.priority_settings.default_priority);
  return TaskQueueHandle(std::move(queue), GetWeakPointer());
}

void SequenceManagerImpl::UnregisterTaskQueue(
    std::unique_ptr<TaskQueueImpl> queue) {
  associated_thread_->CheckInSequence();
  trace_event::ScopedTraceEvent trace(
      "sequence_manager", "SequenceManagerImpl::UnregisterTaskQueue");
  // The queue leaves the selector and active_queues at once, so it is never selected again. It is
  // kept in queues_to_delete, keyed by its raw pointer, until CleanUpQueues runs.
  TaskQueueImpl* raw = queue.get();
  main_thread_only_.selector.RemoveQueue(raw);
  raw->UnregisterTaskQueue();
  main_thread_only_.active_queues.erase(raw);
  // A task of the queue may still be running: the queue itself goes at the
  // next DidRunTask outside nested loops, or with the manager.
  main_thread_only_.queues_to_delete[raw] = std::move(queue);
}

void SequenceManagerImpl::SetDefaultTaskQueue(TaskQueue* queue) {
  controller_->SetDefaultTaskRunner(queue->task_runner());
}

void SequenceManagerImpl::SetDefaultTaskRunner(
    RefPtr<SingleThreadTaskRunner> runner) {
  controller_->SetDefaultTaskRunner(std::move(runner));
}

RefPtr<SingleThreadTaskRunner> SequenceManagerImpl::GetDefaultTaskRunner() {
  return controller_->GetDefaultTaskRunner();
}

std::vector<TaskQueue*> SequenceManagerImpl::GetBackgroundQueues() {
  std::vector<TaskQueue*> result;
  auto to_thread_type = settings_.priority_settings.to_thread_type
                            ? settings_.priority_settings.to_thread_type
                            : &HighestThreadType;
  for (TaskQueueImpl* queue : main_thread_only_.active_queues) {
    // Only queues whose current priority maps to thread type 0 are returned.
    if (to_thread_type(queue->GetQueuePriority()) == 0) {
      result.push_back(queue);
    }
  }
  return result;
}

size_t SequenceManagerImpl::GetPriorityCount() const {
  return settings_.priority_settings.priority_count;
}

// Each queue gets one flag that posting threads raise. ReloadEmptyWorkQueues then runs the bound
// callback on the bound thread. The callback holds the raw queue pointer, so the flag must not
// outlive the queue.
AtomicFlagSet::AtomicFlag
SequenceManagerImpl::GetFlagToRequestReloadForEmptyQueue(TaskQueueImpl* queue) {
  return empty_queues_to_reload_.AddFlag(
      BindRepeating(&TaskQueueImpl::ReloadEmptyImmediateWorkQueue, queue));
}

// --- Posting support (any thread) ------------------------------------------

void SequenceManagerImpl::WillQueueTask(Task* task) {
  controller_->WillQueueTask(task);
}

void SequenceManagerImpl::ScheduleWork() { controller_->ScheduleWork(); }

void SequenceManagerImpl::WillRequestReloadImmediateWorkQueue() {
  work_tracker_.WillRequestReloadImmediateWorkQueue();
}

SyncWorkAuthorization SequenceManagerImpl::TryAcquireSyncWorkAuthorization() {
  return work_tracker_.TryAcquireSyncWorkAuthorization();
}

// Only without a time domain is the default leeway forced onto a task. With a time domain the task
// keeps the leeway it was posted with.
void SequenceManagerImpl::MaybeAddLeewayToTask(Task& task) const {
  if (!main_thread_only_.time_domain) task.leeway = kDefaultLeeway;
}

// --- Selecting and running -------------------------------------------------

void SequenceManagerImpl::ReloadEmptyWorkQueues() {
  // The tracker is told before the flagged queues run their reload callbacks.
  work_tracker_.WillReloadImmediateWorkQueues();
  empty_queues_to_reload_.RunActiveCallbacks();
}

void SequenceManagerImpl::MoveReadyDelayedTasksToWorkQueues(LazyNow* lazy_now) {
  trace_event::ScopedTraceEvent trace(
      kTraceCategory, "SequenceManagerImpl::MoveReadyDelayedTasksToWorkQueues");
  // Nothing waits for a time: spare the order counter, which posting
  // threads share.
  if (main_thread_only_.wake_up_queue->empty() &&
      main_thread_only_.non_waking_wake_up_queue->empty()) {
    return;
  }
  // One order for all tasks that become ready together; among them the
  // work-queue order decides.
  const EnqueueOrder enqueue_order = GetNextSequenceNumber();
  main_thread_only_.wake_up_queue->MoveReadyDelayedTasksToWorkQueues(
      lazy_now, enqueue_order);
  main_thread_only_.non_waking_wake_up_queue->MoveReadyDelayedTasksToWorkQueues(
      lazy_now, enqueue_order);
}

std::optional<SequencedTaskSource::SelectedTask>
SequenceManagerImpl::SelectNextTask(LazyNow& lazy_now,
                                    SelectTaskOption option) {
  // Each call first makes newly posted and newly due work visible, then lets the selector choose
  // among all work queues.
  associated_thread_->CheckInSequence();
  trace_event::ScopedTraceEvent trace(kTraceCategory,
                                      "SequenceManagerImpl::SelectNextTask");
  ReloadEmptyWorkQueues();
  MoveReadyDelayedTasksToWorkQueues(&lazy_now);
  // has_value() is true only when the time was already read, so the reclaim check never costs an
  // extra clock read. Reclaim is only flagged here and done later in OnIdle.
  if (lazy_now.has_value() &&
      lazy_now.Now() >= main_thread_only_.next_time_to_reclaim_memory) {
    main_thread_only_.memory_reclaim_scheduled = true;
  }

  // The cast requires the two SelectTaskOption enums to share their values.
  const auto selector_option =
      static_cast<TaskQueueSelector::SelectTaskOption>(option);
  // Each pass either returns a task, returns nullopt because the selector has nothing, or discards
  // or sets aside the front task and chooses again. For example, at nesting_depth 1 a non-nestable
  // front task moves to non_nestable_task_queue and the loop continues with the next candidate.
  for (;;) {
    WorkQueue* work_queue =
        main_thread_only_.selector.SelectWorkQueueToService(selector_option);
    TraceSelectTaskSnapshot(work_queue);
    if (!work_queue) return std::nullopt;
    // Cancelled tasks at the front are discarded; then choose again.
    if (work_queue->RemoveAllCanceledTasksFromFront()) continue;

    TaskQueueImpl* queue = work_queue->task_queue();
    if (!work_queue->GetFrontTask()->nestable &&
        main_thread_only_.nesting_depth > 0) {
      // The kind of work queue is kept so OnExitNestedRunLoop can put the task back into the same
      // kind.
      const WorkType work_type =
          work_queue->queue_type() == WorkQueue::QueueType::kDelayed
              ? WorkType::kDelayed
              : WorkType::kImmediate;
      main_thread_only_.non_nestable_task_queue.push_back(
          DeferredNonNestableTask{work_queue->TakeTaskFromWorkQueue(), queue,
                                  work_type});
      continue;
    }

    // Wall time is recorded when the queue requires it, or at top level when time observers exist.
    // Thread time additionally needs an invariant TSC, randomised sampling enabled and a 1-in-1000
    // sample.
    const bool has_wall_time = ShouldRecordTaskTiming(queue);
    const bool has_thread_time = has_wall_time && HasInvariantTsc() &&
                                 settings_.randomised_sampling_enabled &&
                                 ShouldSampleOnThread(kThreadTimeSamplingRate);
    // The entry is pushed before observers are told, so a nested loop started inside this task
    // pushes its own entries above it and DidRunTask always pops the innermost one.
    main_thread_only_.task_execution_stack.emplace_back(
        work_queue->TakeTaskFromWorkQueue(), queue,
        TaskTiming(has_wall_time, has_thread_time), queue->GetQueuePriority());
    ExecutingTask& executing = main_thread_only_.task_execution_stack.back();
    NotifyWillProcessTask(&executing, &lazy_now);

    // A task whose cancelable handle was cancelled or dropped after it was
    // selected still counts as run, but does nothing.
    if (!executing.pending_task.WillRunTask()) {
      // Swapping in a no-op keeps the controller's run and DidRunTask's pop paired even for a
      // cancelled task.
      executing.pending_task.task = BindOnce([] {});
    }
    work_tracker_.AssertHasWork();
    // The thread type comes from the priority captured at selection, through the setting or the
    // fallback.
    auto to_thread_type = settings_.priority_settings.to_thread_type
                              ? settings_.priority_settings.to_thread_type
                              : &HighestThreadType;
    return SelectedTask(executing.pending_task,
                        queue->task_execution_trace_logger(),
                        executing.priority, to_thread_type(executing.priority),
                        executing.task_queue_name);
  }
}

// Time observers see only top-level tasks. Inside nested loops, timing is recorded only for queues
// that require it.
bool SequenceManagerImpl::ShouldRecordTaskTiming(
    const TaskQueueImpl* queue) const {
  if (queue->RequiresTaskTiming()) return true;
  return main_thread_only_.nesting_depth == 0 &&
         !main_thread_only_.task_time_observers.empty();
}

// Steps run in this order: set the quiescence bit, record the start time, then, only for queues
// that notify observers, call task observers, the queue's hook, time observers at top level, and
// OnTaskStarted. A queue that does not notify observers still gets a start time but no callbacks.
void SequenceManagerImpl::NotifyWillProcessTask(ExecutingTask* task,
                                                LazyNow* lazy_now) {
  TaskQueueImpl* queue = task->task_queue;
  if (queue->should_monitor_quiescence()) {
    main_thread_only_.task_was_run_on_quiescence_monitored_queue = true;
  }
  const bool record_timing = ShouldRecordTaskTiming(queue);
  if (record_timing) task->task_timing.RecordTaskStart(lazy_now);
  if (!queue->should_notify_observers()) return;
  trace_event::ScopedTraceEvent trace(
      kTraceCategory, "SequenceManagerImpl::NotifyWillProcessTaskObservers");

  const bool was_blocked_or_low_priority =
      queue->WasBlockedOrLowPriority(task->pending_task.enqueue_order());
  if (!main_thread_only_.task_observers.empty()) {
    trace_event::ScopedTraceEvent step(
        kTraceCategory, "SequenceManager.WillProcessTaskObservers");
    for (TaskObserver& observer : main_thread_only_.task_observers) {
      observer.WillProcessTask(task->pending_task, was_blocked_or_low_priority);
    }
  }
  {
    trace_event::ScopedTraceEvent step(
        kTraceCategory, "SequenceManager.QueueNotifyWillProcessTask");
    queue->NotifyWillProcessTask(task->pending_task,
                                 was_blocked_or_low_priority);
  }
  if (!record_timing) return;
  if (main_thread_only_.nesting_depth == 0) {
    trace_event::ScopedTraceEvent step(
        kTraceCategory, "SequenceManager.WillProcessTaskTimeObservers");
    for (TaskTimeObserver& observer : main_thread_only_.task_time_observers) {
      observer.WillProcessTask(task->task_timing.start_time);
    }
  }
  trace_event::ScopedTraceEvent step(kTraceCategory,
                                     "SequenceManager.QueueOnTaskStarted");
  queue->OnTaskStarted(task->pending_task, task->task_timing);
}

// Observers are told before the pop so they still see the task. Unregistered queues are freed only
// at depth 0 because an outer task of such a queue may still be on the stack during a nested loop.
void SequenceManagerImpl::DidRunTask(LazyNow& lazy_now) {
  work_tracker_.AssertHasWork();
  NotifyDidProcessTask(&main_thread_only_.task_execution_stack.back(),
                       &lazy_now);
  // Destroys the task and its bound arguments here, on the bound thread.
  main_thread_only_.task_execution_stack.pop_back();
  if (main_thread_only_.nesting_depth == 0) CleanUpQueues();
}

// The early return also skips RecordTaskEnd, so queues that do not notify observers never get an
// end time.
void SequenceManagerImpl::NotifyDidProcessTask(ExecutingTask* task,
                                               LazyNow* lazy_now) {
  TaskQueueImpl* queue = task->task_queue;
  if (!queue->should_notify_observers()) return;
  trace_event::ScopedTraceEvent trace(
      kTraceCategory, "SequenceManagerImpl::NotifyDidProcessTaskObservers");
  TaskTiming& timing = task->task_timing;
  if (timing.has_wall_time) {
    trace_event::ScopedTraceEvent step(kTraceCategory,
                                       "SequenceManager.QueueOnTaskCompleted");
    queue->OnTaskCompleted(task->pending_task, &timing, lazy_now);
  }
  // Whether to record is decided again at the end, and an end is written only if a start was. A
  // task that started at depth 1 without RequiresTaskTiming stays kNotStarted even if observers
  // were added while it ran, so it gets no end time and no DidProcessTask to time observers.
  const bool record_timing = ShouldRecordTaskTiming(queue);
  const bool has_valid_start = timing.state != TaskTiming::State::kNotStarted;
  if (record_timing && has_valid_start) timing.RecordTaskEnd(lazy_now);
  if (has_valid_start && timing.has_wall_time &&
      main_thread_only_.nesting_depth == 0) {
    trace_event::ScopedTraceEvent step(
        kTraceCategory, "SequenceManager.DidProcessTaskTimeObservers");
    for (TaskTimeObserver& observer : main_thread_only_.task_time_observers) {
      observer.DidProcessTask(timing.start_time, timing.end_time);
    }
  }
  if (!main_thread_only_.task_observers.empty()) {
    trace_event::ScopedTraceEvent step(
        kTraceCategory, "SequenceManager.DidProcessTaskObservers");
    for (TaskObserver& observer : main_thread_only_.task_observers) {
      observer.DidProcessTask(task->pending_task);
    }
  }
  trace_event::ScopedTraceEvent step(
      kTraceCategory, "SequenceManager.QueueNotifyDidProcessTask");
  queue->NotifyDidProcessTask(task->pending_task);
  // Long tasks (over kLongTaskThreshold) would be reported to tracing here;
  // this program has no trace sink for them.
  (void)kLongTaskThreshold;
}

// Freeing the queues destroys whatever each one still holds.
void SequenceManagerImpl::CleanUpQueues() {
  if (main_thread_only_.queues_to_delete.empty()) return;
  main_thread_only_.queues_to_delete.clear();
}

// Cancelled delayed tasks are dropped first so they cannot set the wake-up time. The cheap
// selector check comes before the reload, and the reload happens only when no work is visible yet.
std::optional<WakeUp> SequenceManagerImpl::GetPendingWakeUp(
    LazyNow* lazy_now, SelectTaskOption option) {
  associated_thread_->CheckInSequence();
  main_thread_only_.wake_up_queue->RemoveAllCanceledDelayedTasksFromFront(
      lazy_now);
  main_thread_only_.non_waking_wake_up_queue
      ->RemoveAllCanceledDelayedTasksFromFront(lazy_now);
  const auto selector_option =
      static_cast<TaskQueueSelector::SelectTaskOption>(option);
  if (main_thread_only_.selector.GetHighestPendingPriority(selector_option)) {
    return WakeUp{};
  }
  // Posts from other threads since the last reload are only visible after
  // one.
  ReloadEmptyWorkQueues();
  if (main_thread_only_.selector.GetHighestPendingPriority(selector_option)) {
    return WakeUp{};
  }
  // With kSkipDelayedTask, delayed work never schedules a wake-up.
  if (option == SelectTaskOption::kSkipDelayedTask) return std::nullopt;
  return AdjustWakeUp(main_thread_only_.wake_up_queue->GetNextDelayedWakeUp(),
                      lazy_now);
}

// If the earliest time is 100ms and now is 120ms, a default WakeUp{} is returned. If now is 80ms,
// the wake-up is returned unchanged unless a time domain is set.
std::optional<WakeUp> SequenceManagerImpl::AdjustWakeUp(
    std::optional<WakeUp> wake_up, LazyNow* lazy_now) const {
  if (!wake_up) return std::nullopt;
  if (lazy_now->Now() >= wake_up->earliest_time()) return WakeUp{};
  // A time domain decides by itself when the thread is idle.
  if (main_thread_only_.time_domain) return std::nullopt;
  return wake_up;
}

void SequenceManagerImpl::SetNextWakeUp(LazyNow* lazy_now,
                                        std::optional<WakeUp> wake_up) {
  const std::optional<WakeUp> adjusted = AdjustWakeUp(wake_up, lazy_now);
  // Work that is already due is scheduled right away instead of arming a delayed timer.
  if (adjusted && adjusted->is_immediate()) {
    ScheduleWork();
    return;
  }
  controller_->SetNextDelayedDoWork(lazy_now, adjusted);
}

// Only the earliest delayed wake-up of the waking queue is checked, and it counts only when its
// policy is kPrecise.
bool SequenceManagerImpl::HasPendingHighResolutionTasks() {
  const std::optional<WakeUp> next =
      main_thread_only_.wake_up_queue->GetNextDelayedWakeUp();
  return next && next->delay_policy == DelayPolicy::kPrecise;
}

void SequenceManagerImpl::OnBeginWork() { work_tracker_.OnBeginWork(); }

void SequenceManagerImpl::OnWorkAvailable() { work_tracker_.OnBeginWork(); }

// Work is scheduled only if the queue now has a runnable task and no fence blocks it, so enabling
// an empty or fenced queue does not wake the thread.
void SequenceManagerImpl::OnTaskQueueEnabled(TaskQueueImpl* queue) {
  if (queue->HasTaskToRunImmediatelyOrReadyDelayedTask() &&
      !queue->BlockedByFence()) {
    ScheduleWork();
  }
}

void SequenceManagerImpl::SetRunTaskSynchronouslyAllowed(bool allowed) {
  work_tracker_.SetRunTaskSynchronouslyAllowed(allowed);
}

// When the time domain fast-forwards, this returns true at once, skipping reclaim and callbacks.
// Callbacks are moved out before they run, so any callback registered during the loop waits for
// the next idle point. The tracker is told of idleness only when no task is on the stack, not
// while idle inside a nested loop.
bool SequenceManagerImpl::OnIdle() {
  if (TimeDomain* time_domain = main_thread_only_.time_domain) {
    if (time_domain->MaybeFastForwardToWakeUp(
            main_thread_only_.wake_up_queue->GetNextDelayedWakeUp(),
            controller_->ShouldQuitRunLoopWhenIdle())) {
      return true;
    }
  }
  MaybeReclaimMemory();
  std::vector<OnceClosure> callbacks =
      std::move(main_thread_only_.on_next_idle_callbacks);
  // clear() leaves the moved-from vector in a known empty state.
  main_thread_only_.on_next_idle_callbacks.clear();
  for (OnceClosure& callback : callbacks) std::move(callback).Run();
  if (main_thread_only_.task_execution_stack.empty()) work_tracker_.OnIdle();
  return false;
}

void SequenceManagerImpl::MaybeEmitTaskDetails(void*, const SelectedTask&) {
  // Task details go to tracing only; there is no trace sink for them.
}

// This runs only after SelectNextTask set the flag. The next due time counts from now, not from
// the old due time.
void SequenceManagerImpl::MaybeReclaimMemory() {
  if (!main_thread_only_.memory_reclaim_scheduled) return;
  trace_event::ScopedTraceEvent trace(
      "sequence_manager", "SequenceManagerImpl::MaybeReclaimMemory");
  ReclaimMemory();
  main_thread_only_.next_time_to_reclaim_memory = NextReclaimTime(NowTicks());
  main_thread_only_.memory_reclaim_scheduled = false;
}

// Each queue first reclaims its own memory, then cancelled tasks at the front of both its work
// queues are dropped. Queues that became unregistered during this are skipped.
void SequenceManagerImpl::ReclaimMemory() {
  LazyNow lazy_now(clock_);
  auto& queues = main_thread_only_.active_queues;
  for (auto it = queues.begin(); it != queues.end();) {
    TaskQueueImpl* queue = *it++;  // Advance first: the queue may go.
    queue->ReclaimMemory(lazy_now.Now());
    if (queue->IsUnregistered()) continue;
    queue->delayed_work_queue()->RemoveAllCanceledTasksFromFront();
    queue->immediate_work_queue()->RemoveAllCanceledTasksFromFront();
  }
}

// Reloading and dropping cancelled fronts first keeps unseen posts from counting as idle and
// cancelled tasks from counting as pending.
bool SequenceManagerImpl::IsIdle() {
  ReloadEmptyWorkQueues();
  for (TaskQueueImpl* queue : main_thread_only_.active_queues) {
    queue->delayed_work_queue()->RemoveAllCanceledTasksFromFront();
    queue->immediate_work_queue()->RemoveAllCanceledTasksFromFront();
  }
  return !main_thread_only_.selector.GetHighestPendingPriority();
}

// Only active queues are counted; queues waiting in queues_to_delete are not.
size_t SequenceManagerImpl::GetPendingTaskCount() const {
  size_t count = 0;
  for (TaskQueueImpl* queue : main_thread_only_.active_queues) {
    count += queue->GetNumberOfPendingTasks();
  }
  return count;
}

// --- Nesting ---------------------------------------------------------------

void SequenceManagerImpl::OnBeginNestedRunLoop() {
  // nesting_depth counts the nested run loops that have begun and not yet exited. It is 0 at top
  // level.
  ++main_thread_only_.nesting_depth;
  if (main_thread_only_.observer) {
    main_thread_only_.observer->OnBeginNestedRunLoop();
  }
}

void SequenceManagerImpl::OnExitNestedRunLoop() {
  --main_thread_only_.nesting_depth;
  // Deferred tasks are requeued only on return to top level. A queue_time is refreshed only if the
  // task had one. For example, tasks deferred as A then B are requeued B first, then A in front of
  // it, giving A, B. shrink_to_fit releases the vector's storage after a burst.
  if (main_thread_only_.nesting_depth == 0) {
    LazyNow lazy_now(clock_);
    auto& deferred = main_thread_only_.non_nestable_task_queue;
    // Back to front onto the front of their queues: restores the order in
    // which they were deferred.
    while (!deferred.empty()) {
      DeferredNonNestableTask& last = deferred.back();
      if (!last.task.queue_time.is_null()) {
        last.task.queue_time = lazy_now.Now();
      }
      last.task_queue->RequeueDeferredNonNestableTask(std::move(last.task),
                                                      last.work_type);
      deferred.pop_back();
    }
    deferred.shrink_to_fit();
  }
  if (main_thread_only_.observer) {
    main_thread_only_.observer->OnExitNestedRunLoop();
  }
}

// --- Settings and observers ------------------------------------------------

void SequenceManagerImpl::SetObserver(SequenceManager::Observer* observer) {
  main_thread_only_.observer = observer;
}

void SequenceManagerImpl::AddTaskTimeObserver(TaskTimeObserver* observer) {
  main_thread_only_.task_time_observers.AddObserver(observer);
}

void SequenceManagerImpl::RemoveTaskTimeObserver(TaskTimeObserver* observer) {
  main_thread_only_.task_time_observers.RemoveObserver(observer);
}

void SequenceManagerImpl::AddTaskObserver(TaskObserver* observer) {
  main_thread_only_.task_observers.AddObserver(observer);
}

void SequenceManagerImpl::RemoveTaskObserver(TaskObserver* observer) {
  main_thread_only_.task_observers.RemoveObserver(observer);
}

void SequenceManagerImpl::AddDestructionObserver(
    DestructionObserver* observer) {
  main_thread_only_.destruction_observers.AddObserver(observer);
}

void SequenceManagerImpl::RemoveDestructionObserver(
    DestructionObserver* observer) {
  main_thread_only_.destruction_observers.RemoveObserver(observer);
}

void SequenceManagerImpl::RegisterOnNextIdleCallback(OnceClosure callback) {
  main_thread_only_.on_next_idle_callbacks.push_back(std::move(callback));
}

// time_domain must not be null. The domain is told first, then the controller's clock and this
// manager's clock_ are switched, so NowTicks and every LazyNow built from clock_ read the domain.
void SequenceManagerImpl::SetTimeDomain(TimeDomain* time_domain) {
  time_domain->OnAssignedToSequenceManager(this);
  controller_->SetTickClock(time_domain);
  main_thread_only_.time_domain = time_domain;
  clock_ = time_domain;
}

// Both clocks return to the clock from the settings, and the default leeway applies again to newly
// posted tasks.
void SequenceManagerImpl::ResetTimeDomain() {
  controller_->SetTickClock(main_thread_only_.default_clock);
  clock_ = main_thread_only_.default_clock;
  main_thread_only_.time_domain = nullptr;
}

const TickClock* SequenceManagerImpl::GetTickClock() const { return clock_; }

TimeTicks SequenceManagerImpl::NowTicks() const { return clock_->NowTicks(); }

std::optional<WakeUp> SequenceManagerImpl::GetNextDelayedWakeUp() const {
  return main_thread_only_.wake_up_queue->GetNextDelayedWakeUp();
}

// Reading clears the bit: it returns true only when no task of a quiescence-monitored queue ran
// since the previous call.
bool SequenceManagerImpl::GetAndClearSystemIsQuiescentBit() {
  const bool quiescent =
      !main_thread_only_.task_was_run_on_quiescence_monitored_queue;
  main_thread_only_.task_was_run_on_quiescence_monitored_queue = false;
  return quiescent;
}

void SequenceManagerImpl::SetWorkBatchSize(int work_batch_size) {
  controller_->SetWorkBatchSize(work_batch_size);
}

// The key is allocated under the given name with a 64-byte size.
void SequenceManagerImpl::EnableCrashKeys(const char* async_stack_crash_key) {
  main_thread_only_.async_stack_crash_key = debug::AllocateCrashKey(
      async_stack_crash_key, debug::CrashKeySize::Size64);
}

// The snapshot walks every queue, so it is built only when the debug category is enabled. "{}" is
// written if serialization fails.
void SequenceManagerImpl::TraceSelectTaskSnapshot(
    const WorkQueue* selected_work_queue) const {
  if (!trace_event::TraceCategoryEnabled(kTraceCategoryDebug)) return;
  const Value state(AsValueWithSelectorResult(selected_work_queue, false));
  trace_event::AddInstantEventWithJsonArgument(
      kTraceCategoryDebug, "SequenceManager:select_task_snapshot", this,
      "snapshot", ValueToJson(state.AsView(), kJsonMaxDepth).value_or("{}"));
}

ValueDict SequenceManagerImpl::AsValueWithSelectorResult(
    const WorkQueue* selected_work_queue, bool verbose) const {
  const TimeTicks now = NowTicks();
  // The verbose_snapshots category forces verbose output even when the caller did not ask for it.
  verbose = verbose || trace_event::TraceCategoryEnabled(
                           "disabled-by-default-sequence_manager."
                           "verbose_snapshots");
  ValueDict state;
  ValueList active_queues;
  for (TaskQueueImpl* queue : main_thread_only_.active_queues) {
    active_queues.AppendDict(queue->AsValue(now, verbose));
  }
  state.SetList("active_queues", std::move(active_queues));
  ValueList queues_to_delete;
  for (const auto& [queue, owned] : main_thread_only_.queues_to_delete) {
    queues_to_delete.AppendDict(owned->AsValue(now, verbose));
  }
  state.SetList("queues_to_delete", std::move(queues_to_delete));
  state.SetDict("selector", main_thread_only_.selector.AsValue());
  if (selected_work_queue) {
    state.SetCString("selected_queue",
                     selected_work_queue->task_queue()->GetName());
    state.SetCString("work_queue_name", selected_work_queue->name());
  }
  ValueDict time_domain;
  if (main_thread_only_.time_domain) {
    time_domain.SetCString("name", main_thread_only_.time_domain->GetName());
  }
  state.SetDict("time_domain", std::move(time_domain));
  state.SetDict("wake_up_queue", main_thread_only_.wake_up_queue->AsValue(now));
  state.SetDict("non_waking_wake_up_queue",
                main_thread_only_.non_waking_wake_up_queue->AsValue(now));
  return state;
}

// Always verbose and with no selected queue. An empty string is returned if the JSON writer fails.
std::string SequenceManagerImpl::DescribeAllPendingTasks() const {
  const Value state(AsValueWithSelectorResult(nullptr, /*verbose=*/true));
  return ValueToJson(state.AsView(), kJsonMaxDepth).value_or(std::string());
}

}  // namespace internal
}  // namespace base::sequence_manager
