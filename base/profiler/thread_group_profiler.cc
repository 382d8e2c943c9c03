/*
 * Schedules rounds of stack sampling over the workers of one thread group. ThreadGroupProfiler
 * keeps a list of workers, sorted by pointer, with their idle state; worker callbacks change it
 * only through tasks posted to the service task runner. A CollectionScheduler picks a random start
 * within each period. At that time an ActiveCollection starts a profiler for each busy worker and
 * adds workers that become busy later. When the last profiler reports done, or the end timer
 * fires, the collection posts its end closure, which destroys it and schedules the next round. The
 * client is a process-wide atomic pointer read on every use.
 */
#include "base/profiler/thread_group_profiler.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/memory/weak_pointer.h"
#include "base/metrics/metrics_hashes.h"
#include "base/rand_util.h"
#include "base/threading/thread_restrictions.h"

namespace base {

namespace {

std::atomic<ProfilerClient*> g_profiler_client{nullptr};

// May return null; every caller but IsProfilingEnabled dereferences the result, so the client must
// be set whenever settings, unwinders or sinks are needed.
ProfilerClient* Client() { return g_profiler_client.load(); }

SamplingSettings ClientSettings() {
  SamplingSettings settings;
  Client()->GetSamplingSettings(&settings);
  return settings;
}

// For example, a 20 ms interval with 5 samples gives 100 ms.
TimeDelta CollectionDuration(const SamplingSettings& settings) {
  return settings.sampling_interval * settings.samples_per_profile;
}

// Destroying the adapter destroys the StackSamplingProfiler it holds.
class DefaultWorkerSamplingProfiler : public WorkerSamplingProfiler {
 public:
  DefaultWorkerSamplingProfiler(DWORD thread_id,
                                const SamplingSettings& settings,
                                std::unique_ptr<ProfileSink> sink,
                                UnwindersFactory unwinders)
      : profiler_(thread_id, settings, std::move(sink), std::move(unwinders)) {}
  void Start() override { profiler_.Start(); }

 private:
  StackSamplingProfiler profiler_;
};

}  // namespace

std::unique_ptr<WorkerSamplingProfiler> MakeWorkerSamplingProfiler(
    DWORD thread_id, const SamplingSettings& settings,
    std::unique_ptr<ProfileSink> sink, UnwindersFactory unwinders) {
  return std::make_unique<DefaultWorkerSamplingProfiler>(
      thread_id, settings, std::move(sink), std::move(unwinders));
}

CollectionScheduler::CollectionScheduler(TimeDelta collection_duration,
                                         double fraction)
    : period_duration_(collection_duration * (1.0 / fraction)),
      collection_duration_(collection_duration) {}

double CollectionScheduler::RandomDouble() { return base::RandomDouble(); }

TimeTicks CollectionScheduler::Now() { return TimeTicksNow(); }

// Example: period 1000 ms and collection 100 ms, first call at T with a random value of 0.5. The
// offset is 450 ms, so the collection starts at T + 450 and the next period at T + 1000. A call at
// T + 550 keeps that future period start, so each period holds at most one collection, and each
// collection ends within its period. If the planned start has already passed, the period restarts
// at now.
TimeDelta CollectionScheduler::NextDelay() {
  const TimeTicks now = Now();
  if (!period_start_ || *period_start_ < now) period_start_ = now;
  const TimeDelta offset =
      (period_duration_ - collection_duration_) * RandomDouble();
  const TimeTicks collection_start = *period_start_ + offset;
  period_start_ = *period_start_ + period_duration_;
  return collection_start - now;
}

// One round of profiles, for the workers busy at its start and those that
// become busy while at least a second remains. Service thread only.
class ThreadGroupProfiler::ActiveCollection {
 public:
  // Workers idle at the start get no profiler. With no profilers the end timer runs after the full
  // duration. Otherwise the timer is cancelled, since the last profiler's report ends the
  // collection.
  ActiveCollection(const std::vector<WorkerInfo>& workers,
                   int64_t thread_group_type, TimeDelta duration,
                   RefPtr<SingleThreadTaskRunner> runner,
                   SamplingProfilerFactory factory, OnceClosure end_closure)
      : thread_group_type_(thread_group_type),
        runner_(std::move(runner)),
        factory_(std::move(factory)),
        end_closure_(std::move(end_closure)),
        duration_(duration),
        end_time_(TimeTicksNow() + duration) {
    // Armed first, because AddActiveWorker and RemoveWorkerThread cancel or re-arm this same
    // timer.
    end_timer_.Reset(BindOnce(&ActiveCollection::RunEndClosure,
                              weak_factory_.GetWeakPointer()));
    for (const WorkerInfo& info : workers) {
      if (info.idle) continue;
      StartProfiler(info.worker, info.thread_id, ClientSettings());
    }
    if (profilers_.empty()) {
      runner_->PostDelayedTask(FROM_HERE, MakeWeakRunOnceClosure(end_timer_),
                               duration_);
    } else {
      end_timer_.Cancel();
    }
  }

