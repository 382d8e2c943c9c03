/*
 * Tests that Lock excludes other threads and that LockSampleRing keeps the newest 256 samples
 * oldest first. It also tests the sampling path end to end through test seams, which set the timed
 * share to 1.0 and route each flushed sample into a vector. The sampling fixture makes the main
 * thread the sampling thread, so the sampling tests must run their contended acquisitions and
 * flushes there.
 */
#include "base/synchronization/lock.h"

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/synchronization/lock_sampling.h"
#include "base/test/seams/lock_sampling.h"
#include "base/time/time.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(LockTest, ExclusiveAcrossThreads) {
  Lock lock;
  lock.Acquire();
  bool acquired_elsewhere = true;
  // Try rather than Acquire, so the helper thread reports failure instead of blocking while the
  // main thread holds the lock.
  std::thread([&] { acquired_elsewhere = lock.Try(); }).join();
  EXPECT_FALSE(acquired_elsewhere);
  lock.Release();

  EXPECT_TRUE(lock.Try());
  {
    // The helper thread is joined inside this scope, so its AutoLock has already released the lock
    // when AutoUnlock takes it back.
    AutoUnlock unlock(lock);
    std::thread([&] {
      AutoLock hold(lock);
      acquired_elsewhere = true;
    }).join();
  }
  // Releases the hold taken by Try and restored by AutoUnlock.
  lock.Release();
  EXPECT_TRUE(acquired_elsewhere);
}

TEST(LockTest, ManyThreadsCountUnderOneLock) {
  constexpr int kThreads = 16;
  constexpr int kIncrements = 20000;
  Lock lock;
  int64_t counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < kIncrements; ++j) {
        AutoLock hold(lock);
        ++counter;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // 16 × 20,000 = 320,000; an increment made outside the lock could be lost and lower the count.
  EXPECT_EQ(counter, int64_t{kThreads} * kIncrements);
}

TEST(LockSampleRingTest, KeepsTheNewest256OldestFirst) {
  internal::LockSampleRing ring = {};
  // The 257th Add lands in slot 0 over sample 1. Drain then starts at 257 % 256 = 1 and wraps,
  // giving 2 through 257.
  for (uint64_t i = 1; i <= 257; ++i) {
    ring.Add(i);
  }
  std::vector<uint64_t> reported;
  ring.Drain([&](uint64_t sample) { reported.push_back(sample); });
  ASSERT_EQ(reported.size(), 256u);
  EXPECT_EQ(reported.front(), 2u);
  EXPECT_EQ(reported.back(), 257u);
  EXPECT_EQ(ring.count, 0u);

  ring.Add(7);
  ring.Add(8);
  reported.clear();
  ring.Drain([&](uint64_t sample) { reported.push_back(sample); });
  // The count was reset, so the next drain starts at slot 0 and reports only the two new samples.
  EXPECT_EQ(reported, (std::vector<uint64_t>{7, 8}));
}

struct Reported {
  internal::LockKind kind;
  std::string histogram;
  uint64_t microseconds;
};
// Points at the running fixture's vector, because RecordReport is a plain function pointer and
// cannot capture.
std::vector<Reported>* g_reported = nullptr;

void RecordReport(internal::LockKind kind, const std::string& histogram,
                  uint64_t microseconds) {
  g_reported->push_back({kind, histogram, microseconds});
}

// The test's main thread becomes the process's sampling thread (once
// registered it stays so). Every contended acquisition is timed while the
// test runs.
class LockSamplingTest : public testing::Test {
 protected:
  void SetUp() override {
    RegisterLockSamplingThread();
    // Registering the same thread again is fine.
    RegisterLockSamplingThread();
    internal::SetLockSamplingProbabilityForTesting(1.0);
    // Runs before the reporter is installed, so leftovers never reach reported_.
    FlushLockSamples();  // Drops what earlier tests left.
    g_reported = &reported_;
    internal::SetLockSampleReporterForTesting(&RecordReport);
  }
  void TearDown() override {
    internal::SetLockSampleReporterForTesting(nullptr);
    internal::SetLockSamplingProbabilityForTesting(
        internal::kLockSamplingProbability);
    g_reported = nullptr;
  }

  std::vector<Reported> reported_;
};

// The word of a slim reader/writer lock changes when a waiter queues on it,
// on Windows and under Wine alike.
uintptr_t LockWord(const Lock& lock) {
  // Reads the first pointer-sized word of the Lock, which is its only member, the SRWLOCK.
  return *reinterpret_cast<const volatile uintptr_t*>(&lock);
}

TEST_F(LockSamplingTest, ContendedAcquisitionOnTheSamplingThreadIsTimed) {
  Lock lock;
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    lock.Acquire();
    held = true;
    while (!release) {
      // Releases only once the main thread waits on the lock.
      std::this_thread::yield();
    }
    lock.Release();
  });
  while (!held) {
    std::this_thread::yield();
  }
  // Taken while the lock is held and nobody waits, so any later change means the main thread has
  // queued.
  const uintptr_t held_word = LockWord(lock);
  std::thread releaser([&] {
    const TimeTicks limit = PlatformTicksNow() + TimeDelta::FromSeconds(60);
    // The 60-second limit keeps a lock word that never changes from hanging the test. The holder
    // is then released anyway, and the acquisition may go uncontended, leaving nothing to report.
    while (LockWord(lock) == held_word && PlatformTicksNow() < limit) {
      std::this_thread::yield();
    }
    release = true;
  });
  lock.Acquire();  // Contended: the holder has it.
  lock.Release();
  releaser.join();
  holder.join();

  // Contention elsewhere is not sampled.
  std::thread([] { FlushLockSamples(); }).join();
  // FlushLockSamples does nothing off the sampling thread, so the pending sample is left in the
  // ring.
  EXPECT_TRUE(reported_.empty());

  FlushLockSamples();
  // Exactly one: the holder's acquisition was uncontended and on another thread.
  ASSERT_EQ(reported_.size(), 1u);
  EXPECT_EQ(reported_[0].kind, internal::LockKind::kBaseLock);
  // rfind at position 0 tests for the prefix; the rest is the sampling thread's name.
  EXPECT_EQ(reported_[0].histogram.rfind(
                "Scheduling.ContendedLockAcquisitionTime.BaseLock.", 0),
            0u);
  // Flushed: nothing is reported twice.
  FlushLockSamples();
  EXPECT_EQ(reported_.size(), 1u);
}

TEST_F(LockSamplingTest, FlushReportsPendingSamplesOldestFirst) {
  for (uint64_t i = 1; i <= 300; ++i) {
    internal::AddLockSample(internal::LockKind::kBaseLock, i);
  }
  internal::AddLockSample(internal::LockKind::kAllocatorLock, 5);
  FlushLockSamples();
  // 256 BaseLock samples, because the ring keeps only the newest, plus the single AllocatorLock
  // sample. Kind 0 drains first.
  ASSERT_EQ(reported_.size(), 257u);
  // Of 300 samples the newest 256 are 45 through 300 (300 − 256 + 1 = 45).
  EXPECT_EQ(reported_[0].microseconds, 45u);
  EXPECT_EQ(reported_[255].microseconds, 300u);
  EXPECT_EQ(reported_[256].kind, internal::LockKind::kAllocatorLock);
  EXPECT_EQ(reported_[256].histogram.rfind(
                "Scheduling.ContendedLockAcquisitionTime.AllocatorLock.", 0),
            0u);
}

}  // namespace
}  // namespace base
