/*
 * Tests the collection scheduler with scripted random numbers and clock readings, and the thread
 * group profiler with a fake client and a factory that records each profiler it makes. The test
 * thread plays every worker by calling the hooks directly, while a real thread serves as the
 * service thread. Each profiler made signals an auto-reset event once, so each wait on it matches
 * one profiler.
 */
#include "base/profiler/thread_group_profiler.h"

#include <memory>
#include <vector>

#include "base/functional/bind.h"
#include "base/profiler/module_cache.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/thread.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TimeDelta GroupMs(int64_t ms) { return TimeDelta::FromMicroseconds(ms * 1000); }

class ScriptedScheduler : public CollectionScheduler {
 public:
  ScriptedScheduler(TimeDelta duration, std::vector<double> randoms,
                    std::vector<TimeTicks> nows)
      : CollectionScheduler(duration),
        randoms_(std::move(randoms)),
        nows_(std::move(nows)) {}

 protected:
  // Each call takes the next scripted value and wraps around, so a one-element script returns the
  // same value forever; the two counters advance independently.
  double RandomDouble() override { return randoms_[r_++ % randoms_.size()]; }
  TimeTicks Now() override { return nows_[n_++ % nows_.size()]; }

 private:
  std::vector<double> randoms_;
  std::vector<TimeTicks> nows_;
  size_t r_ = 0;
  size_t n_ = 0;
};

TEST(CollectionSchedulerTest, OneCollectionAtRandomPlaceInEachPeriod) {
  const TimeTicks t0 = TimeTicks() + GroupMs(1000000);
  // 30 samples at 100 ms: 3 s collections in 150 s periods.
  ScriptedScheduler scheduler(GroupMs(3000), {0.0, 0.99999, 0.0},
                              {t0, t0 + GroupMs(3000), t0 + GroupMs(150000)});
  // With the default fraction of 0.02 the period is 50 collection durations: 50 × 3 s = 150 s.
  EXPECT_EQ(scheduler.period_duration(), GroupMs(150000));
  const TimeDelta first = scheduler.NextDelay();
  // The first call sees Now() = t0 and a random 0.0, so the first collection starts without delay.
  EXPECT_EQ(first, TimeDelta());
  // Next period starts at t0 + 150 s; its collection ends inside it.
  const TimeDelta second = scheduler.NextDelay();
  // The second call reads Now() = t0 + 3 s with a random of 0.99999; the bounds check that the
  // start comes after the first collection and leaves room for a full 3 s collection before the
  // period from t0 + 150 s to t0 + 300 s ends.
  const TimeTicks second_start = t0 + GroupMs(3000) + second;
  EXPECT_GT(second_start - t0, GroupMs(3000));
  EXPECT_LT(second_start - t0, GroupMs(297000));
  EXPECT_LE(second_start + GroupMs(3000), t0 + GroupMs(300000));
  // A late end starts the next period from the present.
  const TimeDelta third = scheduler.NextDelay();
  EXPECT_EQ(third, GroupMs(150000));
}

class FakeWorkerProfiler : public WorkerSamplingProfiler {
 public:
  void Start() override {}
};

class FakeSink : public ProfileSink {
 public:
  ProfilerModuleCache* ModuleCacheForProfile() override { return &cache_; }
  void AddSample(std::vector<SampledFrame>, TimeTicks) override {}
  void FinishProfile(TimeDelta, TimeDelta) override {}

 private:
  ProfilerModuleCache cache_;
};

// Keeps each profile's done closure in `dones` under `lock`, because sinks are created on the
// service thread while the test reads them on its own thread.
class FakeClient : public ProfilerClient {
 public:
  void GetSamplingSettings(SamplingSettings* settings) override {
    *settings = this->settings;
  }
  std::unique_ptr<ProfileSink> CreateProfileSink(OnceClosure done) override {
    AutoLock hold(lock);
    dones.push_back(std::move(done));
    return std::make_unique<FakeSink>();
  }
  UnwindersFactory GetUnwindersFactory() override {
    return BindOnce([] { return UnwinderList(); });
  }
  bool IsProfilingEnabled() override { return true; }

  SamplingSettings settings;
  Lock lock;
  std::vector<OnceClosure> dones;
};

struct Made {
  DWORD thread_id;
  int32_t samples;
};

class ThreadGroupProfilerTest : public testing::Test {
 protected:
  void SetUp() override {
    ThreadGroupProfiler::SetProfilerClient(&client_);
    ASSERT_TRUE(service_.Start());
  }
  void TearDown() override {
    // Stops the service thread before Shutdown, as Shutdown requires, and uninstalls the client
    // only after the profiler is gone, since the client must outlive it.
    service_.Stop();
    if (profiler_) profiler_->Shutdown();
    profiler_.reset();
    ThreadGroupProfiler::SetProfilerClient(nullptr);
  }

