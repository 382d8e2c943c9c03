/*
 * Tests the Windows stack sampling profiler. One test checks only the grid arithmetic of
 * NextSampleTime. The fixture tests run real profilers against a thread that spins in
 * ProfiledSpin, which SetUp creates. Each profiler reports through a LoggingSink into a
 * ProfileLog, which the test thread reads under its lock once FinishProfile has signaled. Every
 * ProfiledSpin thread stops when g_profiled_spin is cleared, so a test that clears it also stops
 * the fixture's thread, and SetUp sets it again for the next test.
 */
#include "base/profiler/stack_sampling_profiler.h"

#include <windows.h>

#include <atomic>
#include <memory>
#include <vector>

#include "base/functional/bind.h"
#include "base/profiler/module_cache.h"
#include "base/profiler/native_unwinder_win.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/thread_pool/thread_pool_impl.h"
#include "base/task/thread_pool/thread_pool_instance.h"
#include "base/test/seams/sampling_thread.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Converts through microseconds, so Ms(20) is 20000 microseconds.
TimeDelta Ms(int64_t ms) { return TimeDelta::FromMicroseconds(ms * 1000); }

// Written from the profiler's side through LoggingSink and read by the test thread, so every
// vector and value here is guarded by lock; finished is signaled outside it.
struct ProfileLog {
  Lock lock;
  std::vector<size_t> frame_counts;
  std::vector<TimeTicks> times;
  std::vector<ProfileMetadataRecord> metadata;
  TimeDelta duration;
  TimeTicks finished_at;
  WaitableEvent finished;
};

class LoggingSink : public ProfileSink {
 public:
  explicit LoggingSink(ProfileLog* log) : log_(log) {}
  ProfilerModuleCache* ModuleCacheForProfile() override { return &cache_; }
  void ApplyProfileMetadata(const ProfileMetadataRecord& record) override {
    AutoLock hold(log_->lock);
    log_->metadata.push_back(record);
  }
  // Only the frame count and time of each sample are kept, enough for the tests to check that
  // unwinding produced frames and where samples fell.
  void AddSample(std::vector<SampledFrame> frames, TimeTicks time) override {
    AutoLock hold(log_->lock);
    log_->frame_counts.push_back(frames.size());
    log_->times.push_back(time);
  }
  // The second duration is ignored. The lock is released before signaling, so a waiter that wakes
  // and takes the lock at once is not held up by the sink. finished_at is the upper reference
  // point for SingleSampleProfileFinishesAfterIt.
  void FinishProfile(TimeDelta duration, TimeDelta) override {
    {
      AutoLock hold(log_->lock);
      log_->duration = duration;
      log_->finished_at = TimeTicksNow();
    }
    log_->finished.Signal();
  }

 private:
  ProfilerModuleCache cache_;
  ProfileLog* log_;
};

// Each profiler gets a fresh list holding only the native Windows unwinder, built when the
// once-callback runs.
UnwindersFactory ProfilerNativeUnwinders() {
  return BindOnce([] {
    UnwinderList list;
    list.push_back(std::make_unique<NativeUnwinderWin>());
    return list;
  });
}

// Shared by every thread running ProfiledSpin; clearing it makes all of them return within about a
// millisecond.
std::atomic<bool> g_profiled_spin{true};
DWORD WINAPI ProfiledSpin(void*) {
  while (g_profiled_spin.load()) ::Sleep(1);
  return 0;
}

// The expected values show that a grid point less than half an interval away is skipped as well:
// at 60 ms the point at 100 is only 40 ms off, so 200 is chosen; 250 still gets 300, exactly 50 ms
// off, while 251 gets 400.
TEST(StackSamplingProfilerTest, NextSampleTimeSkipsMissedGridPoints) {
  const TimeDelta interval = Ms(100);
  const TimeTicks start = TimeTicks() + Ms(1000);
  struct Case {
    int64_t now_ms;  // After `start`.
    int64_t expected_ms;
  } cases[] = {{30, 100}, {60, 200}, {240, 300}, {250, 300}, {251, 400}};
  for (const Case& c : cases) {
    EXPECT_EQ(StackSamplingProfiler::NextSampleTime(start, start + Ms(c.now_ms),
                                                    interval),
              start + Ms(c.expected_ms))
        << c.now_ms;
  }
}

