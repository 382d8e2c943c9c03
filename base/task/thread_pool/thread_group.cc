/*
 * Holds the scheduling core that each thread group shares: a lock-protected priority queue of
 * registered task sources, counters of running and allowed tasks, and a packed atomic sort key
 * that workers read without the lock to decide whether to yield. Work that must not happen under
 * the lock is collected in a ScopedCommands and done by its destructor: starting or waking
 * workers, scheduling the max-tasks adjustment, and ending registrations. Moving a source to
 * another group is deferred the same way through ScopedReenqueue. Sources are handed between
 * groups by draining them into a temporary queue that the destination's EnqueueAllTaskSources then
 * takes, so two group locks are never held together.
 */
#include "base/task/thread_pool/thread_group.h"

#include <algorithm>
#include <utility>

#include "base/check.h"
#include "base/check_op.h"

namespace base {

namespace {

// The group this thread is bound to, or null; each thread binds to at most one group at a time.
constinit thread_local const ThreadGroup* g_current_thread_group = nullptr;

// Priority goes in the low 32 bits and worker count in the high bits. Priority 2 with 3 workers
// packs to 0x0000000300000002. A packed 0 means there is no limit to yield to.
uint64_t PackSortKey(const SchedulingKey& key) {
  return static_cast<uint32_t>(key.priority) |
         (static_cast<uint64_t>(key.worker_count) << 32);
}

int32_t PackedPriority(uint64_t packed) {
  return static_cast<int32_t>(static_cast<uint32_t>(packed));
}

// The worker count comes back truncated to 8 bits.
uint8_t PackedWorkerCount(uint64_t packed) {
  return static_cast<uint8_t>(packed >> 32);
}

}  // namespace

ThreadGroup::ScopedHotLock::ScopedHotLock(Lock& lock) : lock_(lock) {
  // About a microsecond of spinning: longer than a typical hold of the
  // group lock, far shorter than a sleep and wake-up in the kernel.
  constexpr int kSpins = 200;
  // Try fails while another thread holds the lock. After 200 failed tries, the constructor blocks
  // in Acquire.
  for (int i = 0; i < kSpins; ++i) {
    if (lock_.Try()) return;
    YieldProcessor();
  }
  lock_.Acquire();
}

ThreadGroup::ScopedCommands::ScopedCommands(ThreadGroup* outer)
    : outer_(outer) {}

ThreadGroup::ScopedCommands::~ScopedCommands() {
  // This runs after the caller's lock has been released, which is why callers declare the
  // ScopedCommands before taking the lock.
  for (RefPtr<WorkerThread>& worker : workers_to_start_) {
    worker->Start(outer_->service_task_runner_,
                  outer_->worker_thread_observer_);
  }
  workers_to_start_.clear();
  for (RefPtr<WorkerThread>& worker : workers_to_wake_up_) worker->WakeUp();
  workers_to_wake_up_.clear();
  if (must_schedule_adjust_max_tasks_) outer_->ScheduleAdjustMaxTasks();
  // Ending registrations may run flush callbacks; no lock is held here.
  sources_to_release_.clear();
}

void ThreadGroup::ScopedCommands::ScheduleReleaseTaskSource(
    RegisteredSource source) {
  sources_to_release_.push_back(std::move(source));
}

void ThreadGroup::ScopedCommands::ScheduleStart(RefPtr<WorkerThread> worker) {
  workers_to_start_.push_back(std::move(worker));
}

void ThreadGroup::ScopedCommands::ScheduleWakeUp(RefPtr<WorkerThread> worker) {
  workers_to_wake_up_.push_back(std::move(worker));
}

// A null destination means nothing was scheduled. Otherwise the push takes the destination's lock
// only after the caller's lock has gone.
ThreadGroup::ScopedReenqueue::~ScopedReenqueue() {
  if (destination_) {
    destination_->PushTaskSourceAndWakeUpWorkers(std::move(*source_));
  }
}

void ThreadGroup::ScopedReenqueue::Schedule(
    RegisteredSourceAndTransaction source, ThreadGroup* group) {
  // Only one move can be scheduled per scope.
  CHECK(!destination_);
  source_.emplace(std::move(source));
  destination_ = group;
}

ThreadGroup::ThreadGroup(std::string histogram_label,
                         std::string thread_group_label,
                         ThreadType thread_type_hint,
                         TrackedRef<TaskTracker> task_tracker,
                         TrackedRef<Delegate> delegate)
    : task_tracker_(std::move(task_tracker)),
      delegate_(std::move(delegate)),
      histogram_label_(std::move(histogram_label)),
      unnecessary_wakeup_histogram_name_("ThreadPool.UnnecessaryWakeup." +
                                         histogram_label_),
      thread_group_label_(std::move(thread_group_label)),
      thread_type_hint_(thread_type_hint) {
  CHECK(task_tracker_);
}

ThreadGroup::~ThreadGroup() = default;

// Answers the initial limit, not the current max_tasks_ raised or lowered for blocked workers.
size_t ThreadGroup::GetMaxConcurrentNonBlockedTasks() const {
  AutoLock lock(lock_);
  return initial_max_tasks_;
}

void ThreadGroup::BindToCurrentThread() {
  CHECK(!g_current_thread_group);
  g_current_thread_group = this;
}

void ThreadGroup::UnbindFromCurrentThread() {
  CHECK(g_current_thread_group == this);
  g_current_thread_group = nullptr;
}

bool ThreadGroup::IsBoundToCurrentThread() const {
  return g_current_thread_group == this;
}

// Keeps however far max_tasks_ sits above the baseline and clamps the new baseline to the initial
// limit. With initial 8, baseline 8 and max 10, SetMaxTasks(4) gives baseline 4 and max 6;
// SetMaxTasks(20) gives baseline 8 and max 10.
void ThreadGroup::SetMaxTasks(size_t max_tasks) {
  AutoLock lock(lock_);
  const size_t extra = max_tasks_ - baseline_max_tasks_;
  baseline_max_tasks_ = std::min(initial_max_tasks_, max_tasks);
  max_tasks_ = baseline_max_tasks_ + extra;
  UpdateMaxAllowedSortKeyLockRequired();
}

void ThreadGroup::ResetMaxTasks() {
  size_t initial = 0;
  {
    AutoLock lock(lock_);
    initial = initial_max_tasks_;
  }
  // Called after the scoped lock is released, because SetMaxTasks takes the same non-recursive
  // lock.
  SetMaxTasks(initial);
}

size_t ThreadGroup::max_tasks_for_testing() const {
  AutoLock lock(lock_);
  return max_tasks_;
}

size_t ThreadGroup::baseline_max_tasks_for_testing() const {
  AutoLock lock(lock_);
  return baseline_max_tasks_;
}

size_t ThreadGroup::max_best_effort_tasks_for_testing() const {
  AutoLock lock(lock_);
  return max_best_effort_tasks_;
}

RegisteredSource ThreadGroup::RemoveTaskSource(PoolTaskSource* source) {
  AutoLock lock(lock_);
  return priority_queue_.RemoveSource(source);
}

void ThreadGroup::EnqueueAllTaskSources(PoolPriorityQueue* queue) {
  // Declared before the lock so its destructor runs after the lock is released.
  ScopedCommands commands(this);
  AutoLock lock(lock_);
  while (!queue->IsEmpty()) {
    const SchedulingKey key = queue->PeekKey();
    priority_queue_.Push(queue->PopSource(), key);
  }
  EnsureEnoughWorkersLockRequired(&commands);
}

// Pops from the top while the priority is at or above the threshold, stopping at the first lower
// key. The destination enqueues after this group's lock is released.
void ThreadGroup::HandoffTaskSourcesAtOrAbove(int32_t priority,
                                              ThreadGroup* destination) {
  PoolPriorityQueue moved;
  {
    AutoLock lock(lock_);
    while (!priority_queue_.IsEmpty() &&
           priority_queue_.PeekKey().priority >= priority) {
      const SchedulingKey key = priority_queue_.PeekKey();
      moved.Push(priority_queue_.PopSource(), key);
    }
  }
  destination->EnqueueAllTaskSources(&moved);
}

// Low priorities can sit anywhere below the top, so the whole queue is drained and the kept
// sources are swapped back in. With threshold 1, priorities 0 and 1 move and 2 stays.
void ThreadGroup::HandoffTaskSourcesAtOrBelow(int32_t priority,
                                              ThreadGroup* destination) {
  PoolPriorityQueue moved;
  {
    AutoLock lock(lock_);
    PoolPriorityQueue kept;
    while (!priority_queue_.IsEmpty()) {
      const SchedulingKey key = priority_queue_.PeekKey();
      RegisteredSource source = priority_queue_.PopSource();
      if (key.priority > priority) {
        kept.Push(std::move(source), key);
      } else {
        moved.Push(std::move(source), key);
      }
    }
    priority_queue_.Swap(kept);
  }
  destination->EnqueueAllTaskSources(&moved);
}

// Key priorities can range above kHighest, so they are clamped before asking the tracker. A
// refused priority yields without consuming the shared key.
bool ThreadGroup::ShouldYield(const SchedulingKey& key) {
  if (!task_tracker_->CanRunPriority(
          static_cast<TaskPriority>(std::min<int32_t>(
              key.priority, static_cast<int32_t>(TaskPriority::kHighest))))) {
    return true;
  }
  const uint64_t max_allowed =
      max_allowed_sort_key_.load(std::memory_order_relaxed);
  const int32_t max_priority = PackedPriority(max_allowed);
  // Never yield to best-effort work; a job with n workers does not yield
  // to one with n - 1.
  if (max_priority == 0) return false;
  // Example: with a limit of priority 2 and 3 workers, a key of priority 2 with up to 4 workers
  // stays, while priority 1 goes on to the exchange.
  if (key.priority > max_priority) return false;
  if (key.priority == max_priority &&
      key.worker_count <= PackedWorkerCount(max_allowed) + 1) {
    return false;
  }
  // Of several racing workers, only the first yields.
  const uint64_t taken = max_allowed_sort_key_.exchange(0);
  return PackedPriority(taken) != 0;
}

// Assigns without taking the lock. Only initial_max_tasks_ is capped at kMaxNumberOfWorkers.
void ThreadGroup::StartCommon(
    size_t max_tasks, size_t max_best_effort_tasks,
    TimeDelta suggested_reclaim_time,
    RefPtr<SingleThreadTaskRunner> service_task_runner,
    WorkerThreadObserver* worker_thread_observer,
    WorkerEnvironment worker_environment, TimeDelta may_block_threshold,
    TimeDelta blocked_workers_poll_period) {
  baseline_max_tasks_ = max_tasks;
  max_tasks_ = max_tasks;
  initial_max_tasks_ = std::min(max_tasks, kMaxNumberOfWorkers);
  max_best_effort_tasks_ = max_best_effort_tasks;
  suggested_reclaim_time_ = suggested_reclaim_time;
  service_task_runner_ = std::move(service_task_runner);
  worker_thread_observer_ = worker_thread_observer;
  worker_environment_ = worker_environment;
  may_block_threshold_ = may_block_threshold;
  blocked_workers_poll_period_ = blocked_workers_poll_period;
}

void ThreadGroup::IncrementTasksRunningLockRequired(TaskPriority priority) {
  ++num_running_tasks_;
  // Best-effort tasks also count in the total.
  if (priority == TaskPriority::kBestEffort) ++num_running_best_effort_tasks_;
  UpdateMaxAllowedSortKeyLockRequired();
}

void ThreadGroup::DecrementTasksRunningLockRequired(TaskPriority priority) {
  CHECK_GT(num_running_tasks_, 0u);
  --num_running_tasks_;
  if (priority == TaskPriority::kBestEffort) {
    CHECK_GT(num_running_best_effort_tasks_, 0u);
    --num_running_best_effort_tasks_;
  }
  UpdateMaxAllowedSortKeyLockRequired();
}

void ThreadGroup::IncrementMaxTasksLockRequired() {
  ++max_tasks_;
  UpdateMaxAllowedSortKeyLockRequired();
}

void ThreadGroup::DecrementMaxTasksLockRequired() {
  CHECK_GT(max_tasks_, 0u);
  --max_tasks_;
  UpdateMaxAllowedSortKeyLockRequired();
}

void ThreadGroup::IncrementMaxBestEffortTasksLockRequired() {
  ++max_best_effort_tasks_;
  UpdateMaxAllowedSortKeyLockRequired();
}

void ThreadGroup::DecrementMaxBestEffortTasksLockRequired() {
  CHECK_GT(max_best_effort_tasks_, 0u);
  --max_best_effort_tasks_;
  UpdateMaxAllowedSortKeyLockRequired();
}

// When nothing is queued or a slot is free, the key is 0 so no worker yields. Otherwise the top
// queued source's key sets the bar.
void ThreadGroup::UpdateMaxAllowedSortKeyLockRequired() {
  if (priority_queue_.IsEmpty() || num_running_tasks_ < max_tasks_) {
    max_allowed_sort_key_.store(0, std::memory_order_relaxed);
    return;
  }
  max_allowed_sort_key_.store(PackSortKey(priority_queue_.PeekKey()),
                              std::memory_order_relaxed);
}

size_t ThreadGroup::GetNumAdditionalWorkersForBestEffortLockRequired() const {
  const size_t queued = priority_queue_.best_effort_count();
  if (queued == 0 ||
      !task_tracker_->CanRunPriority(TaskPriority::kBestEffort)) {
    return 0;
  }
  // Only the top source counts with its full concurrency; every other one
  // as one worker.
  if (priority_queue_.PeekKey().priority == 0) {
    const size_t remaining =
        priority_queue_.PeekSource()->RemainingConcurrency();
    return std::max<size_t>(1, queued + remaining - 1);
  }
  return queued;
}

size_t ThreadGroup::GetNumAdditionalWorkersForForegroundLockRequired() const {
  const size_t queued = priority_queue_.foreground_count();
  if (queued == 0 ||
      !task_tracker_->CanRunPriority(TaskPriority::kUserBlocking)) {
    return 0;
  }
  if (priority_queue_.PeekKey().priority > 0) {
    const size_t remaining =
        priority_queue_.PeekSource()->RemainingConcurrency();
    return std::max<size_t>(1, queued + remaining - 1);
  }
  return queued;
}

size_t ThreadGroup::GetDesiredNumAwakeWorkersLockRequired() const {
  const size_t best_effort = GetNumAdditionalWorkersForBestEffortLockRequired();
  const size_t foreground = GetNumAdditionalWorkersForForegroundLockRequired();
  // Best-effort demand is capped at max_best_effort_tasks_ but never below those already running.
  // Example: 5 running (2 best effort), 1 extra foreground, 3 extra best effort, cap 3: share
  // max(min(5,3),2) = 3, desired 5 - 2 + 1 + 3 = 7, then capped by max_tasks_.
  const size_t best_effort_share =
      std::max(std::min(num_running_best_effort_tasks_ + best_effort,
                        max_best_effort_tasks_),
               num_running_best_effort_tasks_);
  const size_t desired = num_running_tasks_ - num_running_best_effort_tasks_ +
                         foreground + best_effort_share;
  return std::min({desired, max_tasks_, kMaxNumberOfWorkers});
}

bool ThreadGroup::ShouldPeriodicallyAdjustMaxTasksLockRequired() const {
  const size_t best_effort = GetNumAdditionalWorkersForBestEffortLockRequired();
  // An adjustment is only worth scheduling when demand exceeds a limit and some may-block tasks
  // are unresolved.
  if (num_running_best_effort_tasks_ + best_effort > max_best_effort_tasks_ &&
      num_unresolved_best_effort_may_block_ > 0) {
    return true;
  }
  const size_t foreground = GetNumAdditionalWorkersForForegroundLockRequired();
  // Counting one idle worker kept in reserve.
  return num_running_tasks_ + best_effort + foreground + 1 > max_tasks_ &&
         num_unresolved_may_block_ > 0;
}

void ThreadGroup::MaybeScheduleAdjustMaxTasksLockRequired(
    ScopedCommands* commands) {
  // The posted flag keeps at most one adjustment outstanding from here.
  if (adjust_max_tasks_posted_ ||
      !ShouldPeriodicallyAdjustMaxTasksLockRequired()) {
    return;
  }
  commands->ScheduleAdjustMaxTasks();
  adjust_max_tasks_posted_ = true;
}

RegisteredSource ThreadGroup::TakeRegisteredTaskSource(
    ScopedCommands* commands) {
  CHECK(!priority_queue_.IsEmpty());
  PoolTaskSource* top = priority_queue_.PeekSource();
  // kDisallowed pops the source and ends its registration after the lock; kAllowedSaturated pops
  // and returns it; kAllowedNotSaturated falls through.
  switch (top->BeginRun()) {
    case PoolTaskSource::RunStatus::kDisallowed:
      commands->ScheduleReleaseTaskSource(priority_queue_.PopSource());
      return RegisteredSource();
    case PoolTaskSource::RunStatus::kAllowedSaturated:
      return priority_queue_.PopSource();
    case PoolTaskSource::RunStatus::kAllowedNotSaturated:
      break;
  }
  // More workers may join: the source stays queued under a second
  // registration.
  RegisteredSource again = task_tracker_->RegisterSource(RefPtr(top));
  RegisteredSource taken = priority_queue_.PopSource();
  // The key is re-read because BeginRun may have changed it.
  if (again) priority_queue_.Push(std::move(again), top->SortKey());
  return taken;
}

void ThreadGroup::ReEnqueueTaskSourceLockRequired(
    ScopedCommands* commands, ScopedReenqueue* reenqueue,
    RegisteredSourceAndTransaction source) {
  // The destination group comes from the delegate's choice for the source's effective priority and
  // thread policy.
  ThreadGroup* destination = delegate_->GetThreadGroupForTraits(
      source.source->ComputeEffectivePriority(),
      source.transaction.traits().thread_policy());
  const bool belongs_in_queue =
      source.source.ShouldRequeue(PlatformTicksNow(), &source.transaction);
  // Another group's push must wait for this lock's release, so it is handed to the
  // ScopedReenqueue.
  if (destination != this && belongs_in_queue) {
    reenqueue->Schedule(std::move(source), destination);
    return;
  }
  if (destination == this && belongs_in_queue &&
      source.source->heap_position() == -1) {
    const SchedulingKey key = source.source->SortKey();
    source.transaction.End();
    priority_queue_.Push(std::move(source.source), key);
  } else {
    // Not ready, or another worker queued it first: the registration ends
    // once the lock is released.
    source.transaction.End();
    commands->ScheduleReleaseTaskSource(std::move(source.source));
  }
  // Other destinations are woken by their own push in ScopedReenqueue.
  if (destination == this) EnsureEnoughWorkersLockRequired(commands);
}

void ThreadGroup::PushTaskSourceAndWakeUpWorkersImpl(
    ScopedCommands* commands,
    RegisteredSourceAndTransaction source_and_transaction) {
  // Spins briefly before blocking, as posting takes this lock often.
  ScopedHotLock lock(lock_);
  // A source already in the queue keeps its existing registration, so the new one is ended.
  if (source_and_transaction.source->heap_position() != -1) {
    commands->ScheduleReleaseTaskSource(
        std::move(source_and_transaction.source));
  } else {
    const SchedulingKey key = source_and_transaction.source->SortKey();
    source_and_transaction.transaction.End();
    priority_queue_.Push(std::move(source_and_transaction.source), key);
  }
  EnsureEnoughWorkersLockRequired(commands);
}

// The top may change after repositioning, so the awake worker count is recomputed.
void ThreadGroup::UpdateSortKeyImpl(ScopedCommands* commands,
                                    SourceTransaction transaction) {
  AutoLock lock(lock_);
  priority_queue_.UpdateKey(transaction.source(),
                            transaction.source()->SortKey());
  EnsureEnoughWorkersLockRequired(commands);
}

}  // namespace base
