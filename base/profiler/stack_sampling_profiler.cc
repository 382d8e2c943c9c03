/*
 * Runs every profile of the process on one lazily started sampling thread. A profiler wraps its
 * sampler in a collection and hands it over through Add; tasks on that thread then take samples on
 * a grid timed by NextSampleTime, stop on the last sample or on Remove, and finish the profile by
 * calling the sink's FinishProfile and signalling the owner's event, which Start and the
 * destructor wait on. When the table empties, a delayed shutdown is posted that goes ahead only if
 * no Add came since, checked through a counter under the lock; a later Add restarts the thread.
 */
#include "base/profiler/stack_sampling_profiler.h"

#include <atomic>
#include <cmath>
#include <map>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/synchronization/lock.h"
#include "base/task/single_thread_task_runner.h"
#include "base/threading/thread.h"
#include "base/threading/thread_restrictions.h"
#include "base/trace_event/trace_event.h"

namespace base {

namespace {

constexpr char kTraceCategory[] = "disabled-by-default-cpu_profiler";

// Gives each collection an id unique across all profilers, since Start may run on many owners'
// threads; ids start at 0, so a profiler's -1 never matches one.
std::atomic<int32_t> g_next_collection_id{0};

// One running profile, owned by the sampling thread's table from AddCollectionTask until
// FinishCollection; `finished` is the owner's event, kept alive because the owner's destructor
// waits on it.
struct SampleCollection {
  SampleCollection(int32_t id, DWORD thread_id,
                   const SamplingSettings& settings, WaitableEvent* finished,
                   std::unique_ptr<StackSampler> sampler)
      : id(id),
        thread_id(thread_id),
        settings(settings),
        finished(finished),
        sampler(std::move(sampler)) {}

  const int32_t id;
  const DWORD thread_id;
  const SamplingSettings settings;
  WaitableEvent* const finished;
  std::unique_ptr<StackSampler> sampler;
  // Both are set when the first sample is taken, not when the collection is added, so the initial
  // delay is not part of the profile's duration.
  TimeTicks next_sample_time;
  TimeTicks profile_start_time;
  int32_t sample_count = 0;
  // Set by Remove so a RecordSampleTask already queued ends without sampling while Stop waits for
  // walks in flight.
  bool stopping = false;
};

// The process's one sampling thread. The collections table and the buffer
// belong to the thread itself; the lock guards state, runner and add count.
class SamplingThread {
 public:
  static SamplingThread* GetInstance() {
    // Created on first use and never deleted, so the raw `this` bound into posted tasks stays
    // valid for the life of the process.
    static SamplingThread* const instance = new SamplingThread();
    return instance;
  }

  int32_t Add(std::unique_ptr<SampleCollection> collection) {
    const int32_t id = collection->id;
    RefPtr<SingleThreadTaskRunner> runner = GetOrStartTaskRunner();
    runner->PostTask(FROM_HERE, BindOnce(&SamplingThread::AddCollectionTask,
                                         this, std::move(collection)));
    return id;
  }

  void Remove(int32_t id) {
    RefPtr<SingleThreadTaskRunner> runner = RunnerIfRunning();
    // When the thread is not running its table is empty, since a shutdown goes ahead only if no
    // Add came after the table emptied.
    if (!runner) return;
    runner->PostTask(FROM_HERE,
                     BindOnce(&SamplingThread::RemoveCollectionTask, this, id));
  }

  void AddProfileMetadata(uint64_t name_hash, std::optional<int64_t> key,
                          int64_t value, std::optional<DWORD> thread_id) {
    RefPtr<SingleThreadTaskRunner> runner = RunnerIfRunning();
    if (!runner) return;
    ProfileMetadataRecord record;
    record.name_hash = name_hash;
    record.key = key;
    record.thread_id = thread_id;
    record.value = value;
    runner->PostTask(
        FROM_HERE,
        BindOnce(&SamplingThread::ApplyProfileMetadataTask, this, record));
  }

  bool IsRunning() {
    AutoLock hold(lock_);
    return state_ == kRunning;
  }

 private:
  enum State { kNotStarted = 0, kRunning = 1, kExiting = 2 };

  RefPtr<SingleThreadTaskRunner> RunnerIfRunning() {
    AutoLock hold(lock_);
    return state_ == kRunning ? runner_ : nullptr;
  }

  RefPtr<SingleThreadTaskRunner> GetOrStartTaskRunner() {
    AutoLock hold(lock_);
    // Bumped on every Add, before the state is even checked, so a ShutdownTask queued with an
    // older count does nothing.
    ++add_count_;
    if (state_ == kRunning) return runner_;
    // ShutdownTask has only asked the old thread to stop, so it is joined here before a new thread
    // replaces it.
    if (state_ == kExiting) {
      // The thread only drains what it has; nothing it runs takes our lock.
      ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow;
      thread_->Stop();
      thread_.reset();
    }
    // ShutdownTask frees the buffer, so each start makes a new one.
    buffer_ = StackCopyBuffer::Create();
    thread_ = std::make_unique<Thread>("StackSamplingProfiler");
    CHECK(thread_->Start());
    internal::OnSamplingThreadStarted();
    state_ = kRunning;
    runner_ = thread_->GetTaskRunner();
    return runner_;
  }

