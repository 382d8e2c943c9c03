#ifndef BASE_TASK_THREAD_POOL_TASK_TRACKER_H_
#define BASE_TASK_THREAD_POOL_TASK_TRACKER_H_

// TaskTracker: the thread pool's gatekeeper for shutdown and for which
// priorities may run. One per pool.
// - Every post asks AdmitPost() (numbering; after shutdown started only
//   undelayed block-shutdown posts are accepted, and not from inside a
//   continue-on-shutdown task) and, as the task enters its source,
//   AdmitPostNow().
// - A source that becomes ready is registered (RegisterSource); the
//   returned RegisteredSource ends the registration when destroyed.
// - Workers run sources through RunNextTask(), which applies the shutdown
//   behaviour and runs the task in its environment (RunTask).
// - Shutdown: StartShutdown() stops admissions; CompleteShutdown() blocks
//   until every block-shutdown source has been unregistered and every
//   skip-on-shutdown task that had started has ended.
//
// Shutdown behaviours after shutdown started:
//   continue: refused; queued tasks do not run; running ones are not
//             waited for.
//   skip:     refused; queued tasks do not run; a running one blocks
//             shutdown until it ends.
//   block:    accepted when undelayed; every queued task runs; each
//             registered source blocks shutdown.
//
// Thread-safe: posts come from any thread, runs happen on workers. No lock
// is held while a task or a flush callback runs.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/containers/circular_deque.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/condition_variable.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/common/pool_task.h"
#include "base/task/common/task_annotator.h"
#include "base/task/thread_pool/pool_task_source.h"
#include "base/task/thread_pool/task_traits.h"
#include "base/task/thread_pool/tracked_ref.h"

namespace base {

class TaskTracker;

// A task source with its registration at a tracker; moved, never copied.
// Destroying (or overwriting) a non-empty handle ends the registration and
// drops the source reference.
class RegisteredSource {
 public:
  RegisteredSource() = default;
  RegisteredSource(RegisteredSource&& other) noexcept;
  RegisteredSource& operator=(RegisteredSource&& other) noexcept;
  RegisteredSource(const RegisteredSource&) = delete;
  RegisteredSource& operator=(const RegisteredSource&) = delete;
  ~RegisteredSource();

  // A handle that no tracker registered (for tests of queues).
  static RegisteredSource CreateForTesting(RefPtr<PoolTaskSource> source);

  explicit operator bool() const { return source_ != nullptr; }
  PoolTaskSource* get() const { return source_.get(); }
  PoolTaskSource* operator->() const { return source_.get(); }

  // Ends the registration now; answers the source.
  RefPtr<PoolTaskSource> Unregister();

  PoolTaskSource::RunStatus BeginRun();
  PoolTask TakeNextTask(SourceTransaction* transaction);
  std::optional<PoolTask> Clear(SourceTransaction* transaction);
  bool FinishRun(SourceTransaction* transaction = nullptr);
  bool ShouldRequeue(TimeTicks now, SourceTransaction* transaction);

 private:
  friend class TaskTracker;
  RegisteredSource(RefPtr<PoolTaskSource> source, TaskTracker* tracker);

  RefPtr<PoolTaskSource> source_;
  TaskTracker* tracker_ = nullptr;
};

// A registered source with its lock held.
struct RegisteredSourceAndTransaction {
  static RegisteredSourceAndTransaction FromSource(RegisteredSource source);

  RegisteredSource source;
  SourceTransaction transaction;
};

enum class CanRunPolicy : int32_t {
  kAll = 0,
  // Only priorities above best effort.
  kForegroundOnly = 1,
  kNone = 2,
};

class TaskTracker {
 public:
  TaskTracker();
  TaskTracker(const TaskTracker&) = delete;
  TaskTracker& operator=(const TaskTracker&) = delete;
  // Waits until every tracked reference has been released.
  virtual ~TaskTracker();

