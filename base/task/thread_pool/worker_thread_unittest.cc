/*
 * Tests WorkerThread against a delegate that hands out test-queued sources one per GetWork,
 * requeues sources that still have work and records every wait. Sources are real sequences
 * registered with the fixture's TaskTracker, so running them goes through RunNextTask. The tests
 * cover purge-delay arithmetic on a private first-sleep value, running queued work and then
 * joining, ending a thread by Cleanup, counting unnecessary wake-ups, single waits under a short
 * sleep timeout, and the last-used time.
 */
#include "base/task/thread_pool/worker_thread.h"

#include <atomic>
#include <deque>
#include <utility>

#include "base/functional/bind.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/common/pool_task.h"
#include "base/task/thread_pool/pool_sequence.h"
#include "base/task/thread_pool/task_tracker.h"
#include "gtest/gtest.h"

namespace base {
namespace {

constexpr TimeDelta kTestTimeout = TimeDelta::FromSeconds(30);

// A tick value `us` microseconds after the tick origin.
TimeTicks Ticks(int64_t us) {
  return TimeTicks() + TimeDelta::FromMicroseconds(us);
}

// Hands out the sources queued by the test, one per GetWork.
class TestDelegate : public WorkerThread::Delegate {
 public:
  // Max by default, so a started worker sleeps until woken.
  explicit TestDelegate(TimeDelta sleep_timeout = TimeDelta::Max())
      : sleep_timeout_(sleep_timeout) {}

  WorkerThread::ThreadLabel GetThreadLabel() const override {
    return WorkerThread::ThreadLabel::kDedicated;
  }
  void OnMainEntry(WorkerThread*) override { entered_.Signal(); }
  RegisteredSource GetWork(WorkerThread*) override {
    AutoLock lock(lock_);
    if (sources_.empty()) return RegisteredSource();
    RegisteredSource source = std::move(sources_.front());
    sources_.pop_front();
    // BeginRun is called here because GetWork must return sources already begun.
    source.BeginRun();
    return source;
  }
  RegisteredSource SwapProcessedTask(RegisteredSource source,
                                     WorkerThread* worker) override {
    if (source) {
      AutoLock lock(lock_);
      // Sources that still have work go to the back, so queued sources take turns.
      sources_.push_back(std::move(source));
    }
    return GetWork(worker);
  }
  TimeDelta GetSleepTimeout() override { return sleep_timeout_; }
  void OnMainExit(WorkerThread*) override { exited_.Signal(); }
  void RecordUnnecessaryWakeup() override {
    ++unnecessary_wakeups_;
    unnecessary_wakeup_.Signal();
  }
  bool TimedWait(TimeDelta wait_time) override {
    {
      AutoLock lock(lock_);
      // Recorded under lock_ because the test reads waits_ from its own thread after joining.
      waits_.push_back(wait_time);
    }
    return WorkerThread::Delegate::TimedWait(wait_time);
  }

  void Queue(RegisteredSource source) {
    AutoLock lock(lock_);
    sources_.push_back(std::move(source));
  }

  WaitableEvent entered_;
  WaitableEvent exited_;
  // Auto-reset, so each TimedWait in a test consumes one recorded wake-up.
  WaitableEvent unnecessary_wakeup_{WaitableEvent::ResetPolicy::kAutomatic};
  std::atomic<int> unnecessary_wakeups_{0};
  Lock lock_;
  std::deque<RegisteredSource> sources_;
  std::deque<TimeDelta> waits_;

 private:
  const TimeDelta sleep_timeout_;
};

class WorkerThreadTest : public testing::Test {
 protected:
  RefPtr<WorkerThread> MakeWorker(TestDelegate** delegate_out,
                                  TimeDelta sleep_timeout = TimeDelta::Max()) {
    auto delegate = std::make_unique<TestDelegate>(sleep_timeout);
    *delegate_out = delegate.get();
    return MakeRefCounted<WorkerThread>(
        ThreadType::kDefault, std::move(delegate), tracker_.GetTrackedRef(), 0);
  }

  // A registered sequence holding `closure`.
  RegisteredSource MakeSource(OnceClosure closure) {
    auto sequence = MakeRefCounted<PoolSequence>(
        TaskTraits().WithShutdownBehavior(TaskShutdownBehavior::kBlockShutdown),
        nullptr, ExecutionMode::kParallel);
    PoolTask task(FROM_HERE, std::move(closure), TimeTicksNow(), TimeDelta());
    // Admit, mark ready, push, end the transaction, then register: the source handed out is ready
    // to run its one task.
    EXPECT_TRUE(tracker_.AdmitPost(task, sequence->shutdown_behavior()));
    SourceTransaction transaction = sequence->LockSource();
    EXPECT_TRUE(transaction.MarkReady());
    sequence->PushTask(transaction, std::move(task));
    transaction.End();
    return tracker_.RegisterSource(RefPtr<PoolTaskSource>(sequence));
  }

