#ifndef BASE_PROFILER_THREAD_GROUP_PROFILER_H_
#define BASE_PROFILER_THREAD_GROUP_PROFILER_H_

// ThreadGroupProfiler: samples the busy workers of one thread group now and
// then. A thread group makes one at start only when a profiler client is
// installed and enabled; workers report their life cycle through the four
// hooks, each of which only posts to the service thread (the exiting hook
// also waits for its report to be applied).
//
// No profiler client exists in this system yet: IsProfilingEnabled() is
// false, so no group ever creates one, and the hooks do nothing.

#include <cstdint>

#include "base/memory/ref_ptr.h"
#include "base/task/single_thread_task_runner.h"

namespace base {

class WorkerThread;

class ThreadGroupProfiler {
 public:
  ThreadGroupProfiler(RefPtr<SingleThreadTaskRunner> service_task_runner,
                      int64_t thread_group_type);
  ThreadGroupProfiler(const ThreadGroupProfiler&) = delete;
  ThreadGroupProfiler& operator=(const ThreadGroupProfiler&) = delete;
  ~ThreadGroupProfiler();

  static bool IsProfilingEnabled();

  // Called after the service thread stopped taking tasks.
  void Shutdown();

  // Called on the worker's own thread.
  void OnWorkerThreadStarted(WorkerThread* worker);
  void OnWorkerThreadActive(WorkerThread* worker);
  void OnWorkerThreadIdle(WorkerThread* worker);
  void OnWorkerThreadExiting(WorkerThread* worker);

 private:
  const RefPtr<SingleThreadTaskRunner> service_task_runner_;
  const int64_t thread_group_type_;
};

}  // namespace base

#endif  // BASE_PROFILER_THREAD_GROUP_PROFILER_H_