  // Numbers the task and admits it by `behavior`; annotates accepted posts.
  bool AdmitPost(PoolTask& task, TaskShutdownBehavior behavior);
  // Admits a task entering its source at `effective_priority`: delayed
  // tasks are refused once shutdown has started.
  bool AdmitPostNow(const PoolTask& task, uint32_t effective_priority);
  // Numbers a job whose task record `job_task` has no number yet (-1) and
  // annotates it as a job post; answers the number taken.
  int32_t AdmitJob(PoolTask& job_task);

  // Registers a source that becomes ready. Empty when refused: only
  // block-shutdown sources are registered once shutdown has started.
  RegisteredSource RegisterSource(RefPtr<PoolTaskSource> source);

  // Runs one task of `source` (on which BeginRun was called) and answers
  // the handle when the source must be queued again, else an empty handle
  // (the registration then ends).
  RegisteredSource RunNextTask(RegisteredSource source);

  bool CanRunPriority(TaskPriority priority) const;
  void SetCanRunPolicy(CanRunPolicy policy);

  bool HasShutdownStarted() const;
  bool IsShutdownComplete() const;
  void StartShutdown();
  // Blocks until shutdown is complete; StartShutdown() must have run.
  void CompleteShutdown();

  // Blocks until no registered source remains or shutdown has completed.
  void FlushForTesting();
  // Runs `callback` once no registered source remains (at once when none
  // does).
  void FlushAsync(OnceClosure callback);
  void RunFlushCallbacks();

  // While the calling thread's count is above 0, block-shutdown posts it
  // makes after shutdown started are refused. Below 0 is a broken
  // invariant.
  static void BeginFizzlingBlockShutdownTasks();
  static void EndFizzlingBlockShutdownTasks();

  TrackedRef<TaskTracker> GetTrackedRef() {
    return tracked_ref_factory_.GetTrackedRef();
  }
  const TaskAnnotator& annotator() const { return annotator_; }
  int32_t incomplete_source_count_for_testing() const {
    return incomplete_sources_.load();
  }
  int32_t shutdown_state_for_testing() const { return state_->load(); }

 protected:
  // Runs `task` of `source` in the source's environment.
  virtual void RunTask(PoolTask task, PoolTaskSource* source,
                       const TaskTraits& traits, uint32_t effective_priority);
  // Called just before CompleteShutdown() waits.
  virtual void BeginCompleteShutdown(WaitableEvent& /*shutdown_event*/) {}
  // Called first by a flush.
  virtual void AssertFlushAllowed() {}

 private:
  friend class RegisteredSource;

  RefPtr<PoolTaskSource> UnregisterSource(RefPtr<PoolTaskSource> source);
  // Removes one blocking item; signals the shutdown event when that was
  // the last one after shutdown started.
  void DecrementBlockingItem();

  void RunContinueOnShutdown(PoolTask& task);
  void RunSkipOnShutdown(PoolTask& task);
  void RunBlockShutdown(PoolTask& task);
  void RunTaskWithShutdownBehavior(PoolTask& task);

  TaskAnnotator annotator_;
  const bool log_best_effort_tasks_;
  // Bit 0: shutdown started; each item that blocks shutdown adds 2.
  const std::unique_ptr<std::atomic<int32_t>> state_;
  std::atomic<int32_t> incomplete_sources_{0};
  std::atomic<int32_t> can_run_policy_{0};

  Lock flush_lock_;
  ConditionVariable flush_cv_{&flush_lock_};
  CircularDeque<OnceClosure> flush_callbacks_;

  mutable Lock shutdown_lock_;
  std::unique_ptr<WaitableEvent> shutdown_event_;

  std::atomic<int32_t> post_counter_{0};

  // Last: destroyed first, so that references are waited out before any
  // other member goes.
  TrackedRefFactory<TaskTracker> tracked_ref_factory_{this};
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_TASK_TRACKER_H_