  void AddCollectionTask(std::unique_ptr<SampleCollection> collection) {
    // Initialize runs here because it belongs to the sampling thread.
    collection->sampler->Initialize();
    const int32_t id = collection->id;
    const TimeDelta initial_delay = collection->settings.initial_delay;
    collections_.try_emplace(id, std::move(collection));
    runner()->PostDelayedTask(
        FROM_HERE, BindOnce(&SamplingThread::RecordSampleTask, this, id),
        initial_delay);
    // Bumped again now the collection is in the table: if another collection finished between Add
    // and this task, its ScheduleShutdownIfIdle saw an empty table and snapshotted a count that
    // already included Add's bump, and only this second bump cancels that shutdown.
    AutoLock hold(lock_);
    ++add_count_;
  }

  void RecordSampleTask(int32_t id) {
    auto it = collections_.find(id);
    if (it == collections_.end() || it->second->stopping) return;
    SampleCollection* collection = it->second.get();
    if (collection->sample_count == 0) {
      collection->profile_start_time = TimeTicksNow();
      collection->next_sample_time = collection->profile_start_time;
    }
    // The final sample finishes the collection from its `done`, after the sink has it; with
    // samples_per_profile of 0 or 1 the first sample is already the last.
    if (++collection->sample_count >=
        collection->settings.samples_per_profile) {
      collection->sampler->RecordStackFrames(
          buffer_.get(), collection->thread_id,
          BindOnce(&SamplingThread::FinishCollection, this, id));
      return;
    }
    collection->sampler->RecordStackFrames(buffer_.get(), collection->thread_id,
                                           BindOnce([] {}));
    // With a 100 ms interval and next at T, a sample ending at T+30 ms gives half 50 ms, ahead 80
    // ms, ceil(0.8) = 1, so T+100 ms; ending at T+160 ms gives ahead 210 ms, 3 steps, T+300 ms,
    // skipping T+200 ms as only 40 ms away.
    collection->next_sample_time = StackSamplingProfiler::NextSampleTime(
        collection->next_sample_time, TimeTicksNow(),
        collection->settings.sampling_interval);
    TimeDelta delay = collection->next_sample_time - TimeTicksNow();
    // Clamped at zero in case the clock moved on since NextSampleTime read it.
    if (delay < TimeDelta()) delay = TimeDelta();
    runner()->PostDelayedTask(
        FROM_HERE, BindOnce(&SamplingThread::RecordSampleTask, this, id),
        delay);
  }

  void RemoveCollectionTask(int32_t id) {
    auto it = collections_.find(id);
    if (it == collections_.end()) return;
    // Marking first keeps queued samples from running; Stop's `done` then finishes the collection
    // once every walk posted so far has replied.
    it->second->stopping = true;
    it->second->sampler->Stop(
        BindOnce(&SamplingThread::FinishCollection, this, id));
  }

  // Can be reached twice, from the last sample's `done` and from Stop's; the second call finds the
  // id gone and returns.
  void FinishCollection(int32_t id) {
    auto it = collections_.find(id);
    if (it == collections_.end()) return;
    std::unique_ptr<SampleCollection> collection = std::move(it->second);
    collections_.erase(it);
    const TimeDelta interval = collection->settings.sampling_interval;
    // Adds one interval for the last sample's own span: 300 samples at 100 ms, the last at start +
    // 29.9 s and finished right after, give about 30 s.
    const TimeDelta duration =
        (TimeTicksNow() - collection->profile_start_time) + interval;
    // Read before reset frees the collection that holds it.
    WaitableEvent* const finished = collection->finished;
    {
      // The sink is reached through the sampler's shared state.
      ProfileSink* sink = SinkOf(*collection);
      // Called before reset, because destroying the sampler may destroy the shared state and with
      // it the sink.
      sink->FinishProfile(duration, interval);
    }
    collection.reset();
    // Signalled only after the sampler is gone, so an owner waking in its destructor finds the
    // profile fully ended.
    finished->Signal();
    ScheduleShutdownIfIdle();
  }

  static ProfileSink* SinkOf(const SampleCollection& collection) {
    return collection.sampler->sink();
  }

  void ScheduleShutdownIfIdle() {
    if (!collections_.empty()) return;
    trace_event::ScopedTraceEvent trace(
        kTraceCategory,
        "StackSamplingProfiler::SamplingThread::ScheduleShutdownIfIdle");
    int add_count = 0;
    {
      AutoLock hold(lock_);
      if (idle_shutdown_disabled_) return;
      // This snapshot decides the later ShutdownTask: any Add in between changes the count and
      // cancels it.
      add_count = add_count_;
    }
    runner()->PostDelayedTask(
        FROM_HERE, BindOnce(&SamplingThread::ShutdownTask, this, add_count),
        internal::GetSamplingThreadIdleShutdownDelay());
  }

