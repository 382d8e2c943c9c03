#ifndef BASE_TASK_THREAD_POOL_THREAD_GROUP_H_
#define BASE_TASK_THREAD_POOL_THREAD_GROUP_H_

// ThreadGroup: the base of one group of pool workers (Foreground,
// Background, ...). It owns the group's priority queue of ready task
// sources and its counters (task limits, running tasks, unresolved
// blocking calls), decides how many workers the group wants awake and
// whether a long-running job should yield, re-enqueues a source after a
// worker ran it, and hands queued work over to another group. The worker
// management itself is the implementation's (ThreadGroupImpl).
//
// Every operation runs under the group's lock or takes it, except
// ShouldYield and IsBoundToCurrentThread. Work that must not happen under
// the lock (starting workers, ending registrations, pushing into another
// group) is collected in a ScopedCommands or ScopedReenqueue and done when
// the scope ends, after the lock is released; so no two group locks are
// ever held at once.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/task/single_thread_task_runner.h"
#include "base/task/thread_pool/pool_priority_queue.h"
#include "base/task/thread_pool/scheduling_key.h"
#include "base/task/thread_pool/task_tracker.h"
#include "base/task/thread_pool/task_traits.h"
#include "base/task/thread_pool/tracked_ref.h"
#include "base/task/thread_pool/worker_thread.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"

namespace base {

class ThreadGroup {
 public:
  // Where a task source belongs; implemented by the pool.
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual ThreadGroup* GetThreadGroupForTraits(uint32_t effective_priority,
                                                 ThreadPolicy policy) = 0;
  };

  enum class WorkerEnvironment : int32_t {
    kNone = 0,
    // Every worker enters the multi-threaded COM apartment.
    kComMta = 1,
  };

  // The most workers (and initial task limit) a group ever has.
  static constexpr size_t kMaxNumberOfWorkers = 256;

  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  virtual ~ThreadGroup();

  // `may_block_threshold` empty: the group's default.
  virtual void Start(size_t max_tasks, size_t max_best_effort_tasks,
                     TimeDelta suggested_reclaim_time,
                     RefPtr<SingleThreadTaskRunner> service_task_runner,
                     WorkerThreadObserver* worker_thread_observer,
                     WorkerEnvironment worker_environment,
                     bool synchronous_thread_start_for_testing = false,
                     std::optional<TimeDelta> may_block_threshold = {}) = 0;
  // Re-sorts the locked source.
  virtual void UpdateSortKey(SourceTransaction transaction) = 0;
  virtual void PushTaskSourceAndWakeUpWorkers(
      RegisteredSourceAndTransaction source_and_transaction) = 0;
  virtual void JoinForTesting() = 0;
  size_t GetMaxConcurrentNonBlockedTasks() const;
  virtual void DidUpdateCanRunPolicy() = 0;
  virtual void OnShutdownStarted() = 0;
  virtual size_t NumberOfIdleWorkersForTesting() const = 0;

  // The calling thread's group (one at most).
  void BindToCurrentThread();
  void UnbindFromCurrentThread();
  bool IsBoundToCurrentThread() const;

  void SetMaxTasks(size_t max_tasks);
  void ResetMaxTasks();

  // The registration of `source` when it was queued here, else empty.
  RegisteredSource RemoveTaskSource(PoolTaskSource* source);
  // Moves sources whose key priority is at least / at most `priority` into
  // `destination`.
  void HandoffTaskSourcesAtOrAbove(int32_t priority, ThreadGroup* destination);
  void HandoffTaskSourcesAtOrBelow(int32_t priority, ThreadGroup* destination);

  // Whether a task of a source with `key` should give its worker up to
  // more important queued work. Any thread.
  bool ShouldYield(const SchedulingKey& key);

  const std::string& thread_group_label() const { return thread_group_label_; }
  ThreadType thread_type_hint() const { return thread_type_hint_; }

  size_t max_tasks_for_testing() const;
  size_t baseline_max_tasks_for_testing() const;
  size_t max_best_effort_tasks_for_testing() const;

 protected:
  // Collects, under the lock, what must happen after it is released.
  class ScopedCommands {
   public:
    explicit ScopedCommands(ThreadGroup* outer);
    ScopedCommands(const ScopedCommands&) = delete;
    ScopedCommands& operator=(const ScopedCommands&) = delete;
    // The lock must not be held any more.
    virtual ~ScopedCommands();

    void ScheduleReleaseTaskSource(RegisteredSource source);
    void ScheduleStart(RefPtr<WorkerThread> worker);
    void ScheduleWakeUp(RefPtr<WorkerThread> worker);
    void ScheduleAdjustMaxTasks() { must_schedule_adjust_max_tasks_ = true; }

   private:
    ThreadGroup* const outer_;
    std::vector<RegisteredSource> sources_to_release_;
    std::vector<RefPtr<WorkerThread>> workers_to_start_;
    std::vector<RefPtr<WorkerThread>> workers_to_wake_up_;
    bool must_schedule_adjust_max_tasks_ = false;
  };

