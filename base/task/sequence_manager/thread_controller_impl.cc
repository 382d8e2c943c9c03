/*
 * Connects a thread's message pump to the sequence manager's task source. The pump calls DoWork,
 * which runs a batch of tasks through DoWorkImpl and turns the source's next wake-up into a
 * NextWorkInfo: immediate, delayed with leeway, or never. The pump also calls DoIdleWork, which
 * handles timer resolution, idle work and quit-when-idle. ScheduleWork, SetNextDelayedDoWork,
 * EnsureWorkScheduled and DoWork share one WorkRequestGate, which decides when the pump is
 * actually told about work. Run saves and restores the quit deadline around each run loop, so a
 * nested loop leaves the outer loop's timeout as it found it.
 */
#include "base/task/sequence_manager/thread_controller_impl.h"

#include <utility>

#include "base/check.h"
#include "base/synchronization/lock_sampling.h"
#include "base/task/sequence_manager/sequenced_task_source.h"
#include "base/task/sequence_manager/work_id_provider.h"
#include "base/task/thread_pool/thread_type_ceiling.h"
#include "base/trace_event/trace_event.h"

namespace base::sequence_manager::internal {

namespace {

// The farthest a pump is ever asked to sleep: a wake-up further away is
// re-evaluated after a day.
constexpr TimeDelta kMaxDelay = TimeDelta::FromDays(1);

// A max time means no wake-up and is kept as is. Otherwise the earlier of run_time and now plus a
// day is used. For example, with now at T and run_time at T plus 3 days, the result is T plus 1
// day.
TimeTicks CapAtOneDay(TimeTicks run_time, TimeTicks now) {
  if (run_time.is_max()) return run_time;
  const TimeTicks limit = now + kMaxDelay;
  return run_time < limit ? run_time : limit;
}

void TraceInstant(const char* category, const char* name) {
  // An empty begin/end pair marks a single point in the trace.
  TRACE_EVENT_BEGIN(category, name);
  TRACE_EVENT_END(category);
}

}  // namespace

// static
std::unique_ptr<ThreadControllerImpl> ThreadControllerImpl::Create(
    const SequenceManagerSettings& settings) {
  // Uses new because the constructor is private.
  return std::unique_ptr<ThreadControllerImpl>(
      new ThreadControllerImpl(settings));
}

ThreadControllerImpl::ThreadControllerImpl(
    const SequenceManagerSettings& settings)
    : associated_thread_(AssociatedThreadId::CreateUnbound()),
      clock_(settings.clock),
      run_level_tracker_(settings.clock),
      work_request_gate_(associated_thread_),
      can_run_tasks_by_batches_(settings.can_run_tasks_by_batches),
      is_main_thread_(settings.is_main_thread),
      record_lock_samples_on_this_thread_(
          settings.record_lock_samples_on_this_thread) {
  if (record_lock_samples_on_this_thread_) RegisterLockSamplingThread();
}

ThreadControllerImpl::~ThreadControllerImpl() {
  // The pump goes first: nothing may call back into a half-destroyed
  // controller.
  pump_.reset();
  // The default-runner handle is released before the sequence-local storage scope.
  default_runner_handle_.reset();
  sequence_local_storage_scope_.reset();
}

void ThreadControllerImpl::BindToCurrentThread(
    std::unique_ptr<MessagePump> message_pump) {
  CHECK(message_pump);
  // The pump is stored before the gate binds, because ScheduleWork calls into pump_ whenever the
  // gate answers kScheduleWork.
  associated_thread_->BindToCurrentThread();
  pump_ = std::move(message_pump);
  work_id_provider_ = WorkIdProvider::GetForCurrentThread();
  RunLoop::Delegate::RegisterForCurrentThread(this);
  // Makes this controller's sequence-local storage current on the bound thread until destruction.
  sequence_local_storage_scope_.emplace(&sequence_local_storage_);
  {
    AutoLock hold(default_runner_lock_);
    InstallDefaultRunnerLocked();
  }
  // Requests made before binding had no pump to wake. If the gate reports one, the pump is woken
  // now.
  if (work_request_gate_.Bind() == WorkRequestGate::Answer::kScheduleWork) {
    pump_->ScheduleWork();
  }
}

void ThreadControllerImpl::InstallDefaultRunnerLocked() {
  // Nothing is installed before a runner has been set. SetDefaultTaskRunner installs it later.
  if (!default_runner_) return;
  default_runner_handle_.reset();
  default_runner_handle_.emplace(default_runner_);
}

std::string ThreadControllerImpl::DescribeWakeUpState() const {
  std::string text = work_request_gate_.DescribeState();
  // The pump is set before the gate is bound: only then may another thread
  // look at it.
  if (work_request_gate_.IsBound() && pump_) {
    const std::string source = pump_->DescribeWakeUpSource();
    // The pump's description is appended only when it has one.
    if (!source.empty()) text += "; " + source;
  }
  return text;
}

void ThreadControllerImpl::SetWorkBatchSize(int work_batch_size) {
  work_batch_size_ = work_batch_size;
}

void ThreadControllerImpl::WillQueueTask(PoolTask* task) {
  task_annotator_.AnnotatePost("SequenceManager PostTask", *task);
}

void ThreadControllerImpl::ScheduleWork() {
  if (work_request_gate_.OnWorkRequested() !=
      WorkRequestGate::Answer::kScheduleWork) {
    return;  // A DoWork is already running or due.
  }
  // A post to this same thread gets an instant trace event. A post from another thread begins a
  // flow event keyed on this controller.
  if (associated_thread_->IsBoundToCurrentThread()) {
    TraceInstant("wakeup.flow", "ScheduleWorkToSelf");
  } else {
    TRACE_EVENT_FLOW_BEGIN("wakeup.flow", "ScheduleWork", this);
  }
  pump_->ScheduleWork();
}

TimeDelta ThreadControllerImpl::LeewayFor(
    const std::optional<WakeUp>& wake_up) const {
  // No wake-up, or a precise one, gets zero leeway. A flexible wake-up with 16 ms leeway passes 16
  // ms on to the pump.
  if (!wake_up || wake_up->delay_policy == DelayPolicy::kPrecise) {
    return TimeDelta();
  }
  return wake_up->leeway;
}

void ThreadControllerImpl::SetNextDelayedDoWork(LazyNow* lazy_now,
                                                std::optional<WakeUp> wake_up) {
  // Inside DoWork the next wake-up is set through DoWork's answer.
  if (work_request_gate_.OnDelayedWorkRequested() !=
      WorkRequestGate::Answer::kScheduleWork) {
    return;
  }
  // A max run time tells the pump that there is no delayed work.
  TimeTicks run_time = TimeTicks::Max();
  if (wake_up) {
    // The pump may shift the time within the wake-up's earliest-to-latest window. The result is
    // then capped at one day from now.
    run_time = CapAtOneDay(
        pump_->AdjustDelayedRunTime(wake_up->earliest_time(), wake_up->time,
                                    wake_up->latest_time()),
        lazy_now->Now());
  }
  pump_->ScheduleDelayedWork(
      MessagePump::NextWorkInfo{run_time, LeewayFor(wake_up), lazy_now->Now()});
}

void ThreadControllerImpl::SetSequencedTaskSource(SequencedTaskSource* source) {
  task_source_ = source;
}

void ThreadControllerImpl::SetTaskExecutionAllowedInNativeNestedLoop(
    bool allowed) {
  if (allowed) {
    // A native nested loop may start without any RunLoop::Run.
    work_request_gate_.OnWorkRequested();
    // When the pump answers false, ScheduleWork makes sure a DoWork still follows.
    if (!pump_->HandleNestedNativeLoopWithApplicationTasks(true)) {
      pump_->ScheduleWork();
    }
  } else {
    work_request_gate_.OnWorkStarted();
    pump_->HandleNestedNativeLoopWithApplicationTasks(false);
  }
  task_execution_allowed_in_native_nested_loop_ = allowed;
  // DoWorkImpl checks task_execution_allowed_. The first flag only records the native-loop
  // setting.
  task_execution_allowed_ = allowed;
}

bool ThreadControllerImpl::IsTaskExecutionAllowed() const {
  return task_execution_allowed_;
}

MessagePump* ThreadControllerImpl::GetBoundMessagePump() const {
  return pump_.get();
}

bool ThreadControllerImpl::ShouldQuitRunLoopWhenIdle() {
  // Outside any Run there is no loop to quit.
  if (run_level_tracker_.num_run_levels() == 0) return false;
  return ShouldQuitWhenIdle();
}

void ThreadControllerImpl::SetDefaultTaskRunner(
    RefPtr<SingleThreadTaskRunner> runner) {
  AutoLock hold(default_runner_lock_);
  default_runner_ = std::move(runner);
  // The current default is per thread: only the bound thread may install
  // it; binding installs what was stored before.
  if (associated_thread_->IsBound() &&
      associated_thread_->IsBoundToCurrentThread()) {
    InstallDefaultRunnerLocked();
  }
}

bool ThreadControllerImpl::RunsTasksInCurrentSequence() {
  return associated_thread_->IsBoundToCurrentThread();
}

RefPtr<SingleThreadTaskRunner> ThreadControllerImpl::GetDefaultTaskRunner() {
  AutoLock hold(default_runner_lock_);
  return default_runner_;
}

void ThreadControllerImpl::AddNestingObserver(NestingObserver* observer) {
  nesting_forwarder_.outer = observer;
  // The forwarder is the object registered with RunLoop. Setting outer first means events are
  // passed on as soon as it is registered.
  RunLoop::AddNestingObserverOnCurrentThread(&nesting_forwarder_);
}

void ThreadControllerImpl::RemoveNestingObserver(NestingObserver* observer) {
  (void)observer;
  // Only one observer is held, so the argument is not needed to remove it.
  RunLoop::RemoveNestingObserverOnCurrentThread(&nesting_forwarder_);
  nesting_forwarder_.outer = nullptr;
}

const RefPtr<AssociatedThreadId>& ThreadControllerImpl::GetAssociatedThread()
    const {
  return associated_thread_;
}

void ThreadControllerImpl::SetTickClock(const TickClock* clock) {
  clock_ = clock;
}

void ThreadControllerImpl::NestingObserverForwarder::OnBeginNestedRunLoop() {
  if (outer) outer->OnBeginNestedRunLoop();
}

void ThreadControllerImpl::NestingObserverForwarder::OnExitNestedRunLoop() {
  if (outer) outer->OnExitNestedRunLoop();
}

MessagePump::NextWorkInfo ThreadControllerImpl::DoWork() {
  // Leaves idle: the fine timer resolution that DoIdleWork requested for precise tasks is dropped
  // while working.
  if (in_high_resolution_mode_) {
    in_high_resolution_mode_ = false;
    RequestFineTimerResolution(false);
  }
  // Marked before any task runs. ScheduleWork calls made during the batch are then settled by
  // DidCheckForMoreWork below instead of waking the pump separately.
  work_request_gate_.OnWorkStarted();

  LazyNow continuation_lazy_now(clock_);
  const std::optional<WakeUp> next_wake_up = DoWorkImpl(continuation_lazy_now);
  // Clears the flag set by BeforeDoInternalWork so that BeforeWait's check passes afterwards.
  before_internal_work_ = false;

  const bool next_is_immediate = next_wake_up && next_wake_up->is_immediate();
  // A default NextWorkInfo makes the pump call DoWork again at once. It is returned when the gate
  // answers kScheduleWork, given whether a task is ready now.
  if (work_request_gate_.DidCheckForMoreWork(next_is_immediate) ==
      WorkRequestGate::Answer::kScheduleWork) {
    return MessagePump::NextWorkInfo{};
  }
  if (!next_wake_up) {
    // A max run time means sleep until someone calls ScheduleWork.
    return MessagePump::NextWorkInfo{TimeTicks::Max(), TimeDelta(),
                                     TimeTicks()};
  }

  TimeTicks run_time = pump_->AdjustDelayedRunTime(
      next_wake_up->earliest_time(), next_wake_up->time,
      next_wake_up->latest_time());
  // A run-loop timeout earlier than the next task wins. For example, a timeout at 100 ms and a
  // task at 500 ms wake at 100 ms. If the timeout has already passed, no wake-up is asked for,
  // because DoIdleWork quits at a passed deadline.
  if (quit_run_loop_after_ < run_time) {
    run_time = quit_run_loop_after_;
    if (continuation_lazy_now.Now() >= quit_run_loop_after_) {
      return MessagePump::NextWorkInfo{TimeTicks::Max(), TimeDelta(),
                                       TimeTicks()};
    }
  }
  return MessagePump::NextWorkInfo{
      CapAtOneDay(run_time, continuation_lazy_now.Now()),
      LeewayFor(next_wake_up), continuation_lazy_now.Now()};
}

std::optional<WakeUp> ThreadControllerImpl::DoWorkImpl(
    LazyNow& continuation_lazy_now) {
  trace_event::ScopedTraceEvent trace("disabled-by-default-sequence_manager",
                                      "ThreadControllerImpl::DoWork");
  if (!task_execution_allowed_) {
    // Inside a nested loop that runs no application tasks.
    TraceInstant("base", "ThreadController: application tasks disallowed");
    // With no timeout there is nothing to wake for. Otherwise the wake-up is set at the timeout,
    // so DoIdleWork can quit.
    if (quit_run_loop_after_.is_max()) return std::nullopt;
    return WakeUp{quit_run_loop_after_, TimeDelta(),
                  DelayPolicy::kFlexibleNoSooner};
  }

  // The end of one task is the start of the next selection.
  std::optional<TimeTicks> recent_time;
  for (int i = 0; i < work_batch_size_; ++i) {
    // Reuses the time read after the previous task, if one was read. The first selection reads the
    // clock lazily.
    LazyNow lazy_now_select =
        recent_time ? LazyNow(*recent_time) : LazyNow(clock_);
    work_id_provider_->IncrementWorkId();
    run_level_tracker_.OnWorkStarted();
    task_source_->OnBeginWork();
    // Read before the task runs, so OnWorkEnded gets the level the work started on even if the
    // task runs a nested loop.
    const int run_depth = RunDepth();

    std::optional<SequencedTaskSource::SelectedTask> selected =
        task_source_->SelectNextTask(lazy_now_select);
    // Nothing is ready: the work item opened above is closed and the batch ends.
    if (!selected) {
      work_id_provider_->IncrementWorkId();
      run_level_tracker_.OnWorkEnded(run_depth);
      break;
    }

    // A nested loop inside the task runs no application tasks unless it
    // allows them.
    const bool was_allowed = std::exchange(task_execution_allowed_, false);
    {
      // Limits the thread type to the task's own thread_type while it runs.
      ScopedThreadTypeCeiling ceiling(
          static_cast<ThreadType>(selected->thread_type));
      trace_event::ScopedTraceEvent run_trace("toplevel",
                                              "ThreadControllerImpl::RunTask");
      // Task duration is measured from the selection time.
      LongTaskTracker long_task_tracker(
          clock_, selected->task, &task_annotator_, lazy_now_select.Now());
      task_annotator_.RunTask(selected->task);
    }

    LazyNow lazy_now_after_task(clock_);
    task_source_->DidRunTask(lazy_now_after_task);
    work_id_provider_->IncrementWorkId();
    run_level_tracker_.OnWorkEnded(run_depth);
    // The time is reused only if this LazyNow actually read the clock.
    if (lazy_now_after_task.has_value()) {
      recent_time = lazy_now_after_task.Now();
    }
    // Restored after each task, so the next selection in the batch sees the loop's own setting.
    task_execution_allowed_ = was_allowed;
    // A Quit from a task ends the batch. The unselected tasks stay queued for a later run loop.
    if (quit_pending_) break;
  }

  if (quit_pending_) return std::nullopt;  // The loop is about to end.
  work_request_gate_.OnWorkStarted();
  // Uses continuation_lazy_now, so DoWork compares against the same now that it reports to the
  // pump.
  return task_source_->GetPendingWakeUp(&continuation_lazy_now);
}

void ThreadControllerImpl::DoIdleWork() {
  trace_event::ScopedTraceEvent trace("sequence_manager",
                                      "SequenceManager::DoIdleWork");
  // A precise delayed task needs the fine system timer to wake on time.
  const bool wants_high_resolution =
      task_source_->HasPendingHighResolutionTasks();
  // The system timer is asked to change only when the wanted mode changes.
  if (wants_high_resolution != in_high_resolution_mode_) {
    in_high_resolution_mode_ = wants_high_resolution;
    RequestFineTimerResolution(wants_high_resolution);
  }
  FlushLockSamples();

  const bool did_work = task_source_->OnIdle();
  work_id_provider_->IncrementWorkId();
  if (did_work) {
    // Idle work may have made tasks ready, so DoWork runs next instead of quitting or sleeping.
    pump_->ScheduleWork();
    return;
  }
  // Quits at a passed timeout, or when the run loop was asked to quit once idle.
  if ((!quit_run_loop_after_.is_max() && Now() >= quit_run_loop_after_) ||
      ShouldQuitWhenIdle()) {
    Quit();
  }
  run_level_tracker_.OnIdle();
}

void ThreadControllerImpl::BeforeWait() {
  // BeforeWait must not come between BeforeDoInternalWork and the DoWork that clears the flag.
  CHECK(!before_internal_work_) << "BeforeWait inside internal work";
  work_id_provider_->IncrementWorkId();
  run_level_tracker_.OnIdle();
}

void ThreadControllerImpl::BeforeDoInternalWork() {
  before_internal_work_ = true;
}

int ThreadControllerImpl::RunDepth() {
  return static_cast<int>(run_level_tracker_.num_run_levels());
}

void ThreadControllerImpl::OnBeginWorkItem() {
  work_id_provider_->IncrementWorkId();
  run_level_tracker_.OnWorkStarted();
  task_source_->OnBeginWork();
}

void ThreadControllerImpl::OnEndWorkItem(int run_depth) {
  work_id_provider_->IncrementWorkId();
  run_level_tracker_.OnWorkEnded(run_depth);
}

void ThreadControllerImpl::Run(bool application_tasks_allowed,
                               TimeDelta timeout) {
  // Synchronous task running stays on while any loop runs. It is turned off only when the
  // outermost loop returns.
  task_source_->SetRunTaskSynchronouslyAllowed(true);
  const TimeTicks outer_quit_run_loop_after = quit_run_loop_after_;
  // For example, a 2 s timeout at now T quits after T plus 2 s. A max timeout means no deadline.
  quit_run_loop_after_ = timeout.is_max() ? TimeTicks::Max() : Now() + timeout;
  run_level_tracker_.OnRunLoopStarted(RunLevelTracker::kInBetweenWorkItems);
  // Cleared so that a Quit from an earlier loop does not end this one at once.
  quit_pending_ = false;

  if (application_tasks_allowed && !task_execution_allowed_) {
    // A nested loop of the nestable type inside a task.
    task_execution_allowed_ = true;
    pump_->Run(this);
    // Set back to disallowed because the task that started this nested loop is still running.
    task_execution_allowed_ = false;
  } else {
    pump_->Run(this);
  }

  run_level_tracker_.OnRunLoopEnded();
  quit_pending_ = false;
  work_id_provider_->IncrementWorkId();
  if (run_level_tracker_.num_run_levels() == 0) {
    task_source_->SetRunTaskSynchronouslyAllowed(false);
  }
  quit_run_loop_after_ = outer_quit_run_loop_after;
}

void ThreadControllerImpl::Quit() {
  // quit_pending_ makes DoWorkImpl stop its batch and return no wake-up.
  quit_pending_ = true;
  pump_->Quit();
}

void ThreadControllerImpl::EnsureWorkScheduled() {
  if (work_request_gate_.OnWorkRequested() ==
      WorkRequestGate::Answer::kScheduleWork) {
    // Gated the same way as ScheduleWork, but without trace events.
    pump_->ScheduleWork();
  }
}

}  // namespace base::sequence_manager::internal