  // Ignored once less than one second (1000000 µs) remains, or when the worker already has a
  // profiler. The sample count fills the time left: 2.5 s remaining at a 100 ms interval gives 25,
  // clamped to the int32 range. Cancelling the timer leaves the end to the profilers' reports.
  void AddActiveWorker(WorkerThread* worker, DWORD thread_id) {
    const TimeDelta remaining = end_time_ - TimeTicksNow();
    if (remaining < TimeDelta::FromMicroseconds(1000000)) return;
    if (profilers_.contains(worker)) return;
    SamplingSettings settings = ClientSettings();
    const int64_t samples = remaining.InMicroseconds() /
                            settings.sampling_interval.InMicroseconds();
    settings.samples_per_profile = static_cast<int32_t>(
        std::min<int64_t>(samples, std::numeric_limits<int32_t>::max()));
    StartProfiler(worker, thread_id, settings);
    end_timer_.Cancel();
  }

  // Erasing destroys that worker's profiler. An unknown worker, or one with others still profiled,
  // changes nothing else. When the last profiler goes, the timer is re-armed for the time left to
  // the planned end, clamped to zero.
  void RemoveWorkerThread(WorkerThread* worker) {
    if (profilers_.erase(worker) == 0 || !profilers_.empty()) return;
    // The collection still ends when it was planned to, not now.
    end_timer_.Reset(BindOnce(&ActiveCollection::RunEndClosure,
                              weak_factory_.GetWeakPointer()));
    TimeDelta delay = end_time_ - TimeTicksNow();
    if (delay < TimeDelta()) delay = TimeDelta();
    runner_->PostDelayedTask(FROM_HERE, MakeWeakRunOnceClosure(end_timer_),
                             delay);
  }

  size_t profiler_count() const { return profilers_.size(); }

 private:
  void StartProfiler(WorkerThread* worker, DWORD thread_id,
                     const SamplingSettings& settings) {
    std::unique_ptr<WorkerSamplingProfiler> profiler =
        CreateSamplingProfilerForThread(worker, thread_id, settings);
    // The metadata names thread_id, so only profiles of that thread receive it.
    profiler->Start();
    // After Start: the sampling thread then runs and applies it to the new
    // collection.
    StackSamplingProfiler::AddProfileMetadata(
        HistogramNameHash("ThreadGroupType"), std::nullopt, thread_group_type_,
        thread_id);
    // Each worker maps to one profiler: the constructor walks a list with no duplicate workers,
    // and AddActiveWorker checks membership first.
    profilers_[worker] = std::move(profiler);
  }

