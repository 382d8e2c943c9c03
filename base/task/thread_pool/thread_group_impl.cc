/*
 * Runs one group's worker threads on Windows. Each worker's WorkerDelegate takes task sources from
 * the shared priority queue under the group lock in GetWork and SwapProcessedTask, counts them as
 * running, and parks the worker in idle_workers_ when there is nothing it may run. Blocking
 * notifications raise max_tasks_ so that blocked tasks do not starve the queue: at once for
 * WillBlock, and through the periodic AdjustMaxTasks pass on the service task runner once a
 * MayBlock call outlasts the threshold. EnsureEnoughWorkersLockRequired wakes or creates workers
 * through ScopedCommands, which run after the lock is released. Start must run before any work,
 * and join or destruction sets join_started_ so no further workers are created.
 */
#include "base/task/thread_pool/thread_group_impl.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

#include "base/check.h"
#include "base/check_op.h"
#include "base/features.h"
#include "base/metrics/field_trial_params.h"
#include "base/metrics/histogram_functions.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/threading/thread_restrictions.h"

namespace base {

namespace {

// Background groups wait 10 s before counting a MayBlock call as blocked and poll every 12 s; the
// foreground values are defaults that Start may replace with feature parameters.
constexpr TimeDelta kBackgroundMayBlockThreshold = TimeDelta::FromSeconds(10);
constexpr TimeDelta kBackgroundBlockedWorkersPoll = TimeDelta::FromSeconds(12);
constexpr TimeDelta kForegroundMayBlockThreshold = TimeDelta::FromSeconds(1);
constexpr TimeDelta kForegroundBlockedWorkersPoll =
    TimeDelta::FromMilliseconds(1200);

// Enters the multi-threaded apartment of the Windows Runtime for its
// lifetime. The entry points are looked up at run time: the import
// libraries of the tool chain do not all carry them.
class WinrtMtaInitializer {
 public:
  // Loads combase only from the system directory. If the library or either entry point is missing,
  // hr_ stays E_FAIL, so Succeeded() is false and the destructor does nothing.
  WinrtMtaInitializer() {
    HMODULE combase =
        ::LoadLibraryExW(L"combase.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!combase) return;
    using RoInitializeFn = HRESULT(WINAPI*)(int);
    auto ro_initialize = reinterpret_cast<RoInitializeFn>(
        reinterpret_cast<void*>(::GetProcAddress(combase, "RoInitialize")));
    uninitialize_ = reinterpret_cast<RoUninitializeFn>(
        reinterpret_cast<void*>(::GetProcAddress(combase, "RoUninitialize")));
    // Both pointers are required so that every successful initialization can be balanced by
    // RoUninitialize in the destructor.
    if (!ro_initialize || !uninitialize_) return;
    constexpr int kRoInitMultithreaded = 1;
    // Any non-negative HRESULT counts as success, S_FALSE (apartment already entered) as well as
    // S_OK, and each of them needs a matching uninitialize.
    hr_ = ro_initialize(kRoInitMultithreaded);
  }
  WinrtMtaInitializer(const WinrtMtaInitializer&) = delete;
  WinrtMtaInitializer& operator=(const WinrtMtaInitializer&) = delete;
  ~WinrtMtaInitializer() {
    if (Succeeded()) uninitialize_();
  }

  bool Succeeded() const { return hr_ >= 0; }

 private:
  using RoUninitializeFn = void(WINAPI*)();
  HRESULT hr_ = E_FAIL;
  RoUninitializeFn uninitialize_ = nullptr;
};

// An automatic-reset wake-up flag whose waits and signals stay inside the
// process (an address wait) instead of going through a kernel event: a
// group worker sleeps and wakes once per burst of work, and the kernel
// round trips dominated the cost of a small task. Falls back to the
// delegate's kernel event where the address wait is missing.
class AddressWakeUp {
 public:
  AddressWakeUp() {
    // The function-local static resolves the entry points once per process, with thread-safe
    // initialization, and every instance shares the result.
    static const Functions functions = LoadFunctions();
    functions_ = &functions;
  }

  // Both functions must be present; otherwise the worker delegate falls back to the base class's
  // event.
  bool available() const { return functions_->wait && functions_->wake; }

  void Signal() {
    // Only the 0 to 1 transition calls wake, so several signals before a wait cost one wake-up.
    // The flag stays set, so a wait that starts later returns at once.
    if (state_.exchange(1, std::memory_order_acq_rel) == 0) {
      functions_->wake(&state_);
    }
  }

  // Discards a signal that is still pending.
  void Reset() { state_.store(0, std::memory_order_release); }