  void ShutdownTask(int add_count) {
    AutoLock hold(lock_);
    // Compared under the lock Add also takes, so an Add either comes first and cancels the
    // shutdown, or sees kExiting and starts a new thread.
    if (add_count != add_count_) return;
    trace_event::ScopedTraceEvent trace(
        kTraceCategory, "StackSamplingProfiler::SamplingThread::ShutdownTask");
    // StopSoon lets the thread finish its queued tasks and exit; clearing the runner makes Remove
    // and AddProfileMetadata drop their calls from now on.
    thread_->StopSoon();
    state_ = kExiting;
    runner_ = nullptr;
    buffer_.reset();
  }

  void ApplyProfileMetadataTask(const ProfileMetadataRecord& record) {
    for (auto& [id, collection] : collections_) {
      // Without a thread_id the record goes to every running collection.
      if (record.thread_id && *record.thread_id != collection->thread_id)
        continue;
      SinkOf(*collection)->ApplyProfileMetadata(record);
    }
  }

  // Only used on the sampling thread, which the runner belongs to.
  SingleThreadTaskRunner* runner() {
    AutoLock hold(lock_);
    return runner_.get();
  }

  std::unique_ptr<Thread> thread_;
  std::unique_ptr<StackCopyBuffer> buffer_;
  std::map<int32_t, std::unique_ptr<SampleCollection>> collections_;

  Lock lock_;
  State state_ = kNotStarted;
  RefPtr<SingleThreadTaskRunner> runner_;
  int add_count_ = 0;
  bool idle_shutdown_disabled_ = false;
};

}  // namespace

StackSamplingProfiler::StackSamplingProfiler(
    DWORD thread_id, const SamplingSettings& settings,
    std::unique_ptr<ProfileSink> sink, UnwindersFactory unwinders_factory,
    RepeatingClosure per_sample_callback, SamplerHook* hook)
    : thread_id_(thread_id), settings_(settings) {
  trace_event::ScopedTraceEvent trace(
      kTraceCategory, "StackSamplingProfiler::StackSamplingProfiler");
  // A zero interval would divide by zero when the next sample is placed.
  CHECK(settings.sampling_interval > TimeDelta());
  // Start moves the sampler into the collection, so a null sampler_ marks that Start already ran.
  sampler_ = StackSampler::Create(
      thread_id, new SamplerSharedState(std::move(sink)),
      std::move(unwinders_factory), std::move(per_sample_callback), hook);
}

StackSamplingProfiler::~StackSamplingProfiler() {
  trace_event::ScopedTraceEvent trace(
      kTraceCategory, "StackSamplingProfiler::~StackSamplingProfiler");
  {
    trace_event::ScopedTraceEvent stop(kTraceCategory,
                                       "StackSamplingProfiler::Stop");
  }
  // Does nothing if the profile never started or already finished; in both cases the event is
  // signalled, as it starts signalled and FinishCollection signals it, so the wait below returns.
  SamplingThread::GetInstance()->Remove(profiler_id_);
  profiler_id_ = -1;
  ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow;
  profiling_inactive_.Wait();
}

void StackSamplingProfiler::Start() {
  trace_event::ScopedTraceEvent trace(kTraceCategory,
                                      "StackSamplingProfiler::Start");
  if (!sampler_) return;
  if (!profiling_inactive_.IsSignaled()) profiling_inactive_.Wait();
  // Reset before the collection is handed over, so the destructor waits until FinishCollection
  // signals it.
  profiling_inactive_.Reset();
  auto collection = std::make_unique<SampleCollection>(
      g_next_collection_id.fetch_add(1), thread_id_, settings_,
      &profiling_inactive_, std::move(sampler_));
  profiler_id_ = SamplingThread::GetInstance()->Add(std::move(collection));
  trace_event::ScopedTraceEvent started(kTraceCategory,
                                        "StackSamplingProfiler::Started");
}

// static
void StackSamplingProfiler::AddProfileMetadata(uint64_t name_hash,
                                               std::optional<int64_t> key,
                                               int64_t value,
                                               std::optional<DWORD> thread_id) {
  SamplingThread::GetInstance()->AddProfileMetadata(name_hash, key, value,
                                                    thread_id);
}

// static
TimeTicks StackSamplingProfiler::NextSampleTime(TimeTicks next, TimeTicks now,
                                                TimeDelta interval) {
  // Integer microseconds, so an odd interval rounds half down: 3 us gives 1 us.
  const TimeDelta half =
      TimeDelta::FromMicroseconds(interval.InMicroseconds() / 2);
  const TimeDelta ahead = (now + half) - next;
  const double steps =
      std::ceil(static_cast<double>(ahead.InMicroseconds()) /
                static_cast<double>(interval.InMicroseconds()));
  return next + interval * steps;
}

// static
bool StackSamplingProfiler::IsSamplingThreadRunningForTesting() {
  return SamplingThread::GetInstance()->IsRunning();
}

}  // namespace base
