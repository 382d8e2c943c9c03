/*
 * Tracks the pool's shutdown and flush state through atomic counters. state_ packs a
 * shutdown-started bit with two per item that blocks shutdown: registered block-shutdown sources
 * and skip-on-shutdown tasks while they run. Removing the last item after the bit is set signals
 * the shutdown event. incomplete_sources_ counts every registered source and wakes flushers when
 * it reaches zero. RunNextTask decides per shutdown behaviour whether to take or clear the next
 * task, then RunTask runs it with thread restrictions, task scope, sequence-local storage and the
 * current default runner set.
 */
#include "base/task/thread_pool/task_tracker.h"

#include <utility>

#include "base/check.h"
#include "base/check_op.h"
#include "base/command_line.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/notreached.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/single_thread_task_runner.h"
#include "base/task/thread_pool/thread_type_ceiling.h"
#include "base/threading/sequence_local_value_map.h"
#include "base/threading/sequence_token.h"
#include "base/threading/thread_restrictions.h"
#include "base/trace_event/trace_event.h"

namespace base {

namespace {

// Blockers count in steps of 2 so they never touch bit 0; for example, two blockers after shutdown
// started gives a state of 5.
constexpr int32_t kShutdownStartedBit = 1;
constexpr int32_t kBlockingItem = 2;

// Raised while this thread runs a continue-on-shutdown task or sits in a
// fizzling scope: block-shutdown posts after shutdown started are refused.
constinit thread_local int32_t g_fizzle_count = 0;

// Read once at construction; without an initialised command line the switch counts as absent.
bool ReadLogBestEffortSwitch() {
  return CommandLine::IsCurrentProcessSet() &&
         CommandLine::ForCurrentProcess()->HasSwitch("log-best-effort-tasks");
}

}  // namespace

RegisteredSource::RegisteredSource(RefPtr<PoolTaskSource> source,
                                   TaskTracker* tracker)
    : source_(std::move(source)), tracker_(tracker) {}

// Clearing the moved-from tracker_ keeps that object's destructor from unregistering the source a
// second time.
RegisteredSource::RegisteredSource(RegisteredSource&& other) noexcept
    : source_(std::move(other.source_)),
      tracker_(std::exchange(other.tracker_, nullptr)) {}

RegisteredSource& RegisteredSource::operator=(
    RegisteredSource&& other) noexcept {
  if (this != &other) {
    // The registration this handle held ends first, so assigning over a live handle does not leave
    // its count behind.
    Unregister();
    source_ = std::move(other.source_);
    tracker_ = std::exchange(other.tracker_, nullptr);
  }
  return *this;
}

RegisteredSource::~RegisteredSource() { Unregister(); }

// static
RegisteredSource RegisteredSource::CreateForTesting(
    RefPtr<PoolTaskSource> source) {
  return RegisteredSource(std::move(source), nullptr);
}

RefPtr<PoolTaskSource> RegisteredSource::Unregister() {
  RefPtr<PoolTaskSource> source = std::move(source_);
  // exchange empties tracker_ before the call, so a repeated Unregister or the later destructor
  // finds no tracker and does nothing.
  if (TaskTracker* tracker = std::exchange(tracker_, nullptr)) {
    return tracker->UnregisterSource(std::move(source));
  }
  return source;
}

PoolTaskSource::RunStatus RegisteredSource::BeginRun() {
  return source_->BeginRun();
}

PoolTask RegisteredSource::TakeNextTask(SourceTransaction* transaction) {
  return source_->TakeNextTask(transaction);
}

std::optional<PoolTask> RegisteredSource::Clear(
    SourceTransaction* transaction) {
  return source_->Clear(transaction);
}

bool RegisteredSource::FinishRun(SourceTransaction* transaction) {
  return source_->FinishRun(transaction);
}

bool RegisteredSource::ShouldRequeue(TimeTicks now,
                                     SourceTransaction* transaction) {
  return source_->ShouldRequeue(now, transaction);
}

// static
RegisteredSourceAndTransaction RegisteredSourceAndTransaction::FromSource(
    RegisteredSource source) {
  SourceTransaction transaction = source->LockSource();
  return RegisteredSourceAndTransaction{std::move(source),
                                        std::move(transaction)};
}

TaskTracker::TaskTracker()
    : log_best_effort_tasks_(ReadLogBestEffortSwitch()),
      state_(std::make_unique<std::atomic<int32_t>>(0)) {}

TaskTracker::~TaskTracker() = default;

bool TaskTracker::AdmitPost(PoolTask& task, TaskShutdownBehavior behavior) {
  // Numbering comes before the shutdown check, so refused posts still use up a number.
  task.sequence_num = post_counter_.fetch_add(1);
  if (HasShutdownStarted()) {
    if (behavior != TaskShutdownBehavior::kBlockShutdown || task.is_delayed() ||
        g_fizzle_count > 0) {
      return false;
    }
    // Cannot overtake a StartShutdown() in progress.
    AutoLock lock(shutdown_lock_);
  }
  annotator_.AnnotatePost("ThreadPool_PostTask", task);
  return true;
}

bool TaskTracker::AdmitPostNow(const PoolTask& task,
                               uint32_t effective_priority) {
  // Delayed tasks never block or run during shutdown.
  if (task.is_delayed() && HasShutdownStarted()) return false;
  // Logs the post location only for effective priority 0, and only when the switch was present.
  if (effective_priority == 0 && log_best_effort_tasks_) {
    LOG(INFO) << task.posted_from.ToString();
  }
  return true;
}

int32_t TaskTracker::AdmitJob(PoolTask& job_task) {
  const int32_t number = post_counter_.fetch_add(1);
  // -1 marks a job task not yet numbered; later admissions of the same job keep the first number
  // and skip the annotation, but still consume a counter value.
  if (job_task.sequence_num == -1) {
    job_task.sequence_num = number;
    annotator_.AnnotatePost("ThreadPool_PostJob", job_task);
  }
  return number;
}

RegisteredSource TaskTracker::RegisterSource(RefPtr<PoolTaskSource> source) {
  CHECK(source);
  if (source->shutdown_behavior() == TaskShutdownBehavior::kBlockShutdown) {
    // The item is added before the bit is read, so StartShutdown's fetch_or sees it or this thread
    // sees the bit. Taking shutdown_lock_ then waits for a StartShutdown still running, so the
    // event exists when DecrementBlockingItem later needs it.
    const int32_t previous = state_->fetch_add(kBlockingItem);
    if (previous & kShutdownStartedBit) {
      AutoLock lock(shutdown_lock_);
    }
  } else if (HasShutdownStarted()) {
    // Continue- and skip-on-shutdown sources are refused once shutdown started; nothing was
    // counted for them.
    return RegisteredSource();
  }
  incomplete_sources_.fetch_add(1);
  return RegisteredSource(std::move(source), this);
}

RefPtr<PoolTaskSource> TaskTracker::UnregisterSource(
    RefPtr<PoolTaskSource> source) {
  if (source->shutdown_behavior() == TaskShutdownBehavior::kBlockShutdown) {
    DecrementBlockingItem();
  }
  const int32_t remaining = incomplete_sources_.fetch_sub(1) - 1;
  CHECK_GE(remaining, 0);
  // Waiters are woken under flush_lock_, but the callbacks run afterwards with no lock held.
  if (remaining == 0) {
    {
      AutoLock lock(flush_lock_);
      flush_cv_.Broadcast();
    }
    RunFlushCallbacks();
  }
  return source;
}

void TaskTracker::DecrementBlockingItem() {
  const int32_t previous = state_->fetch_sub(kBlockingItem);
  CHECK_GE(previous, kBlockingItem);
  // Only the step from one blocker plus the bit (previous 3, leaving 1) signals. An even previous
  // value means shutdown has not started and nothing happens.
  if (previous != kBlockingItem + kShutdownStartedBit) return;
  AutoLock lock(shutdown_lock_);
  // StartShutdown creates the event under this lock before it sets the bit, so a caller that saw
  // the bit finds it here.
  CHECK(shutdown_event_);
  shutdown_event_->Signal();
}

RegisteredSource TaskTracker::RunNextTask(RegisteredSource source) {
  CHECK(source);
  const TaskShutdownBehavior behavior = source->shutdown_behavior();
  bool can_run = false;
  switch (behavior) {
    case TaskShutdownBehavior::kContinueOnShutdown:
      // Once shutdown started these tasks are dropped unrun, and nothing waits for those already
      // running.
      can_run = !HasShutdownStarted();
      break;
    case TaskShutdownBehavior::kSkipOnShutdown: {
      // The task blocks shutdown from the moment it is picked.
      const int32_t previous = state_->fetch_add(kBlockingItem);
      can_run = !(previous & kShutdownStartedBit);
      if (!can_run) DecrementBlockingItem();
      break;
    }
    case TaskShutdownBehavior::kBlockShutdown:
      can_run = true;
      break;
    default:
      NOTREACHED();
  }

  std::optional<PoolTask> task;
  TaskTraits traits;
  uint32_t effective_priority = 0;
  {
    SourceTransaction transaction = source->LockSource();
    if (can_run) {
      task = source.TakeNextTask(&transaction);
    } else {
      // When running is refused, the source is cleared; any task Clear answers still goes through
      // RunTask below.
      task = source.Clear(&transaction);
    }
    // Traits and effective priority are read while the transaction still holds the source lock.
    traits = transaction.traits();
    effective_priority = source->ComputeEffectivePriority();
  }

  if (task) {
    // A ripe delayed task is never run once shutdown has started; its
    // closure is released unrun.
    if (task->is_delayed() && HasShutdownStarted()) {
      // The wrapper takes the original closure as a bound argument and ignores it, so the run path
      // and the destruction in the task's environment stay the same while the body never executes.
      task->task = BindOnce([](OnceClosure) {}, std::move(task->task));
    }
    RunTask(std::move(*task), source.get(), traits, effective_priority);
  }
  // Pairs with the fetch_add in the skip-on-shutdown case; when that case refused, its item was
  // already removed there.
  if (can_run && behavior == TaskShutdownBehavior::kSkipOnShutdown) {
    DecrementBlockingItem();
  }

  // An empty handle is answered when FinishRun says no; destroying `source` on return ends the
  // registration.
  if (source.FinishRun()) return source;
  return RegisteredSource();
}

void TaskTracker::RunTask(PoolTask task, PoolTaskSource* source,
                          const TaskTraits& traits,
                          uint32_t effective_priority) {
  const PoolTaskSource::Environment environment = source->GetEnvironment();
  const bool continue_on_shutdown =
      traits.shutdown_behavior() == TaskShutdownBehavior::kContinueOnShutdown;
  // Raised for the task's whole run, so block-shutdown posts it makes after shutdown started are
  // refused.
  if (continue_on_shutdown) ++g_fizzle_count;
  {
    std::optional<ThreadRestrictionRestorer> singletons;
    std::optional<ThreadRestrictionRestorer> blocking;
    std::optional<ThreadRestrictionRestorer> sync_primitives;
    if (continue_on_shutdown) singletons.emplace(DisallowSingletonsForScope());
    if (!traits.may_block()) blocking.emplace(DisallowBlockingForScope());
    if (!traits.with_base_sync_primitives()) {
      sync_primitives.emplace(DisallowSyncPrimitivesForScope());
    }

    TaskScope task_scope(environment.token, source->execution_mode() ==
                                                ExecutionMode::kSingleThread);
    ScopedSetTaskPriorityForCurrentThread priority_scope(traits.priority());
    // The ceiling takes effective_priority's numeric value as a ThreadType.
    ScopedThreadTypeCeiling ceiling(
        static_cast<ThreadType>(effective_priority));
    std::unique_ptr<SequenceLocalValueMap> temporary_storage;
    SequenceLocalValueMap* storage = environment.sequence_local_storage;
    // A source without its own sequence-local storage gets a fresh map that lives for this one
    // task only.
    if (!storage) {
      temporary_storage = std::make_unique<SequenceLocalValueMap>();
      storage = temporary_storage.get();
    }
    ScopedSetSequenceLocalValueMapForCurrentThread storage_scope(storage);
    std::optional<SingleThreadTaskRunner::CurrentDefaultHandle>
        single_thread_default;
    std::optional<SequencedTaskRunner::CurrentDefaultHandle> sequenced_default;
    // A single-thread runner wins over a sequenced one; with neither, no current default runner is
    // set.
    if (environment.single_thread_runner) {
      single_thread_default.emplace(
          RefPtr<SingleThreadTaskRunner>(environment.single_thread_runner));
    } else if (environment.sequenced_runner) {
      sequenced_default.emplace(
          RefPtr<SequencedTaskRunner>(environment.sequenced_runner));
    }

    switch (traits.shutdown_behavior()) {
      case TaskShutdownBehavior::kContinueOnShutdown:
        RunContinueOnShutdown(task);
        break;
      case TaskShutdownBehavior::kSkipOnShutdown:
        RunSkipOnShutdown(task);
        break;
      case TaskShutdownBehavior::kBlockShutdown:
        RunBlockShutdown(task);
        break;
    }
    // Bound arguments are destroyed while the environment is still set.
    task.task.Reset();
  }
  if (continue_on_shutdown) --g_fizzle_count;
}

// One routine per behaviour, so that crash stacks tell them apart.
[[gnu::noinline]] void TaskTracker::RunContinueOnShutdown(PoolTask& task) {
  RunTaskWithShutdownBehavior(task);
  asm volatile("");
}

[[gnu::noinline]] void TaskTracker::RunSkipOnShutdown(PoolTask& task) {
  RunTaskWithShutdownBehavior(task);
  asm volatile("");
}

[[gnu::noinline]] void TaskTracker::RunBlockShutdown(PoolTask& task) {
  RunTaskWithShutdownBehavior(task);
  asm volatile("");
}

void TaskTracker::RunTaskWithShutdownBehavior(PoolTask& task) {
  // Read once so the begin and end events pair up even if the category is toggled during the task.
  const bool traced = trace_event::TraceCategoryEnabled("toplevel");
  if (traced) {
    trace_event::AddBeginEvent("toplevel", "ThreadPool_RunTask",
                               task.posted_from);
    annotator_.EmitTaskTraceArguments(task);
  }
  annotator_.RunTask(task);
  if (traced) trace_event::AddEndEvent("toplevel");
}

bool TaskTracker::CanRunPriority(TaskPriority priority) const {
  // A stored value outside the enumeration falls through to false.
  switch (static_cast<CanRunPolicy>(can_run_policy_.load())) {
    case CanRunPolicy::kAll:
      return true;
    case CanRunPolicy::kForegroundOnly:
      return priority > TaskPriority::kBestEffort;
    case CanRunPolicy::kNone:
      return false;
  }
  return false;
}

void TaskTracker::SetCanRunPolicy(CanRunPolicy policy) {
  can_run_policy_.exchange(static_cast<int32_t>(policy));
}

bool TaskTracker::HasShutdownStarted() const {
  return state_->load() & kShutdownStartedBit;
}

bool TaskTracker::IsShutdownComplete() const {
  AutoLock lock(shutdown_lock_);
  return shutdown_event_ && shutdown_event_->IsSignaled();
}

void TaskTracker::StartShutdown() {
  AutoLock lock(shutdown_lock_);
  // The event exists before the bit is set, and both happen under the lock that blocker paths take
  // once they see the bit.
  shutdown_event_ = std::make_unique<WaitableEvent>();
  const int32_t previous = state_->fetch_or(kShutdownStartedBit);
  // A previous value below 2 means no blockers remain, so shutdown completes at once; for example
  // 0 signals here, while 4 (two blockers) leaves the signal to the last DecrementBlockingItem.
  if (previous < kBlockingItem) shutdown_event_->Signal();
}

void TaskTracker::CompleteShutdown() {
  {
    ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow;
    WaitableEvent* event = nullptr;
    {
      AutoLock lock(shutdown_lock_);
      CHECK(shutdown_event_);
      // The pointer is taken under the lock and waited on outside it, so DecrementBlockingItem can
      // take the lock to signal.
      event = shutdown_event_.get();
    }
    BeginCompleteShutdown(*event);
    event->Wait(FROM_HERE);
  }
  {
    // Flushers are woken too, since FlushForTesting and FlushAsync also stop waiting once shutdown
    // is complete.
    AutoLock lock(flush_lock_);
    flush_cv_.Broadcast();
  }
  RunFlushCallbacks();
}

void TaskTracker::FlushForTesting() {
  AssertFlushAllowed();
  AutoLock lock(flush_lock_);
  // Rechecked after each wake, because broadcasts come both from the last unregistration and from
  // shutdown completion.
  while (incomplete_sources_.load() != 0 && !IsShutdownComplete()) {
    flush_cv_.Wait(FROM_HERE);
  }
}

void TaskTracker::FlushAsync(OnceClosure callback) {
  AssertFlushAllowed();
  {
    AutoLock lock(flush_lock_);
    flush_callbacks_.PushBack(std::move(callback));
  }
  // Checked after queuing, so a count that reaches zero around the push still runs the callback,
  // either here or from UnregisterSource.
  if (incomplete_sources_.load() == 0 || IsShutdownComplete()) {
    RunFlushCallbacks();
  }
}

void TaskTracker::RunFlushCallbacks() {
  CircularDeque<OnceClosure> callbacks;
  {
    AutoLock lock(flush_lock_);
    // Swapping the whole queue out means each callback is taken by exactly one caller, and
    // callbacks run with flush_lock_ released.
    callbacks.Swap(flush_callbacks_);
  }
  while (!callbacks.empty()) {
    OnceClosure callback = std::move(callbacks.front());
    callbacks.PopFront();
    std::move(callback).Run();
  }
}

// static
void TaskTracker::BeginFizzlingBlockShutdownTasks() { ++g_fizzle_count; }

// static
void TaskTracker::EndFizzlingBlockShutdownTasks() {
  --g_fizzle_count;
  // More End calls than Begin calls on this thread fail this check.
  CHECK_GE(g_fizzle_count, 0);
}

}  // namespace base