  // Returns true after consuming a signal, false once the deadline passes without one.
  bool TimedWait(TimeDelta wait_time) {
    const TimeTicks deadline =
        wait_time.is_max() ? TimeTicks::Max() : PlatformTicksNow() + wait_time;
    while (true) {
      // Consuming the flag with an exchange makes the reset automatic: one signal satisfies
      // exactly one wait.
      if (state_.exchange(0, std::memory_order_acq_rel) == 1) return true;
      DWORD milliseconds = INFINITE;
      if (!deadline.is_max()) {
        const TimeDelta remaining = deadline - PlatformTicksNow();
        if (!remaining.is_positive()) return false;
        // Rounding up keeps the wait from ending just before the deadline and spinning with
        // zero-millisecond waits; for example 0.3 ms remaining becomes a 1 ms wait.
        const int64_t ms = remaining.InMillisecondsRoundedUp();
        // Clamped below INFINITE so a very long finite deadline never becomes an endless wait; the
        // loop simply waits again after the clamped period.
        milliseconds = ms >= static_cast<int64_t>(INFINITE)
                           ? INFINITE - 1
                           : static_cast<DWORD>(ms);
      }
      // WaitOnAddress sleeps only while state_ still equals 0, so a Signal that already set it to
      // 1 makes the call return at once. Spurious returns are harmless because the loop checks the
      // flag again.
      int32_t unsignaled = 0;
      functions_->wait(&state_, &unsignaled, sizeof(unsignaled), milliseconds);
    }
  }

 private:
  using WaitFn = BOOL(WINAPI*)(volatile void*, void*, SIZE_T, DWORD);
  using WakeFn = void(WINAPI*)(void*);
  struct Functions {
    WaitFn wait = nullptr;
    WakeFn wake = nullptr;
  };

  static Functions LoadFunctions() {
    Functions functions;
    // The module is looked up among those already loaded, not loaded; if it is absent both
    // pointers stay null and the event fallback is used.
    HMODULE module = ::GetModuleHandleW(L"kernelbase.dll");
    if (!module) return functions;
    functions.wait = reinterpret_cast<WaitFn>(
        reinterpret_cast<void*>(::GetProcAddress(module, "WaitOnAddress")));
    functions.wake = reinterpret_cast<WakeFn>(reinterpret_cast<void*>(
        ::GetProcAddress(module, "WakeByAddressSingle")));
    return functions;
  }