  TaskTracker tracker_;
};

TEST(WorkerThreadPurgeDelayTest, RoundsToWholeSecondsAfterTheFirstMinute) {
  struct Case {
    int64_t now_us;
    int64_t expected_us;
  };
  // Traced from a first sleep at 0.3 s: 10.3 s is in the first minute, target 70.3 s rounds to 71
  // s, giving 60.7 s; 60.3 s is not later than 0.3 s plus 60 s, so 120.3 s rounds to 121 s; 130.25
  // s gives target 131.25 s, rounded to 132 s, so 1.75 s; 131 s plus 1 s is already whole.
  const Case kCases[] = {
      // 60 s after the first sleep still counts as the first minute.
      {10300000, 60700000},
      {60300000, 60700000},
      {130250000, 1750000},
      // Already on a whole second: no rounding.
      {131000000, 1000000},
  };
  // A process of its own: no worker has slept yet.
  std::atomic<int64_t> first_sleep_us{0};
  auto purge_delay = [&](int64_t now_us) {
    return WorkerThread::Delegate::PurgeDelay(Ticks(now_us), first_sleep_us)
        .InMicroseconds();
  };
  // The first sleep of the process.
  EXPECT_EQ(purge_delay(300000), 60700000);
  // The first call stored its own now, 0.3 s, which every later case measures from.
  EXPECT_EQ(first_sleep_us.load(), 300000);
  for (const Case& c : kCases) {
    EXPECT_EQ(purge_delay(c.now_us), c.expected_us) << c.now_us;
  }
}

TEST_F(WorkerThreadTest, RunsEveryTaskOfItsSourcesThenJoinsWhileIdle) {
  TestDelegate* delegate = nullptr;
  RefPtr<WorkerThread> worker = MakeWorker(&delegate);
  std::atomic<int> runs{0};
  WaitableEvent done;
  // Queued before Start; the worker sleeps without limit, so WakeUp begins the run.
  delegate->Queue(
      MakeSource(BindOnce([](std::atomic<int>* r) { ++*r; }, &runs)));
  delegate->Queue(MakeSource(BindOnce(
      [](std::atomic<int>* r, WaitableEvent* d) {
        ++*r;
        // Only the second closure signals, and sources run in queue order, so both have run when
        // `done` fires.
        d->Signal();
      },
      &runs, &done)));
  ASSERT_TRUE(worker->Start(nullptr, nullptr));
  worker->WakeUp();
  ASSERT_TRUE(done.TimedWait(kTestTimeout));
  EXPECT_EQ(runs.load(), 2);
  // Idle again: joining wakes it, and its loop ends before the join returns.
  worker->JoinForTesting();
  EXPECT_TRUE(delegate->exited_.IsSignaled());
  // Both sources finished, so the tracker counts none incomplete.
  EXPECT_EQ(tracker_.incomplete_source_count_for_testing(), 0);
}

TEST_F(WorkerThreadTest, CleanupEndsTheThreadWithoutJoining) {
  TestDelegate* delegate = nullptr;
  RefPtr<WorkerThread> worker = MakeWorker(&delegate);
  ASSERT_TRUE(worker->Start(nullptr, nullptr));
  // Waiting for OnMainEntry puts the thread in its loop before Cleanup.
  ASSERT_TRUE(delegate->entered_.TimedWait(kTestTimeout));
  worker->Cleanup();
  ASSERT_TRUE(delegate->exited_.TimedWait(kTestTimeout));
  // A worker told to exit before it starts never makes a thread.
  TestDelegate* second = nullptr;
  RefPtr<WorkerThread> never = MakeWorker(&second);
  never->Cleanup();
  // Cleanup set the exit flag, so Start returns true without creating a thread.
  EXPECT_TRUE(never->Start(nullptr, nullptr));
  // No handle was made, so the join returns at once.
  never->JoinForTesting();
  EXPECT_FALSE(second->entered_.IsSignaled());
  // The thread has already ended after Cleanup; joining still takes and releases its handle.
  worker->JoinForTesting();
}

TEST_F(WorkerThreadTest, AWakeUpWithoutWorkIsRecordedAsUnnecessary) {
  TestDelegate* delegate = nullptr;
  RefPtr<WorkerThread> worker = MakeWorker(&delegate);
  ASSERT_TRUE(worker->Start(nullptr, nullptr));
  // With nothing queued GetWork answers empty, and the loop records one unnecessary wake-up.
  worker->WakeUp();
  ASSERT_TRUE(delegate->unnecessary_wakeup_.TimedWait(kTestTimeout));
  worker->JoinForTesting();
  // Joining is not an unnecessary wake-up.
  EXPECT_EQ(delegate->unnecessary_wakeups_.load(), 1);
}

TEST_F(WorkerThreadTest, ASleepShorterThanThePurgeDelayWaitsOnlyOnce) {
  TestDelegate* delegate = nullptr;
  const TimeDelta sleep = TimeDelta::FromMilliseconds(5);
  // The purge delay is never under 1 s, so min(5 ms, delay) is always the timeout and no second
  // wait follows.
  RefPtr<WorkerThread> worker = MakeWorker(&delegate, sleep);
  ASSERT_TRUE(worker->Start(nullptr, nullptr));
  // Each timed-out sleep is one wait of the sleep timeout, then an
  // unnecessary pass through the loop.
  ASSERT_TRUE(delegate->unnecessary_wakeup_.TimedWait(kTestTimeout));
  ASSERT_TRUE(delegate->unnecessary_wakeup_.TimedWait(kTestTimeout));
  worker->JoinForTesting();
  AutoLock lock(delegate->lock_);
  // At least two, since the loop may sleep again before the join lands.
  ASSERT_GE(delegate->waits_.size(), 2u);
  for (const TimeDelta& wait : delegate->waits_) EXPECT_EQ(wait, sleep);
}

TEST_F(WorkerThreadTest, LastUsedTimeFollowsTheUnusedPeriod) {
  TestDelegate* delegate = nullptr;
  // No thread is started; the unused-period calls only touch the locked time.
  RefPtr<WorkerThread> worker = MakeWorker(&delegate);
  // A new worker has a null last-used time.
  EXPECT_TRUE(worker->GetLastUsedTime().is_null());
  worker->BeginUnusedPeriod();
  EXPECT_FALSE(worker->GetLastUsedTime().is_null());
  worker->EndUnusedPeriod();
  EXPECT_TRUE(worker->GetLastUsedTime().is_null());
}

}  // namespace
}  // namespace base