class StackSamplingProfilerThreadTest : public testing::Test {
 protected:
  void SetUp() override {
    CreateGlobalThreadPool("ProfilerTest");
    // Created and started for each test and joined and cleared in TearDown, so no test carries
    // pool state into the next.
    GetGlobalThreadPool()->Start(ThreadPoolInitParams(2), nullptr);
    g_profiled_spin = true;
    // Its id is the default target of MakeProfiler.
    target_ = ::CreateThread(nullptr, 0, ProfiledSpin, nullptr, 0, &target_id_);
    ASSERT_TRUE(target_);
  }
  void TearDown() override {
    // The flag must be cleared before the wait, or the INFINITE wait on the still-spinning thread
    // never returns.
    g_profiled_spin = false;
    ::WaitForSingleObject(target_, INFINITE);
    ::CloseHandle(target_);
    GetGlobalThreadPool()->JoinForTesting();
    SetGlobalThreadPool(nullptr);
  }

  // A thread argument of 0 means the fixture's target thread, so id 0 itself cannot be requested.
  std::unique_ptr<StackSamplingProfiler> MakeProfiler(
      ProfileLog* log, const SamplingSettings& settings, DWORD thread = 0) {
    return std::make_unique<StackSamplingProfiler>(
        thread ? thread : target_id_, settings,
        std::make_unique<LoggingSink>(log), ProfilerNativeUnwinders());
  }

  HANDLE target_ = nullptr;
  DWORD target_id_ = 0;
};

TEST_F(StackSamplingProfilerThreadTest, ProfileTakesItsSamplesOnTheGrid) {
  ProfileLog log;
  SamplingSettings settings;
  settings.samples_per_profile = 5;
  settings.sampling_interval = Ms(20);
  auto profiler = MakeProfiler(&log, settings);
  const TimeTicks before_start = TimeTicksNow();
  profiler->Start();
  // The long timeout tolerates a loaded machine. The profiler is destroyed before the log is read,
  // and the lock is held for all the reads.
  ASSERT_TRUE(log.finished.TimedWait(Ms(30000)));
  profiler.reset();
  AutoLock hold(log.lock);
  ASSERT_EQ(log.frame_counts.size(), 5u);
  // Every sample must have unwound at least one frame of the spinning thread.
  for (size_t count : log.frame_counts) EXPECT_GE(count, 1u);
  // Sample i is taken no earlier than grid point i, never in a burst. The
  // grid starts when the first sample's task runs, and a sample's time is
  // read once its thread is suspended, which can take milliseconds under
  // load: measured from the first sample's time, a later sample on time
  // looks early, so the bound is taken from before the start.
  for (size_t i = 0; i < log.times.size(); ++i)
    EXPECT_GE(log.times[i] - before_start, Ms(20) * static_cast<int>(i)) << i;
  // The reported duration spans first to last sample plus one interval: with 5 samples on a 20 ms
  // grid, at least 80 + 20 = 100 ms.
  EXPECT_GE(log.duration, log.times.back() - log.times.front() + Ms(20));
}

TEST_F(StackSamplingProfilerThreadTest, SingleSampleProfileFinishesAfterIt) {
  ProfileLog log;
  SamplingSettings settings;
  settings.samples_per_profile = 1;
  settings.sampling_interval = Ms(50);
  auto profiler = MakeProfiler(&log, settings);
  // The first sample may come late on a loaded machine, so the duration (the
  // time since the start plus one interval) is bounded from the start, not
  // from that sample.
  const TimeTicks started = TimeTicksNow();
  profiler->Start();
  ASSERT_TRUE(log.finished.TimedWait(Ms(30000)));
  profiler.reset();
  AutoLock hold(log.lock);
  ASSERT_EQ(log.times.size(), 1u);
  EXPECT_GE(log.duration, Ms(50));
  // The duration is the time since the start plus one interval, and the start is no earlier than
  // started, so finished_at - started + 50 ms bounds it from above.
  EXPECT_LE(log.duration, log.finished_at - started + Ms(50));
}

