#ifndef BASE_TASK_THREAD_POOL_THREAD_POOL_INSTANCE_H_
#define BASE_TASK_THREAD_POOL_THREAD_POOL_INSTANCE_H_

// ThreadPool: the one process-wide pool of worker threads, created and
// started once by the program's start-up and shut down at its end. Work is
// posted to it through the free functions of base/task/thread_pool.h.
//
// Start, Shutdown, the fences, the restricted-tasks mode, the flushes and
// the joins are called from the pool's owning sequence (the main thread).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/functional/callback.h"
#include "base/time/time.h"

namespace base {

class ThreadPoolImpl;
class WorkerThreadObserver;

struct ThreadPoolInitParams {
  enum class CommonEnvironment : int32_t {
    kNone = 0,
    // Every group worker enters the multi-threaded COM apartment.
    kComMta = 1,
  };

  // Utility threads: max(2, min(n, efficient processors)) on machines that
  // report efficient processors, else max(2, n / 2).
  explicit ThreadPoolInitParams(size_t max_num_foreground_threads);

  size_t max_num_foreground_threads;
  size_t max_num_utility_threads;
  size_t max_num_audio_threads = 2;
  CommonEnvironment common_environment = CommonEnvironment::kNone;
  // How long an idle worker lives before it is reclaimed.
  TimeDelta suggested_reclaim_time = TimeDelta::FromSeconds(30);
};

class ThreadPool {
 public:
  virtual ~ThreadPool() = default;

  virtual void Start(const ThreadPoolInitParams& init_params,
                     WorkerThreadObserver* worker_thread_observer) = 0;
  virtual bool WasStarted() const = 0;
  // For callers off the owning sequence.
  virtual bool WasStartedUnsafe() const = 0;
  // Returns once every block-shutdown task has run; skip-on-shutdown tasks
  // that started are waited for, queued ones dropped; continue-on-shutdown
  // tasks are abandoned.
  virtual void Shutdown() = 0;
  // Returns when no task source is incomplete or shutdown has completed.
  virtual void FlushForTesting() = 0;
  virtual void FlushAsyncForTesting(OnceClosure flush_callback) = 0;
  // Stops the service thread and joins every worker.
  virtual void JoinForTesting() = 0;
  // While the calling thread's count is raised, its block-shutdown posts
  // after shutdown started are refused.
  virtual void BeginFizzlingBlockShutdownTasks() = 0;
  virtual void EndFizzlingBlockShutdownTasks() = 0;
  // The Foreground group's initial task limit.
  virtual size_t GetMaxConcurrentForegroundTasks() const = 0;
  // While a fence is up, no task starts.
  virtual void BeginFence() = 0;
  virtual void EndFence() = 0;
  // While a best-effort fence is up, no best-effort task starts.
  virtual void BeginBestEffortFence() = 0;
  virtual void EndBestEffortFence() = 0;
  // Lowers every group's task limit (Foreground 2, the others 1) until
  // EndRestrictedTasks.
  virtual void BeginRestrictedTasks() = 0;
  virtual void EndRestrictedTasks() = 0;
};

// Builds a pool (not started) with `histogram_label` and installs it,
// destroying the one installed before.
void CreateGlobalThreadPool(std::string_view histogram_label);
// Destroys the installed pool and installs `pool` (may be null).
void SetGlobalThreadPool(std::unique_ptr<ThreadPoolImpl> pool);
ThreadPool* GetGlobalThreadPool();

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_THREAD_POOL_INSTANCE_H_