  const Functions* functions_ = nullptr;
  std::atomic<int32_t> state_{0};
};

}  // namespace

// IdleWorkerSet ------------------------------------------------------------

IdleWorkerSet::IdleWorkerSet() = default;
IdleWorkerSet::~IdleWorkerSet() = default;

// Keeps the rule that the set's first member, the next one Take returns, has no unused period
// running while every other member does. A newly inserted worker that is not first begins its
// period; a new first one instead starts the period of the worker it displaced. A duplicate insert
// fails the CHECK.
void IdleWorkerSet::Insert(WorkerThread* worker) {
  WorkerThread* const previous_first = Peek();
  const bool inserted = set_.insert(worker).second;
  CHECK(inserted);
  if (Peek() != worker) {
    worker->BeginUnusedPeriod();
  } else if (previous_first) {
    previous_first->BeginUnusedPeriod();
  }
}

// Returns null when empty. After removing the first worker, the new first ends its unused period,
// which keeps the rule from Insert.
WorkerThread* IdleWorkerSet::Take() {
  if (set_.empty()) return nullptr;
  WorkerThread* const first = *set_.begin();
  set_.erase(set_.begin());
  if (!set_.empty()) (*set_.begin())->EndUnusedPeriod();
  return first;
}

WorkerThread* IdleWorkerSet::Peek() const {
  return set_.empty() ? nullptr : *set_.begin();
}

bool IdleWorkerSet::Contains(WorkerThread* worker) const {
  auto it = set_.find(worker);
  // find locates by the set's ordering, so the pointer comparison confirms that the exact worker
  // was found.
  return it != set_.end() && *it == worker;
}

// Fails the CHECK if the worker is absent. Removing the first member promotes the next one, which
// ends its unused period as in Take.
void IdleWorkerSet::Remove(WorkerThread* worker) {
  auto it = set_.find(worker);
  CHECK(it != set_.end() && *it == worker);
  const bool was_first = it == set_.begin();
  set_.erase(it);
  if (was_first && !set_.empty()) (*set_.begin())->EndUnusedPeriod();
}

// WorkerDelegate -----------------------------------------------------------

class ThreadGroupImpl::WorkerDelegate : public WorkerThread::Delegate,
                                        public BlockingObserver {
 public:
  // is_excess marks workers created beyond the initial task limit; only these have a finite sleep
  // timeout and can be reclaimed.
  WorkerDelegate(TrackedRef<ThreadGroupImpl> outer, bool is_excess)
      : outer_(std::move(outer)), is_excess_(is_excess) {}
  WorkerDelegate(const WorkerDelegate&) = delete;
  WorkerDelegate& operator=(const WorkerDelegate&) = delete;
  ~WorkerDelegate() override = default;

  // WorkerThread::Delegate:
  WorkerThread::ThreadLabel GetThreadLabel() const override {
    return WorkerThread::ThreadLabel::kPooled;
  }
  void OnMainEntry(WorkerThread* worker) override;
  RegisteredSource GetWork(WorkerThread* worker) override;
  RegisteredSource SwapProcessedTask(RegisteredSource source,
                                     WorkerThread* worker) override;
  TimeDelta GetSleepTimeout() override;
  void OnMainExit(WorkerThread* worker) override;
  void RecordUnnecessaryWakeup() override;
  bool TimedWait(TimeDelta wait_time) override {
    if (!wake_up_.available()) {
      return WorkerThread::Delegate::TimedWait(wait_time);
    }
    return wake_up_.TimedWait(wait_time);
  }
  void SignalWakeUp() override {
    if (!wake_up_.available()) return WorkerThread::Delegate::SignalWakeUp();
    wake_up_.Signal();
  }

  // BlockingObserver:
  void OnBlockingBegin(BlockingKind kind) override;
  void OnBlockingUpgrade() override;
  void OnBlockingEnd() override;

  // Group lock held.
  void MaybeRaiseMaxForBlockedLockRequired();
  void OnShutdownStartedLockRequired();

 private:
  bool CanGetWorkLockRequired(WorkerThread* worker);
  RegisteredSource GetWorkLockRequired(ScopedCommands* commands,
                                       WorkerThread* worker);
  void ReclaimLockRequired(WorkerThread* worker);
  void GoIdleLockRequired(WorkerThread* worker);
  bool IsBestEffortTaskLockRequired() const {
    return current_task_priority_ == TaskPriority::kBestEffort;
  }

  AddressWakeUp wake_up_;
  const TrackedRef<ThreadGroupImpl> outer_;
  const bool is_excess_;
  WorkerThread* worker_ = nullptr;
  std::optional<WinrtMtaInitializer> environment_;
  // Set while a task runs; written under the group lock on the worker's
  // own thread.
  std::optional<TaskPriority> current_task_priority_;
  std::optional<TaskShutdownBehavior> current_shutdown_behavior_;
  TimeTicks blocking_start_time_;
  bool raised_max_since_blocked_ = false;
  bool raised_best_effort_max_since_blocked_ = false;
  bool raised_max_for_shutdown_ = false;
};

// Runs on the new worker's thread. The CHECK makes a worker crash if the COM multi-threaded
// apartment cannot be entered, which includes the case where combase is missing.
void ThreadGroupImpl::WorkerDelegate::OnMainEntry(WorkerThread* worker) {
  ThreadGroupImpl* const outer = outer_.get();
  if (outer->worker_environment_ == WorkerEnvironment::kComMta) {
    environment_.emplace();
    CHECK(environment_->Succeeded());
  }
  SetCallingThreadName("ThreadPool" + outer->thread_group_label_ + "Worker");
  outer->BindToCurrentThread();
  worker_ = worker;
  SetCurrentThreadBlockingObserver(this);
  if (outer->profiler_) outer->profiler_->OnWorkerThreadStarted(worker);
  AutoLock lock(outer->lock_);
  // Signaled under the lock because Start creates the event under the same lock before any worker
  // is started.
  if (outer->worker_started_event_) outer->worker_started_event_->Signal();
}

RegisteredSource ThreadGroupImpl::WorkerDelegate::GetWork(
    WorkerThread* worker) {
  // Declared before the lock, so its destructor runs the collected commands after the lock has
  // been released.
  ScopedCommands commands(outer_.get());
  ScopedHotLock lock(outer_->lock_);
  return GetWorkLockRequired(&commands, worker);
}

RegisteredSource ThreadGroupImpl::WorkerDelegate::SwapProcessedTask(
    RegisteredSource source, WorkerThread* worker) {
  ThreadGroupImpl* const outer = outer_.get();
  // The source's lock comes before the group's.
  std::optional<RegisteredSourceAndTransaction> processed;
  // FromSource takes the source's own lock here, before the group lock is acquired, which keeps
  // the order source first, then group.
  if (source) {
    processed.emplace(
        RegisteredSourceAndTransaction::FromSource(std::move(source)));
  }
  // A wake-up that arrived while busy must not cause a useless pass.
  if (wake_up_.available()) {
    wake_up_.Reset();
  } else {
    wake_up_event_.Reset();
  }

  // commands and reenqueue outlive the inner lock scope, so both run unlocked; reenqueue is
  // destroyed first and pushes into the other group before any wake-ups here are done.
  ScopedCommands commands(outer);
  ScopedReenqueue reenqueue;
  RegisteredSource next;
  {
    ScopedHotLock lock(outer->lock_);
    // Withdraws the extra capacity that OnShutdownStartedLockRequired granted for the task that
    // just finished. All flags are then cleared for the next task.
    if (raised_max_for_shutdown_) {
      outer->DecrementMaxTasksLockRequired();
      if (IsBestEffortTaskLockRequired()) {
        outer->DecrementMaxBestEffortTasksLockRequired();
      }
    }
    raised_max_since_blocked_ = false;
    raised_best_effort_max_since_blocked_ = false;
    raised_max_for_shutdown_ = false;
    // Empty when no task was counted as running, for example on the first pass, so there is
    // nothing to decrement.
    if (current_task_priority_) {
      outer->DecrementTasksRunningLockRequired(*current_task_priority_);
    }
    current_task_priority_.reset();
    current_shutdown_behavior_.reset();
    // The processed source goes back either into this queue or, through reenqueue, into another
    // group after the lock is released.
    if (processed) {
      outer->ReEnqueueTaskSourceLockRequired(&commands, &reenqueue,
                                             std::move(*processed));
    }
    // Finishing the old task and taking the next one share a single hold of the lock.
    next = GetWorkLockRequired(&commands, worker);
  }
  return next;
}

// Workers that are not excess never time out. Excess workers sleep 1.1 times the reclaim time, so
// when they wake they have been unused for at least that long and CanGetWorkLockRequired reclaims
// them; for example 30 s becomes 33 s. The double result is clamped so that converting it back
// cannot overflow.
TimeDelta ThreadGroupImpl::WorkerDelegate::GetSleepTimeout() {
  if (!is_excess_) return TimeDelta::Max();
  const TimeDelta reclaim_time = outer_->suggested_reclaim_time_;
  if (reclaim_time.is_max()) return TimeDelta::Max();
  const double micros =
      static_cast<double>(reclaim_time.InMicroseconds()) * 1.1;
  constexpr double kLimit =
      static_cast<double>(std::numeric_limits<int64_t>::max());
  if (micros >= kLimit) return TimeDelta::Max();
  if (micros <= -kLimit) return TimeDelta::Min();
  return TimeDelta::FromMicroseconds(static_cast<int64_t>(micros));
}

// Undoes OnMainEntry, then counts the exit under the lock and signals a test waiter if one has
// created cleanup_cv_.
void ThreadGroupImpl::WorkerDelegate::OnMainExit(WorkerThread* worker) {
  ThreadGroupImpl* const outer = outer_.get();
  if (outer->profiler_) outer->profiler_->OnWorkerThreadExiting(worker);
  SetCurrentThreadBlockingObserver(nullptr);
  outer->UnbindFromCurrentThread();
  environment_.reset();
  AutoLock lock(outer->lock_);
  ++outer->num_workers_cleaned_up_;
  if (outer->cleanup_cv_) outer->cleanup_cv_->Signal();
}

void ThreadGroupImpl::WorkerDelegate::RecordUnnecessaryWakeup() {
  // Records a sample of 1 in a linear histogram whose exclusive maximum is 2.
  RecordExactLinearSample(outer_->unnecessary_wakeup_histogram_name_.c_str(), 1,
                          2);
}

bool ThreadGroupImpl::WorkerDelegate::CanGetWorkLockRequired(
    WorkerThread* worker) {
  ThreadGroupImpl* const outer = outer_.get();
  // The worker is treated as idle when it is the set's first member or when its last-used time is
  // set; by the Insert rule, the second case covers idle members other than the first.
  const bool in_idle_set = outer->idle_workers_.Peek() == worker ||
                           !worker->GetLastUsedTime().is_null();
  if (in_idle_set) {
    const TimeTicks last_used = worker->GetLastUsedTime();
    // Only an excess worker that has been unused for at least the reclaim time is reclaimed, and
    // never once cleanup is disallowed by join or destruction. An idle worker gets no work either
    // way.
    if (is_excess_ && !last_used.is_null() &&
        PlatformTicksNow() - last_used >= outer->suggested_reclaim_time_ &&
        !outer->worker_cleanup_disallowed_) {
      ReclaimLockRequired(worker);
    }
    return false;
  }
  // The worker counts itself among the awake, so it goes idle when there are more awake workers
  // than the limit; for example, with max_tasks_ 4 and 5 awake, one of them returns to idle.
  if (outer->max_tasks_ < outer->NumAwakeWorkersLockRequired()) {
    GoIdleLockRequired(worker);
    return false;
  }
  return true;
}

RegisteredSource ThreadGroupImpl::WorkerDelegate::GetWorkLockRequired(
    ScopedCommands* commands, WorkerThread* worker) {
  ThreadGroupImpl* const outer = outer_.get();
  if (!CanGetWorkLockRequired(worker)) return RegisteredSource();

  RegisteredSource source;
  TaskPriority priority = TaskPriority::kBestEffort;
  // The key's priority is clamped to kHighest. The loop stops, leaving the source queued, when the
  // tracker forbids that priority or the best-effort limit is reached, and repeats while the take
  // yields an empty registration.
  while (!source && !outer->priority_queue_.IsEmpty()) {
    const int32_t key_priority = outer->priority_queue_.PeekKey().priority;
    priority = static_cast<TaskPriority>(std::min<int32_t>(
        key_priority, static_cast<int32_t>(TaskPriority::kHighest)));
    if (!outer->task_tracker_->CanRunPriority(priority)) break;
    if (priority == TaskPriority::kBestEffort &&
        outer->num_running_best_effort_tasks_ >=
            outer->max_best_effort_tasks_) {
      break;
    }
    source = outer->TakeRegisteredTaskSource(commands);
  }
  if (!source) {
    GoIdleLockRequired(worker);
    return RegisteredSource();
  }

  // Counting the task as running before EnsureEnoughWorkersLockRequired lets the desired-worker
  // count include it, so another worker is woken if work is still queued.
  outer->IncrementTasksRunningLockRequired(priority);
  current_task_priority_ = priority;
  current_shutdown_behavior_ = source->shutdown_behavior();
  outer->EnsureEnoughWorkersLockRequired(commands);
  if (outer->profiler_) outer->profiler_->OnWorkerThreadActive(worker);
  return source;
}

void ThreadGroupImpl::WorkerDelegate::GoIdleLockRequired(WorkerThread* worker) {
  ThreadGroupImpl* const outer = outer_.get();
  // Broadcasts so that WaitForWorkersIdleForTesting can recheck the idle count.
  outer->idle_workers_.Insert(worker);
  outer->idle_workers_cv_.Broadcast();
  if (outer->profiler_) outer->profiler_->OnWorkerThreadIdle(worker);
}

void ThreadGroupImpl::WorkerDelegate::ReclaimLockRequired(
    WorkerThread* worker) {
  ThreadGroupImpl* const outer = outer_.get();
  // Cleanup makes the worker's thread exit; the worker is then removed from both the idle set and
  // workers_, and the CHECK requires that it was registered.
  worker->Cleanup();
  if (outer->idle_workers_.Contains(worker))
    outer->idle_workers_.Remove(worker);
  auto it = std::find_if(
      outer->workers_.begin(), outer->workers_.end(),
      [worker](const RefPtr<WorkerThread>& w) { return w.get() == worker; });
  CHECK(it != outer->workers_.end());
  // The worker's own reference keeps it alive until its thread ends.
  outer->workers_.erase(it);
}

void ThreadGroupImpl::WorkerDelegate::OnBlockingBegin(BlockingKind kind) {
  // Notifications from outside a task are ignored.
  if (!current_task_priority_) return;
  worker_->UpdateThreadType();
  ThreadGroupImpl* const outer = outer_.get();
  ScopedCommands commands(outer);
  AutoLock lock(outer->lock_);
  blocking_start_time_ = PlatformTicksNow();
  // A task already taken out of the limits for shutdown needs no further adjustment; the start
  // time is still recorded.
  if (raised_max_for_shutdown_) return;
  if (IsBestEffortTaskLockRequired()) {
    ++outer->num_unresolved_best_effort_may_block_;
  }
  // WillBlock raises the limit and wakes a worker at once. MayBlock is only counted as unresolved,
  // for AdjustMaxTasks to raise later. A best-effort task is counted as unresolved in both cases.
  if (kind == BlockingKind::kWillBlock) {
    raised_max_since_blocked_ = true;
    outer->IncrementMaxTasksLockRequired();
    outer->EnsureEnoughWorkersLockRequired(&commands);
  } else {
    ++outer->num_unresolved_may_block_;
  }
  // Ensures the periodic pass runs so that the unresolved blocking call is eventually checked.
  outer->MaybeScheduleAdjustMaxTasksLockRequired(&commands);
}

void ThreadGroupImpl::WorkerDelegate::OnBlockingUpgrade() {
  if (!current_task_priority_) return;
  ThreadGroupImpl* const outer = outer_.get();
  ScopedCommands commands(outer);
  AutoLock lock(outer->lock_);
  // Skipped when the limit was already raised, whether by MaybeRaiseMaxForBlockedLockRequired or
  // for shutdown; otherwise the call moves from unresolved to raised.
  if (raised_max_since_blocked_ || raised_max_for_shutdown_) return;
  --outer->num_unresolved_may_block_;
  raised_max_since_blocked_ = true;
  outer->IncrementMaxTasksLockRequired();
  outer->EnsureEnoughWorkersLockRequired(&commands);
}

void ThreadGroupImpl::WorkerDelegate::OnBlockingEnd() {
  if (!current_task_priority_) return;
  ThreadGroupImpl* const outer = outer_.get();
  AutoLock lock(outer->lock_);
  // Clearing the start time stops AdjustMaxTasks from considering this worker blocked.
  blocking_start_time_ = TimeTicks();
  // Undoes whichever form the blocking call took: a raised limit is decremented, otherwise the
  // unresolved count is. The best-effort counters follow the same rule.
  if (!raised_max_for_shutdown_) {
    if (raised_max_since_blocked_) {
      outer->DecrementMaxTasksLockRequired();
    } else {
      --outer->num_unresolved_may_block_;
    }
    if (IsBestEffortTaskLockRequired()) {
      if (raised_best_effort_max_since_blocked_) {
        outer->DecrementMaxBestEffortTasksLockRequired();
      } else {
        --outer->num_unresolved_best_effort_may_block_;
      }
    }
  }
  raised_max_since_blocked_ = false;
  raised_best_effort_max_since_blocked_ = false;
}

// Called for each worker from AdjustMaxTasks. For example, with a 1 s threshold and blocking that
// began 1.5 s ago, the limit rises by one and the call leaves the unresolved count; the
// best-effort limit is raised separately, once per blocking call.
void ThreadGroupImpl::WorkerDelegate::MaybeRaiseMaxForBlockedLockRequired() {
  ThreadGroupImpl* const outer = outer_.get();
  if (blocking_start_time_.is_null() || raised_max_for_shutdown_) return;
  if (PlatformTicksNow() - blocking_start_time_ < outer->may_block_threshold_) {
    return;
  }
  if (!raised_max_since_blocked_) {
    raised_max_since_blocked_ = true;
    --outer->num_unresolved_may_block_;
    outer->IncrementMaxTasksLockRequired();
  }
  if (IsBestEffortTaskLockRequired() &&
      !raised_best_effort_max_since_blocked_) {
    raised_best_effort_max_since_blocked_ = true;
    --outer->num_unresolved_best_effort_may_block_;
    outer->IncrementMaxBestEffortTasksLockRequired();
  }
}

void ThreadGroupImpl::WorkerDelegate::OnShutdownStartedLockRequired() {
  // Only tasks that continue on shutdown are taken out of the limits.
  if (current_shutdown_behavior_ != TaskShutdownBehavior::kContinueOnShutdown) {
    return;
  }
  ThreadGroupImpl* const outer = outer_.get();
  raised_max_for_shutdown_ = true;
  // A task that cannot hold shutdown up must not hold block-shutdown work
  // back either: it stops counting against the limits.
  if (raised_max_since_blocked_) {
    raised_max_since_blocked_ = false;
  } else {
    outer->IncrementMaxTasksLockRequired();
    if (!blocking_start_time_.is_null()) --outer->num_unresolved_may_block_;
  }
  if (IsBestEffortTaskLockRequired()) {
    if (raised_best_effort_max_since_blocked_) {
      raised_best_effort_max_since_blocked_ = false;
    } else {
      outer->IncrementMaxBestEffortTasksLockRequired();
      if (!blocking_start_time_.is_null()) {
        --outer->num_unresolved_best_effort_may_block_;
      }
    }
  }
}

// ThreadGroupImpl ----------------------------------------------------------

ThreadGroupImpl::ThreadGroupImpl(std::string histogram_label,
                                 std::string thread_group_label,
                                 ThreadType thread_type_hint,
                                 ThreadGroupType group_type,
                                 TrackedRef<TaskTracker> task_tracker,
                                 TrackedRef<Delegate> delegate)
    : ThreadGroup(std::move(histogram_label), std::move(thread_group_label),
                  thread_type_hint, std::move(task_tracker),
                  std::move(delegate)),
      group_type_(group_type) {
  idle_workers_cv_.declare_only_used_while_idle();
}

// Setting join_started_ and worker_cleanup_disallowed_ stops worker creation and reclaiming. The
// workers are moved out under the lock and cleaned up after it is released.
ThreadGroupImpl::~ThreadGroupImpl() {
  std::vector<RefPtr<WorkerThread>> workers;
  {
    AutoLock lock(lock_);
    join_started_ = true;
    worker_cleanup_disallowed_ = true;
    workers.swap(workers_);
  }
  // Workers of a group that was not joined exit at their next check; the
  // tracked-reference factory then waits until their delegates are gone.
  for (RefPtr<WorkerThread>& worker : workers) worker->Cleanup();
  workers.clear();
  if (profiler_) profiler_->Shutdown();
}

void ThreadGroupImpl::Start(size_t max_tasks, size_t max_best_effort_tasks,
                            TimeDelta suggested_reclaim_time,
                            RefPtr<SingleThreadTaskRunner> service_task_runner,
                            WorkerThreadObserver* worker_thread_observer,
                            WorkerEnvironment worker_environment,
                            bool synchronous_thread_start_for_testing,
                            std::optional<TimeDelta> may_block_threshold) {
  // The threshold is the explicit argument if given, else the background constant, else the
  // foreground feature parameter; the poll period has no override argument.
  const bool background = thread_type_hint_ == ThreadType::kBackground;
  TimeDelta threshold;
  if (may_block_threshold) {
    threshold = *may_block_threshold;
  } else if (background) {
    threshold = kBackgroundMayBlockThreshold;
  } else {
    threshold = FeatureParamAsTimeSpan(kThreadPoolForegroundBlockingTimeouts,
                                       "MayBlockThreshold",
                                       kForegroundMayBlockThreshold);
  }
  const TimeDelta poll_period =
      background ? kBackgroundBlockedWorkersPoll
                 : FeatureParamAsTimeSpan(kThreadPoolForegroundBlockingTimeouts,
                                          "BlockedWorkersPoll",
                                          kForegroundBlockedWorkersPoll);
  if (ThreadGroupProfiler::IsProfilingEnabled()) {
    profiler_ = std::make_unique<ThreadGroupProfiler>(
        service_task_runner, static_cast<int64_t>(group_type_));
  }

  {
    // Created before the lock so the initial worker is started only after the lock is released.
    ScopedCommands commands(this);
    AutoLock lock(lock_);
    CHECK(workers_.empty());
    StartCommon(max_tasks, max_best_effort_tasks, suggested_reclaim_time,
                std::move(service_task_runner), worker_thread_observer,
                worker_environment, threshold, poll_period);
    // Created under the lock before any worker starts, so OnMainEntry always finds it.
    if (synchronous_thread_start_for_testing) {
      worker_started_event_ = std::make_unique<WaitableEvent>();
    }
    // With the awake count equal to the desired count, this creates the group's first spare idle
    // worker.
    EnsureEnoughWorkersLockRequired(&commands);
  }
  if (worker_started_event_) {
    // Blocks until a started worker signals from OnMainEntry.
    ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow;
    worker_started_event_->Wait();
  }
}

void ThreadGroupImpl::UpdateSortKey(SourceTransaction transaction) {
  // The impl takes and releases the lock itself; the wake-ups it collects run when this scope
  // ends.
  ScopedCommands commands(this);
  UpdateSortKeyImpl(&commands, std::move(transaction));
}

void ThreadGroupImpl::PushTaskSourceAndWakeUpWorkers(
    RegisteredSourceAndTransaction source_and_transaction) {
  ScopedCommands commands(this);
  PushTaskSourceAndWakeUpWorkersImpl(&commands,
                                     std::move(source_and_transaction));
}

// Workers are copied rather than moved, so workers_ stays filled while joining. Joining happens
// outside the lock because a worker's thread takes the lock on its way out.
void ThreadGroupImpl::JoinForTesting() {
  std::vector<RefPtr<WorkerThread>> workers;
  {
    AutoLock lock(lock_);
    priority_queue_.EnableFlushOnDestroy();
    join_started_ = true;
    worker_cleanup_disallowed_ = true;
    workers = workers_;
  }
  for (RefPtr<WorkerThread>& worker : workers) worker->JoinForTesting();
  {
    AutoLock lock(lock_);
    workers_.clear();
  }
}

void ThreadGroupImpl::DidUpdateCanRunPolicy() {
  ScopedCommands commands(this);
  AutoLock lock(lock_);
  // Re-evaluates the number of awake workers after the task tracker changes which priorities may
  // run.
  EnsureEnoughWorkersLockRequired(&commands);
}

void ThreadGroupImpl::OnShutdownStarted() {
  ScopedCommands commands(this);
  AutoLock lock(lock_);
  // Does nothing before Start (max_tasks_ 0) or after join has begun. Otherwise each running task
  // that continues on shutdown leaves the limits, and workers are woken for the remaining work.
  if (max_tasks_ == 0 || join_started_) return;
  for (const RefPtr<WorkerThread>& worker : workers_) {
    static_cast<WorkerDelegate*>(worker->delegate())
        ->OnShutdownStartedLockRequired();
  }
  EnsureEnoughWorkersLockRequired(&commands);
  shutdown_started_ = true;
}

size_t ThreadGroupImpl::NumberOfIdleWorkersForTesting() const {
  AutoLock lock(lock_);
  return idle_workers_.Size();
}

size_t ThreadGroupImpl::NumberOfWorkersForTesting() const {
  AutoLock lock(lock_);
  return workers_.size();
}

void ThreadGroupImpl::WaitForWorkersIdleForTesting(size_t n) {
  AutoLock lock(lock_);
  ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow;
  while (idle_workers_.Size() < n) idle_workers_cv_.Wait();
}

void ThreadGroupImpl::WaitForWorkersCleanedUpForTesting(size_t n) {
  AutoLock lock(lock_);
  ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow;
  // Created lazily and bound to lock_; OnMainExit signals it only once it exists.
  if (!cleanup_cv_) cleanup_cv_.emplace(&lock_);
  while (num_workers_cleaned_up_ < n) cleanup_cv_->Wait();
}

TimeDelta ThreadGroupImpl::may_block_threshold_for_testing() const {
  AutoLock lock(lock_);
  return may_block_threshold_;
}

TimeDelta ThreadGroupImpl::blocked_workers_poll_period_for_testing() const {
  AutoLock lock(lock_);
  return blocked_workers_poll_period_;
}

size_t ThreadGroupImpl::NumAwakeWorkersLockRequired() const {
  // Workers that have been registered but not yet started count as awake unless they are in the
  // idle set.
  return workers_.size() - idle_workers_.Size();
}

void ThreadGroupImpl::EnsureEnoughWorkersLockRequired(
    ScopedCommands* commands) {
  // Does nothing before Start or after join has begun.
  if (max_tasks_ == 0 || join_started_) return;
  const size_t desired = GetDesiredNumAwakeWorkersLockRequired();
  const size_t awake = NumAwakeWorkersLockRequired();
  if (awake < desired) {
    // Wakes at most two workers per call. Each woken worker that gets work calls this again, so
    // the wake-ups cascade; for example, with 5 desired and 1 awake, two are woken now.
    const size_t to_wake = std::min<size_t>(2, desired - awake);
    for (size_t i = 0; i < to_wake; ++i) {
      // Creates a spare when the idle set is empty, so Take finds a worker unless the caps forbid
      // creating one, in which case the loop stops.
      MaintainAtLeastOneIdleWorkerLockRequired(commands);
      WorkerThread* worker = idle_workers_.Take();
      if (!worker) break;
      commands->ScheduleWakeUp(RefPtr<WorkerThread>(worker));
    }
  }
  // When just enough workers are awake, one idle spare is still kept ready.
  if (desired == awake) MaintainAtLeastOneIdleWorkerLockRequired(commands);
  UpdateMaxAllowedSortKeyLockRequired();
  MaybeScheduleAdjustMaxTasksLockRequired(commands);
}

void ThreadGroupImpl::MaintainAtLeastOneIdleWorkerLockRequired(
    ScopedCommands* commands) {
  // No worker is created at the hard cap of 256 workers, while one is already idle, or once the
  // worker count reaches max_tasks_.
  if (workers_.size() >= kMaxNumberOfWorkers || !idle_workers_.IsEmpty() ||
      workers_.size() >= max_tasks_) {
    return;
  }
  RefPtr<WorkerThread> worker = CreateAndRegisterWorkerLockRequired(commands);
  idle_workers_.Insert(worker.get());
}

RefPtr<WorkerThread> ThreadGroupImpl::CreateAndRegisterWorkerLockRequired(
    ScopedCommands* commands) {
  const uint64_t sequence_num = next_worker_sequence_num_++;
  // A worker is excess when the count before its creation is at least the initial limit; with an
  // initial limit of 4, the fifth worker is excess.
  const bool is_excess = workers_.size() >= initial_max_tasks_;
  auto worker = MakeRefCounted<WorkerThread>(
      thread_type_hint_,
      std::make_unique<WorkerDelegate>(tracked_ref_factory_.GetTrackedRef(),
                                       is_excess),
      task_tracker_, sequence_num);
  // Registered now under the lock, while the thread itself is started by the commands after the
  // lock is released.
  workers_.push_back(worker);
  commands->ScheduleStart(worker);
  return worker;
}

void ThreadGroupImpl::ScheduleAdjustMaxTasks() {
  // Runs AdjustMaxTasks once after one poll period, through a tracked reference to the group.
  service_task_runner_->PostDelayedTask(
      FROM_HERE,
      BindOnce(
          [](TrackedRef<ThreadGroupImpl> group) { group->AdjustMaxTasks(); },
          tracked_ref_factory_.GetTrackedRef()),
      blocked_workers_poll_period_);
}

void ThreadGroupImpl::AdjustMaxTasks() {
  ScopedCommands commands(this);
  AutoLock lock(lock_);
  // Cleared first so that EnsureEnoughWorkersLockRequired can post another pass if blocked workers
  // still need one.
  adjust_max_tasks_posted_ = false;
  for (const RefPtr<WorkerThread>& worker : workers_) {
    static_cast<WorkerDelegate*>(worker->delegate())
        ->MaybeRaiseMaxForBlockedLockRequired();
  }
  EnsureEnoughWorkersLockRequired(&commands);
}

}  // namespace base