TEST_F(StackSamplingProfilerThreadTest,
       DestroyBeforeFirstSampleFinishesProfile) {
  ProfileLog log;
  SamplingSettings settings;
  // A one-minute delay means no sample can be taken before the profiler is destroyed.
  settings.initial_delay = Ms(60000);
  settings.samples_per_profile = 3;
  auto profiler = MakeProfiler(&log, settings);
  profiler->Start();
  profiler.reset();  // Returns once the collection has ended.
  // Checked with no wait, since destruction has already ended the collection.
  EXPECT_TRUE(log.finished.IsSignaled());
  AutoLock hold(log.lock);
  EXPECT_TRUE(log.times.empty());
}

TEST_F(StackSamplingProfilerThreadTest, MetadataReachesProfilesOfItsThread) {
  DWORD other_id = 0;
  HANDLE other =
      ::CreateThread(nullptr, 0, ProfiledSpin, nullptr, 0, &other_id);
  ASSERT_TRUE(other);
  ProfileLog mine;
  ProfileLog theirs;
  SamplingSettings settings;
  // Both profilers sit in their initial delay, taking no samples, while the metadata is added.
  settings.initial_delay = Ms(60000);
  auto first = MakeProfiler(&mine, settings);
  auto second = MakeProfiler(&theirs, settings, other_id);
  first->Start();
  second->Start();
  // A record that names a thread reaches only profiles of that thread, while one with no thread
  // reaches every profile. So hash 7 arrives only in mine, and hash 8, with key 3, arrives in
  // both.
  StackSamplingProfiler::AddProfileMetadata(7, std::nullopt, 1, target_id_);
  StackSamplingProfiler::AddProfileMetadata(8, 3, 2, std::nullopt);
  first.reset();
  second.reset();
  // This also stops the fixture's target thread, so TearDown's wait on it returns at once.
  g_profiled_spin = false;
  ::WaitForSingleObject(other, INFINITE);
  ::CloseHandle(other);
  ASSERT_EQ(mine.metadata.size(), 2u);
  EXPECT_EQ(mine.metadata[0].name_hash, 7u);
  EXPECT_EQ(mine.metadata[1].name_hash, 8u);
  EXPECT_EQ(mine.metadata[1].key, 3);
  ASSERT_EQ(theirs.metadata.size(), 1u);
  EXPECT_EQ(theirs.metadata[0].name_hash, 8u);
}

TEST_F(StackSamplingProfilerThreadTest, IdleSamplingThreadStopsAndRestarts) {
  // A 100 ms idle delay lets the sampling thread stop within the test; the last line puts back a
  // one-minute delay.
  SetSamplingThreadIdleShutdownDelayForTesting(Ms(100));
  ProfileLog log;
  SamplingSettings settings;
  settings.samples_per_profile = 1;
  auto profiler = MakeProfiler(&log, settings);
  profiler->Start();
  profiler.reset();
  // The sampling thread outlives the finished profile until the idle delay has passed.
  EXPECT_TRUE(StackSamplingProfiler::IsSamplingThreadRunningForTesting());
  const int starts = SamplingThreadStartsForTesting();
  // Polls for at most 300 × 10 ms = 3 s.
  for (int i = 0;
       i < 300 && StackSamplingProfiler::IsSamplingThreadRunningForTesting();
       ++i) {
    ::Sleep(10);
  }
  EXPECT_FALSE(StackSamplingProfiler::IsSamplingThreadRunningForTesting());
  // Metadata sent now is dropped rather than queued.
  StackSamplingProfiler::AddProfileMetadata(9, std::nullopt, 1, std::nullopt);

  ProfileLog again;
  auto next = MakeProfiler(&again, settings);
  next->Start();
  ASSERT_TRUE(again.finished.TimedWait(Ms(30000)));
  next.reset();
  // The second profile must have started the sampling thread exactly once more.
  EXPECT_EQ(SamplingThreadStartsForTesting(), starts + 1);
  // Hash 9, sent while no sampling thread ran, must not appear in the later profile.
  EXPECT_TRUE(again.metadata.empty());
  SetSamplingThreadIdleShutdownDelayForTesting(Ms(60000));
}

}  // namespace
}  // namespace base