  std::unique_ptr<WorkerSamplingProfiler> CreateSamplingProfilerForThread(
      WorkerThread* worker, DWORD thread_id, const SamplingSettings& settings) {
    UnwindersFactory unwinders = Client()->GetUnwindersFactory();
    // Runs on the sampling thread; the report is applied here, and dropped
    // when this collection has ended meanwhile.
    OnceClosure done = BindOnce(
        [](RefPtr<SingleThreadTaskRunner> runner,
           WeakPointer<ActiveCollection> collection, WorkerThread* worker) {
          // The worker pointer is only used as a map key on the service thread.
          runner->PostTask(FROM_HERE,
                           BindOnce(&ActiveCollection::OnWorkerProfileDone,
                                    collection, worker));
        },
        runner_, weak_factory_.GetWeakPointer(), worker);
    std::unique_ptr<ProfileSink> sink =
        Client()->CreateProfileSink(std::move(done));
    // The factory builds the profiler; MakeWorkerSamplingProfiler is one such factory.
    return factory_.Run(thread_id, settings, std::move(sink),
                        std::move(unwinders));
  }

  // A report for a worker already removed erases nothing.
  void OnWorkerProfileDone(WorkerThread* worker) {
    profilers_.erase(worker);
    if (!profilers_.empty()) return;
    RunEndClosure();
  }

  // Ending destroys this collection, so it runs as a task of its own rather
  // than inside one of the collection's calls.
  void RunEndClosure() {
    // The closure is moved out, so a second call would fail this CHECK.
    CHECK(!end_closure_.is_null());
    runner_->PostTask(FROM_HERE, std::move(end_closure_));
  }