  // At most one push into another group, done when the scope ends.
  class ScopedReenqueue {
   public:
    ScopedReenqueue() = default;
    ScopedReenqueue(const ScopedReenqueue&) = delete;
    ScopedReenqueue& operator=(const ScopedReenqueue&) = delete;
    ~ScopedReenqueue();

    void Schedule(RegisteredSourceAndTransaction source, ThreadGroup* group);

   private:
    std::optional<RegisteredSourceAndTransaction> source_;
    ThreadGroup* destination_ = nullptr;
  };

  ThreadGroup(std::string histogram_label, std::string thread_group_label,
              ThreadType thread_type_hint, TrackedRef<TaskTracker> task_tracker,
              TrackedRef<Delegate> delegate);

  virtual void EnsureEnoughWorkersLockRequired(ScopedCommands* commands) = 0;
  virtual void ScheduleAdjustMaxTasks() = 0;
  virtual void AdjustMaxTasks() = 0;

  void StartCommon(size_t max_tasks, size_t max_best_effort_tasks,
                   TimeDelta suggested_reclaim_time,
                   RefPtr<SingleThreadTaskRunner> service_task_runner,
                   WorkerThreadObserver* worker_thread_observer,
                   WorkerEnvironment worker_environment,
                   TimeDelta may_block_threshold,
                   TimeDelta blocked_workers_poll_period);

  // All below: lock held.
  void IncrementTasksRunningLockRequired(TaskPriority priority);
  void DecrementTasksRunningLockRequired(TaskPriority priority);
  void IncrementMaxTasksLockRequired();
  void DecrementMaxTasksLockRequired();
  void IncrementMaxBestEffortTasksLockRequired();
  void DecrementMaxBestEffortTasksLockRequired();
  void UpdateMaxAllowedSortKeyLockRequired();
  size_t GetNumAdditionalWorkersForBestEffortLockRequired() const;
  size_t GetNumAdditionalWorkersForForegroundLockRequired() const;
  size_t GetDesiredNumAwakeWorkersLockRequired() const;
  bool ShouldPeriodicallyAdjustMaxTasksLockRequired() const;
  void MaybeScheduleAdjustMaxTasksLockRequired(ScopedCommands* commands);
  // The queue must not be empty.
  RegisteredSource TakeRegisteredTaskSource(ScopedCommands* commands);
  void ReEnqueueTaskSourceLockRequired(ScopedCommands* commands,
                                       ScopedReenqueue* reenqueue,
                                       RegisteredSourceAndTransaction source);
  void PushTaskSourceAndWakeUpWorkersImpl(
      ScopedCommands* commands,
      RegisteredSourceAndTransaction source_and_transaction);
  void UpdateSortKeyImpl(ScopedCommands* commands,
                         SourceTransaction transaction);
  // Moves every entry of `queue` into this group's queue.
  void EnqueueAllTaskSources(PoolPriorityQueue* queue);

  const TrackedRef<TaskTracker> task_tracker_;
  const TrackedRef<Delegate> delegate_;

  // Written once by StartCommon.
  size_t initial_max_tasks_ = 0;
  TimeDelta suggested_reclaim_time_;
  WorkerEnvironment worker_environment_ = WorkerEnvironment::kNone;
  RefPtr<SingleThreadTaskRunner> service_task_runner_;
  WorkerThreadObserver* worker_thread_observer_ = nullptr;
  TimeDelta may_block_threshold_;
  TimeDelta blocked_workers_poll_period_;

  // Takes `lock_` on the paths every task passes (post, take, finish). Its
  // holds are short, and a contended Lock under Wine puts the thread to
  // sleep in the kernel: a short spin first keeps busy posters and workers
  // from queueing behind one another.
  class ScopedHotLock {
   public:
    explicit ScopedHotLock(Lock& lock);
    ScopedHotLock(const ScopedHotLock&) = delete;
    ScopedHotLock& operator=(const ScopedHotLock&) = delete;
    ~ScopedHotLock() { lock_.Release(); }

   private:
    Lock& lock_;
  };

  mutable Lock lock_;
  bool adjust_max_tasks_posted_ = false;
  PoolPriorityQueue priority_queue_;
  // Low 32 bits: a key's priority; next 8: its worker count.
  std::atomic<uint64_t> max_allowed_sort_key_{0};
  const std::string histogram_label_;
  const std::string unnecessary_wakeup_histogram_name_;
  const std::string thread_group_label_;
  const ThreadType thread_type_hint_;
  size_t baseline_max_tasks_ = 0;
  size_t max_tasks_ = 0;
  size_t max_best_effort_tasks_ = 0;
  size_t num_running_tasks_ = 0;
  size_t num_running_best_effort_tasks_ = 0;
  int32_t num_unresolved_may_block_ = 0;
  int32_t num_unresolved_best_effort_may_block_ = 0;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_THREAD_GROUP_H_
