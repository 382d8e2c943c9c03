#ifndef BASE_TASK_THREAD_POOL_THREAD_GROUP_IMPL_H_
#define BASE_TASK_THREAD_POOL_THREAD_GROUP_IMPL_H_

// ThreadGroupImpl: a ThreadGroup that runs its sources on its own
// WorkerThreads. It creates workers on demand (at most 256), always trying
// to keep one idle worker in reserve; wakes at most two idle workers per
// call, each woken worker waking more as it finds work; keeps idle workers
// ordered by creation so that the newest ones age and, when they were made
// beyond the initial task limit, are reclaimed after the reclaim time.
// While a task blocks, the task limit is raised for it: at once for a
// will-block section, and for a may-block section once it has lasted the
// may-block threshold, checked periodically on the service thread.
//
// Lock order: a task source's lock, then the group's lock. Workers are
// started and woken only after the group's lock is released.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/memory/ref_ptr.h"
#include "base/profiler/thread_group_profiler.h"
#include "base/synchronization/condition_variable.h"
#include "base/task/thread_pool/thread_group.h"
#include "base/task/thread_pool/tracked_ref.h"
#include "base/task/thread_pool/worker_thread.h"

namespace base {

// The idle workers of a group, ordered by sequence number. The first is
// the next to wake and never ages; the others begin their unused period
// as they stop being first.
class IdleWorkerSet {
 public:
  IdleWorkerSet();
  IdleWorkerSet(const IdleWorkerSet&) = delete;
  IdleWorkerSet& operator=(const IdleWorkerSet&) = delete;
  ~IdleWorkerSet();

  void Insert(WorkerThread* worker);
  // Empty set: null.
  WorkerThread* Take();
  WorkerThread* Peek() const;
  bool Contains(WorkerThread* worker) const;
  // `worker` must be in the set.
  void Remove(WorkerThread* worker);
  size_t Size() const { return set_.size(); }
  bool IsEmpty() const { return set_.empty(); }

 private:
  struct BySequenceNum {
    bool operator()(const WorkerThread* a, const WorkerThread* b) const {
      return a->sequence_num() < b->sequence_num();
    }
  };
  std::set<WorkerThread*, BySequenceNum> set_;
};

enum class ThreadGroupType : int32_t {
  kForeground = 0,
  kUtility = 1,
  kBackground = 2,
  kPresentation = 3,
  kAudio = 4,
};

class ThreadGroupImpl : public ThreadGroup {
 public:
  ThreadGroupImpl(std::string histogram_label, std::string thread_group_label,
                  ThreadType thread_type_hint, ThreadGroupType group_type,
                  TrackedRef<TaskTracker> task_tracker,
                  TrackedRef<Delegate> delegate);
  // Waits until every worker is gone. Workers not joined are told to exit
  // first.
  ~ThreadGroupImpl() override;

  // ThreadGroup:
  void Start(size_t max_tasks, size_t max_best_effort_tasks,
             TimeDelta suggested_reclaim_time,
             RefPtr<SingleThreadTaskRunner> service_task_runner,
             WorkerThreadObserver* worker_thread_observer,
             WorkerEnvironment worker_environment,
             bool synchronous_thread_start_for_testing = false,
             std::optional<TimeDelta> may_block_threshold = {}) override;
  void UpdateSortKey(SourceTransaction transaction) override;
  void PushTaskSourceAndWakeUpWorkers(
      RegisteredSourceAndTransaction source_and_transaction) override;
  void JoinForTesting() override;
  void DidUpdateCanRunPolicy() override;
  void OnShutdownStarted() override;
  size_t NumberOfIdleWorkersForTesting() const override;

  size_t NumberOfWorkersForTesting() const;
  // Waits until `n` workers are idle.
  void WaitForWorkersIdleForTesting(size_t n);
  // Waits until at least `n` workers of the group have exited their loop.
  void WaitForWorkersCleanedUpForTesting(size_t n);
  TimeDelta may_block_threshold_for_testing() const;
  TimeDelta blocked_workers_poll_period_for_testing() const;

 private:
  class WorkerDelegate;
  friend class WorkerDelegate;

  // ThreadGroup:
  void EnsureEnoughWorkersLockRequired(ScopedCommands* commands) override;
  void ScheduleAdjustMaxTasks() override;
  void AdjustMaxTasks() override;

  void MaintainAtLeastOneIdleWorkerLockRequired(ScopedCommands* commands);
  RefPtr<WorkerThread> CreateAndRegisterWorkerLockRequired(
      ScopedCommands* commands);
  size_t NumAwakeWorkersLockRequired() const;

  const ThreadGroupType group_type_;
  ConditionVariable idle_workers_cv_{&lock_};
  std::vector<RefPtr<WorkerThread>> workers_;
  IdleWorkerSet idle_workers_;
  uint64_t next_worker_sequence_num_ = 0;
  bool shutdown_started_ = false;
  bool join_started_ = false;
  bool worker_cleanup_disallowed_ = false;
  size_t num_workers_cleaned_up_ = 0;
  std::optional<ConditionVariable> cleanup_cv_;
  std::unique_ptr<WaitableEvent> worker_started_event_;
  std::unique_ptr<ThreadGroupProfiler> profiler_;

  // Last: destroyed first, waiting out every worker delegate.
  TrackedRefFactory<ThreadGroupImpl> tracked_ref_factory_{this};
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_THREAD_GROUP_IMPL_H_
