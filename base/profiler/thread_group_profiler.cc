#include "base/profiler/thread_group_profiler.h"

#include <utility>

namespace base {

ThreadGroupProfiler::ThreadGroupProfiler(
    RefPtr<SingleThreadTaskRunner> service_task_runner,
    int64_t thread_group_type)
    : service_task_runner_(std::move(service_task_runner)),
      thread_group_type_(thread_group_type) {}

ThreadGroupProfiler::~ThreadGroupProfiler() = default;

// static
bool ThreadGroupProfiler::IsProfilingEnabled() { return false; }

void ThreadGroupProfiler::Shutdown() {}

void ThreadGroupProfiler::OnWorkerThreadStarted(WorkerThread*) {}

void ThreadGroupProfiler::OnWorkerThreadActive(WorkerThread*) {}

void ThreadGroupProfiler::OnWorkerThreadIdle(WorkerThread*) {}

void ThreadGroupProfiler::OnWorkerThreadExiting(WorkerThread*) {}

}  // namespace base
