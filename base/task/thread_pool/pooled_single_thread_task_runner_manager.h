#ifndef BASE_TASK_THREAD_POOL_POOLED_SINGLE_THREAD_TASK_RUNNER_MANAGER_H_
#define BASE_TASK_THREAD_POOL_POOLED_SINGLE_THREAD_TASK_RUNNER_MANAGER_H_

// PooledSingleThreadTaskRunnerManager: hands out single-thread runners on
// pool-owned workers outside the thread groups. A shared runner shares its
// worker with every shared runner of the same environment (thread type and
// blocking) and shutdown class; a dedicated runner owns a worker that
// exits when the runner goes. The COM form runs its worker in a
// single-threaded apartment and alternates between pool tasks and the
// thread's window messages.
//
// One per pool. Runners post from any thread; the manager's lock guards
// its tables and is never held while a worker's lock is taken or a worker
// is started or woken.

#include <array>
#include <cstdint>
#include <vector>

#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/task/single_thread_task_runner.h"
#include "base/task/thread_pool/delayed_task_manager.h"
#include "base/task/thread_pool/task_tracker.h"
#include "base/task/thread_pool/task_traits.h"
#include "base/task/thread_pool/tracked_ref.h"
#include "base/task/thread_pool/worker_thread.h"

namespace base {

enum class SingleThreadTaskRunnerThreadMode : int32_t {
  kShared = 0,
  kDedicated = 1,
};

class PooledSingleThreadTaskRunnerManager {
 public:
  PooledSingleThreadTaskRunnerManager(
      TrackedRef<TaskTracker> task_tracker,
      internal::DelayedTaskManager* delayed_task_manager);
  PooledSingleThreadTaskRunnerManager(
      const PooledSingleThreadTaskRunnerManager&) = delete;
  PooledSingleThreadTaskRunnerManager& operator=(
      const PooledSingleThreadTaskRunnerManager&) = delete;
  ~PooledSingleThreadTaskRunnerManager();

  // Starts the workers made so far; later ones start when made.
  void Start(RefPtr<SingleThreadTaskRunner> service_task_runner,
             WorkerThreadObserver* observer);
  RefPtr<SingleThreadTaskRunner> CreateSingleThreadTaskRunner(
      const TaskTraits& traits, SingleThreadTaskRunnerThreadMode mode);
  RefPtr<SingleThreadTaskRunner> CreateComStaTaskRunner(
      const TaskTraits& traits, SingleThreadTaskRunnerThreadMode mode);
  // Wakes sleeping workers that now have runnable work.
  void DidUpdateCanRunPolicy();
  // `worker` must be registered.
  void UnregisterWorkerThread(WorkerThread* worker);
  void JoinForTesting();

  size_t num_workers_for_testing();

 private:
  class Runner;
  class WorkerDelegate;
  class ComWorkerDelegate;

  static constexpr size_t kNumEnvironments = 6;
  static constexpr size_t kNumClasses = 2;
  using SharedWorkers =
      std::array<std::array<WorkerThread*, kNumClasses>, kNumEnvironments>;

  RefPtr<SingleThreadTaskRunner> CreateRunner(
      const TaskTraits& traits, SingleThreadTaskRunnerThreadMode mode,
      bool com);
  void ReleaseSharedWorkers();

  const TrackedRef<TaskTracker> task_tracker_;
  internal::DelayedTaskManager* const delayed_task_manager_;
  WorkerThreadObserver* observer_ = nullptr;

  Lock lock_;
  std::vector<RefPtr<WorkerThread>> workers_;
  int32_t next_worker_id_ = 0;
  SharedWorkers shared_workers_ = {};
  SharedWorkers shared_com_workers_ = {};
  bool started_ = false;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_POOLED_SINGLE_THREAD_TASK_RUNNER_MANAGER_H_
