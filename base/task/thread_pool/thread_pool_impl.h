#ifndef BASE_TASK_THREAD_POOL_THREAD_POOL_IMPL_H_
#define BASE_TASK_THREAD_POOL_THREAD_POOL_IMPL_H_

// ThreadPoolImpl: the ThreadPool. Every post becomes a PoolTask in a
// PoolSequence (a one-task sequence for a plain post, the runner's for a
// runner), is admitted by the TaskTracker, waits in the DelayedTaskManager
// when delayed, and is routed by its effective thread type and thread
// policy to one of up to five thread groups: Foreground and Background
// always exist; Utility, Presentation and Audio only when their features
// are on. The service thread hosts the delayed-task timer and the groups'
// task-limit adjustment.
//
// Posting, ShouldYield and priority updates come from any thread; the rest
// from the owning sequence. At most one pool exists at a time: the latest
// one constructed is the current PooledTaskRunnerDelegate, and runners of
// any other refuse their posts.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/functional/callback.h"
#include "base/location.h"
#include "base/memory/ref_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/single_thread_task_runner.h"
#include "base/task/task_runner.h"
#include "base/task/thread_pool/delayed_task_manager.h"
#include "base/task/thread_pool/pool_sequence.h"
#include "base/task/thread_pool/pooled_single_thread_task_runner_manager.h"
#include "base/task/thread_pool/pooled_task_runner_delegate.h"
#include "base/task/thread_pool/task_tracker.h"
#include "base/task/thread_pool/thread_group.h"
#include "base/task/thread_pool/thread_pool_instance.h"
#include "base/task/thread_pool/tracked_ref.h"
#include "base/threading/thread.h"

namespace base {

class ThreadPoolImpl : public ThreadPool,
                       public ThreadGroup::Delegate,
                       public PooledTaskRunnerDelegate {
 public:
  explicit ThreadPoolImpl(std::string_view histogram_label,
                          std::unique_ptr<TaskTracker> task_tracker = nullptr);
  ThreadPoolImpl(const ThreadPoolImpl&) = delete;
  ThreadPoolImpl& operator=(const ThreadPoolImpl&) = delete;
  ~ThreadPoolImpl() override;

  // ThreadPool:
  void Start(const ThreadPoolInitParams& init_params,
             WorkerThreadObserver* worker_thread_observer) override;
  bool WasStarted() const override;
  bool WasStartedUnsafe() const override;
  void Shutdown() override;
  void FlushForTesting() override;
  void FlushAsyncForTesting(OnceClosure flush_callback) override;
  void JoinForTesting() override;
  void BeginFizzlingBlockShutdownTasks() override;
  void EndFizzlingBlockShutdownTasks() override;
  size_t GetMaxConcurrentForegroundTasks() const override;
  void BeginFence() override;
  void EndFence() override;
  void BeginBestEffortFence() override;
  void EndBestEffortFence() override;
  void BeginRestrictedTasks() override;
  void EndRestrictedTasks() override;

  // ThreadGroup::Delegate:
  ThreadGroup* GetThreadGroupForTraits(uint32_t effective_priority,
                                       ThreadPolicy policy) override;

  // PooledTaskRunnerDelegate:
  bool ShouldYield(const PoolTaskSource* source) override;
  bool PostTaskWithSequence(PoolTask task,
                            RefPtr<PoolSequence> sequence) override;
  bool EnqueueJobTaskSource(RefPtr<PoolTaskSource> job_source) override;
  void RemoveJobTaskSource(RefPtr<PoolTaskSource> job_source) override;
  void UpdatePriority(RefPtr<PoolTaskSource> source,
                      TaskPriority priority) override;

  // Accepts `task` to run after `delay` with `traits`; false when refused.
  bool PostDelayedTask(const Location& from_here, const TaskTraits& traits,
                       OnceClosure task, TimeDelta delay);
  RefPtr<TaskRunner> CreateTaskRunner(const TaskTraits& traits);
  RefPtr<SequencedTaskRunner> CreateSequencedTaskRunner(
      const TaskTraits& traits);
  RefPtr<SingleThreadTaskRunner> CreateSingleThreadTaskRunner(
      const TaskTraits& traits, SingleThreadTaskRunnerThreadMode mode);
  RefPtr<SingleThreadTaskRunner> CreateComStaTaskRunner(
      const TaskTraits& traits, SingleThreadTaskRunnerThreadMode mode);

  TaskTracker* task_tracker_for_testing() { return task_tracker_.get(); }
  ThreadGroup* foreground_group_for_testing() { return foreground_.get(); }
  ThreadGroup* background_group_for_testing() { return background_.get(); }
  ThreadGroup* utility_group_for_testing() { return utility_.get(); }
  ThreadGroup* presentation_group_for_testing() { return presentation_.get(); }
  ThreadGroup* audio_group_for_testing() { return audio_.get(); }
  PooledSingleThreadTaskRunnerManager* single_thread_manager_for_testing() {
    return &single_thread_task_runner_manager_;
  }

 private:
  bool PostTaskWithSequenceNow(PoolTask task, RefPtr<PoolSequence> sequence);
  void UpdateCanRunPolicy();
  // Gives `policy` to the tracker, then to every group and the
  // single-thread workers.
  void ApplyCanRunPolicy(CanRunPolicy policy);
  std::unique_ptr<ThreadGroup> MakeGroup(const char* label,
                                         ThreadType thread_type_hint,
                                         int32_t group_type);

  const std::string histogram_label_;
  const std::unique_ptr<TaskTracker> task_tracker_;
  Thread service_thread_;
  internal::DelayedTaskManager delayed_task_manager_;
  PooledSingleThreadTaskRunnerManager single_thread_task_runner_manager_;
  std::atomic<bool> started_{false};
  const bool disable_best_effort_;
  int32_t num_fences_ = 0;
  int32_t num_best_effort_fences_ = 0;
  TrackedRefFactory<ThreadGroup::Delegate> tracked_ref_factory_;
  // Destroyed in the destructor's body, before the factory waits.
  std::unique_ptr<ThreadGroup> foreground_;
  std::unique_ptr<ThreadGroup> utility_;
  std::unique_ptr<ThreadGroup> background_;
  std::unique_ptr<ThreadGroup> presentation_;
  std::unique_ptr<ThreadGroup> audio_;
};

// The installed pool as its implementation, or null.
ThreadPoolImpl* GetGlobalThreadPoolImpl();

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_THREAD_POOL_IMPL_H_