  const int64_t thread_group_type_;
  std::map<WorkerThread*, std::unique_ptr<WorkerSamplingProfiler>> profilers_;
  const RefPtr<SingleThreadTaskRunner> runner_;
  const SamplingProfilerFactory factory_;
  OnceClosure end_closure_;
  const TimeDelta duration_;
  const TimeTicks end_time_;
  CancelableOnceClosure end_timer_;
  // Declared last, so it is destroyed first and weak pointers held by posted tasks are invalid
  // before any other member goes.
  WeakPointerFactory<ActiveCollection> weak_factory_{this};
};

// static
void ThreadGroupProfiler::SetProfilerClient(ProfilerClient* client) {
  g_profiler_client.store(client);
}

// static
bool ThreadGroupProfiler::IsProfilingEnabled() {
  ProfilerClient* client = Client();
  return client && client->IsProfilingEnabled();
}

ThreadGroupProfiler::ThreadGroupProfiler(
    RefPtr<SingleThreadTaskRunner> service_task_runner,
    int64_t thread_group_type, std::unique_ptr<CollectionScheduler> scheduler,
    SamplingProfilerFactory factory)
    : thread_group_type_(thread_group_type),
      scheduler_(std::move(scheduler)),
      service_task_runner_(std::move(service_task_runner)),
      factory_(std::move(factory)) {
  // Without a given scheduler, one is made from the client's current collection duration.
  if (!scheduler_) {
    scheduler_ = std::make_unique<CollectionScheduler>(
        CollectionDuration(ClientSettings()));
  }
  service_task_runner_->PostTask(
      FROM_HERE, BindOnce(&ThreadGroupProfiler::StartTask, this));
}

// Shutdown must have cleared the collection, or none may have been started.
ThreadGroupProfiler::~ThreadGroupProfiler() { CHECK(!active_collection_); }

void ThreadGroupProfiler::Shutdown() {
  // Posting must fail, so Shutdown only runs once the service runner accepts no more tasks. The
  // collection is then destroyed on the calling thread, and shutdown_event_ releases workers
  // blocked in OnWorkerThreadExiting.
  CHECK(!service_task_runner_->PostTask(FROM_HERE, BindOnce([] {})));
  active_collection_.reset();
  shutdown_event_.Signal();
}

// Binary search, valid because workers_ stays sorted by pointer.
ThreadGroupProfiler::WorkerInfo* ThreadGroupProfiler::FindWorker(
    WorkerThread* worker) {
  auto it = std::lower_bound(
      workers_.begin(), workers_.end(), worker,
      [](const WorkerInfo& info, WorkerThread* w) { return info.worker < w; });
  return it != workers_.end() && it->worker == worker ? &*it : nullptr;
}

void ThreadGroupProfiler::OnWorkerThreadStarted(WorkerThread* worker) {
  // Read here, on the worker thread itself, because the task runs on the service thread.
  const DWORD thread_id = ::GetCurrentThreadId();
  service_task_runner_->PostTask(
      FROM_HERE,
      BindOnce(
          [](ThreadGroupProfiler* self, WorkerThread* worker, DWORD thread_id) {
            // A second start report for a known worker is ignored. A new worker is inserted at its
            // sorted place and marked idle.
            if (self->FindWorker(worker)) return;
            auto it = std::lower_bound(
                self->workers_.begin(), self->workers_.end(), worker,
                [](const WorkerInfo& info, WorkerThread* w) {
                  return info.worker < w;
                });
            self->workers_.insert(it, {worker, thread_id, true});
          },
          this, worker, thread_id));
}

void ThreadGroupProfiler::OnWorkerThreadActive(WorkerThread* worker) {
  service_task_runner_->PostTask(
      FROM_HERE, BindOnce(
                     [](ThreadGroupProfiler* self, WorkerThread* worker) {
                       // A report from a worker never seen is ignored.
                       WorkerInfo* info = self->FindWorker(worker);
                       if (!info) return;
                       info->idle = false;
                       // A worker that turns busy during a collection may still join it.
                       if (self->active_collection_) {
                         self->active_collection_->AddActiveWorker(
                             worker, info->thread_id);
                       }
                     },
                     this, worker));
}

void ThreadGroupProfiler::OnWorkerThreadIdle(WorkerThread* worker) {
  service_task_runner_->PostTask(
      FROM_HERE, BindOnce(
                     [](ThreadGroupProfiler* self, WorkerThread* worker) {
                       if (WorkerInfo* info = self->FindWorker(worker))
                         info->idle = true;
                     },
                     this, worker));
}

void ThreadGroupProfiler::OnWorkerThreadExiting(WorkerThread* worker) {
  WaitableEvent removed;
  service_task_runner_->PostTask(
      FROM_HERE, BindOnce(
                     [](ThreadGroupProfiler* self, WorkerThread* worker,
                        WaitableEvent* removed) {
                       if (self->active_collection_)
                         self->active_collection_->RemoveWorkerThread(worker);
                       // The element is located by its offset from data(), taken from the pointer
                       // FindWorker returned.
                       if (WorkerInfo* info = self->FindWorker(worker))
                         self->workers_.erase(self->workers_.begin() +
                                              (info - self->workers_.data()));
                       removed->Signal();
                     },
                     this, worker, &removed));
  // The exiting worker blocks until the service thread has dropped it and its profiler, or until
  // Shutdown signals, since the task may then never run.
  WaitableEvent* events[] = {&removed, &shutdown_event_};
  ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow;
  WaitableEvent::WaitMany(events, 2);
}

// Schedules the first round; each later one is scheduled by EndActiveCollectionTask.
void ThreadGroupProfiler::StartTask() {
  service_task_runner_->PostDelayedTask(
      FROM_HERE,
      BindOnce(&ThreadGroupProfiler::StartActiveCollectionTask, this),
      scheduler_->NextDelay());
}

void ThreadGroupProfiler::StartActiveCollectionTask() {
  // The duration is read from the client anew for every round.
  const TimeDelta duration = CollectionDuration(ClientSettings());
  // Any collection still active is destroyed before the new one is built.
  active_collection_.reset();
  active_collection_ = std::make_unique<ActiveCollection>(
      workers_, thread_group_type_, duration, service_task_runner_, factory_,
      BindOnce(&ThreadGroupProfiler::EndActiveCollectionTask, this));
}

// Runs as the collection's end closure, posted as a task of its own, so the collection is
// destroyed outside its own calls.
void ThreadGroupProfiler::EndActiveCollectionTask() {
  active_collection_.reset();
  service_task_runner_->PostDelayedTask(
      FROM_HERE,
      BindOnce(&ThreadGroupProfiler::StartActiveCollectionTask, this),
      scheduler_->NextDelay());
}

}  // namespace base
