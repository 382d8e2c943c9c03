#ifndef BASE_PROFILER_THREAD_GROUP_PROFILER_H_
#define BASE_PROFILER_THREAD_GROUP_PROFILER_H_

// ThreadGroupProfiler: samples the busy workers of one thread group for a
// small share of the time. Once per period of 50 collection durations, at a
// random place inside it, a collection starts a StackSamplingProfiler for
// every busy worker for one profile; a worker that becomes busy during the
// collection joins it while at least a second remains.
//
// A thread group makes one at start only when a ProfilerClient is
// installed and enabled (none is in the shipped programs). Workers report
// through the four hooks, each of which only posts to the service thread;
// the exiting hook also waits until its report is applied, so a worker
// never ends while its stack may be sampled. All other work runs on the
// service thread; Shutdown runs after that thread stopped taking tasks.

#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/profiler/stack_sampling_profiler.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/cancelable_once_closure.h"
#include "base/task/single_thread_task_runner.h"
#include "base/time/time.h"

namespace base {

class WorkerThread;

// Supplies settings, sinks and unwinders; installed from outside.
class ProfilerClient {
 public:
  virtual ~ProfilerClient() = default;
  virtual void GetSamplingSettings(SamplingSettings* settings) = 0;
  // `done` must run once the profile has ended.
  virtual std::unique_ptr<ProfileSink> CreateProfileSink(OnceClosure done) = 0;
  virtual UnwindersFactory GetUnwindersFactory() = 0;
  virtual bool IsProfilingEnabled() = 0;
};

// Places one collection at a random point of each period.
class CollectionScheduler {
 public:
  explicit CollectionScheduler(TimeDelta collection_duration,
                               double fraction = 0.02);
  virtual ~CollectionScheduler() = default;

  TimeDelta NextDelay();
  TimeDelta period_duration() const { return period_duration_; }

 protected:
  virtual double RandomDouble();
  virtual TimeTicks Now();

 private:
  const TimeDelta period_duration_;
  const TimeDelta collection_duration_;
  std::optional<TimeTicks> period_start_;
};

class WorkerSamplingProfiler {
 public:
  virtual ~WorkerSamplingProfiler() = default;
  virtual void Start() = 0;
};

using SamplingProfilerFactory =
    RepeatingCallback<std::unique_ptr<WorkerSamplingProfiler>(
        DWORD thread_id, const SamplingSettings& settings,
        std::unique_ptr<ProfileSink> sink, UnwindersFactory unwinders)>;

std::unique_ptr<WorkerSamplingProfiler> MakeWorkerSamplingProfiler(
    DWORD thread_id, const SamplingSettings& settings,
    std::unique_ptr<ProfileSink> sink, UnwindersFactory unwinders);

class ThreadGroupProfiler {
 public:
  // Not owned; must outlive every thread group. Null uninstalls.
  static void SetProfilerClient(ProfilerClient* client);
  static bool IsProfilingEnabled();

  ThreadGroupProfiler(RefPtr<SingleThreadTaskRunner> service_task_runner,
                      int64_t thread_group_type,
                      std::unique_ptr<CollectionScheduler> scheduler = nullptr,
                      SamplingProfilerFactory factory =
                          BindRepeating(&MakeWorkerSamplingProfiler));
  ThreadGroupProfiler(const ThreadGroupProfiler&) = delete;
  ThreadGroupProfiler& operator=(const ThreadGroupProfiler&) = delete;
  ~ThreadGroupProfiler();

  // Called after the service thread stopped taking tasks.
  void Shutdown();

  // Called on the worker's own thread.
  void OnWorkerThreadStarted(WorkerThread* worker);
  void OnWorkerThreadActive(WorkerThread* worker);
  void OnWorkerThreadIdle(WorkerThread* worker);
  void OnWorkerThreadExiting(WorkerThread* worker);

 private:
  struct WorkerInfo {
    WorkerThread* worker;
    DWORD thread_id;
    bool idle;
  };
  class ActiveCollection;

  void StartTask();
  void StartActiveCollectionTask();
  void EndActiveCollectionTask();
  WorkerInfo* FindWorker(WorkerThread* worker);

  // Sorted by worker address. Service thread only.
  std::vector<WorkerInfo> workers_;
  std::unique_ptr<ActiveCollection> active_collection_;
  const int64_t thread_group_type_;
  WaitableEvent shutdown_event_;
  std::unique_ptr<CollectionScheduler> scheduler_;
  const RefPtr<SingleThreadTaskRunner> service_task_runner_;
  const SamplingProfilerFactory factory_;
};

}  // namespace base

#endif  // BASE_PROFILER_THREAD_GROUP_PROFILER_H_