  // Collections follow each other quickly: a 50 ms period.
  void MakeProfiler() {
    // The scheduler always reads the same Now() and a random 0.0. The factory records the thread
    // id and sample count of every profiler under `made_lock_` before signalling `made_event_`.
    profiler_ = std::make_unique<ThreadGroupProfiler>(
        service_.GetTaskRunner(), 5,
        std::make_unique<ScriptedScheduler>(
            GroupMs(1), std::vector<double>{0.0},
            std::vector<TimeTicks>{TimeTicksNow()}),
        BindRepeating(
            [](std::vector<Made>* made, Lock* lock, WaitableEvent* event,
               DWORD thread_id, const SamplingSettings& settings,
               std::unique_ptr<ProfileSink>,
               UnwindersFactory) -> std::unique_ptr<WorkerSamplingProfiler> {
              AutoLock hold(*lock);
              made->push_back({thread_id, settings.samples_per_profile});
              event->Signal();
              return std::make_unique<FakeWorkerProfiler>();
            },
            &made_, &made_lock_, &made_event_));
  }

  // The service runner runs tasks in order, so the posted signal fires only after every task
  // posted earlier has run; the 30 s limit keeps a hang from stalling the test forever.
  void Flush() {
    WaitableEvent done;
    service_.GetTaskRunner()->PostTask(
        FROM_HERE, BindOnce([](WaitableEvent* e) { e->Signal(); }, &done));
    ASSERT_TRUE(done.TimedWait(GroupMs(30000)));
  }

  FakeClient client_;
  Thread service_{"ProfilerService"};
  std::unique_ptr<ThreadGroupProfiler> profiler_;
  Lock made_lock_;
  std::vector<Made> made_;
  WaitableEvent made_event_{WaitableEvent::ResetPolicy::kAutomatic};
};

// Distinct pointer values 64 apart that serve only as worker identities; no WorkerThread exists
// behind them.
WorkerThread* FakeWorker(uintptr_t n) {
  return reinterpret_cast<WorkerThread*>(n * 64);
}

TEST_F(ThreadGroupProfilerTest, BusyWorkerIsProfiledAndItsDoneEndsCollection) {
  client_.settings.samples_per_profile = 20;
  client_.settings.sampling_interval = GroupMs(100);
  MakeProfiler();
  // Workers report before the first collection, which starts at once.
  profiler_->OnWorkerThreadStarted(FakeWorker(1));
  profiler_->OnWorkerThreadActive(FakeWorker(1));
  profiler_->OnWorkerThreadStarted(FakeWorker(2));  // Stays idle.
  ASSERT_TRUE(made_event_.TimedWait(GroupMs(30000)));
  Flush();
  {
    AutoLock hold(made_lock_);
    // The hooks ran on the test thread, so the single profiler carries this thread's id, and only
    // worker 1, the busy one, got a profiler.
    ASSERT_EQ(made_.size(), 1u);
    EXPECT_EQ(made_[0].thread_id, ::GetCurrentThreadId());
    EXPECT_EQ(made_[0].samples, 20);
  }
  // The profile's end arrives from the sampling thread.
  OnceClosure done;
  {
    AutoLock hold(client_.lock);
    ASSERT_EQ(client_.dones.size(), 1u);
    done = std::move(client_.dones[0]);
  }
  std::move(done).Run();
  // The next collection profiles the busy worker again.
  ASSERT_TRUE(made_event_.TimedWait(GroupMs(30000)));
}

TEST_F(ThreadGroupProfilerTest, WorkerActiveMidCollectionGetsRemainingSamples) {
  client_.settings.samples_per_profile = 120;  // A 12 s collection.
  client_.settings.sampling_interval = GroupMs(100);
  MakeProfiler();
  profiler_->OnWorkerThreadStarted(FakeWorker(3));
  Flush();
  ::Sleep(50);
  // Idle at the start: no profiler; active now, about 12 s remain.
  profiler_->OnWorkerThreadActive(FakeWorker(3));
  ASSERT_TRUE(made_event_.TimedWait(GroupMs(30000)));
  AutoLock hold(made_lock_);
  ASSERT_EQ(made_.size(), 1u);
  // At 100 ms per sample, 100 to 120 samples means between 10 and 12 s of the collection remained
  // when the worker joined.
  EXPECT_GE(made_[0].samples, 100);
  EXPECT_LE(made_[0].samples, 120);
}

TEST_F(ThreadGroupProfilerTest, ExitingWorkerWaitsForRemovalOrShutdown) {
  client_.settings.samples_per_profile = 1000;
  client_.settings.sampling_interval = GroupMs(100);
  MakeProfiler();
  profiler_->OnWorkerThreadStarted(FakeWorker(4));
  profiler_->OnWorkerThreadActive(FakeWorker(4));
  ASSERT_TRUE(made_event_.TimedWait(GroupMs(30000)));
  profiler_->OnWorkerThreadExiting(FakeWorker(4));  // Returns once removed.
  service_.Stop();
  profiler_->Shutdown();
  // After shutdown the wait ends on the shutdown event.
  profiler_->OnWorkerThreadExiting(FakeWorker(5));
  // Worker 5 never started; its exiting call must still return, though no service task will ever
  // run to release it.
  profiler_.reset();
}

}  // namespace
}  // namespace base
