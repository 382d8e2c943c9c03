/*
 * Tests ThreadGroupImpl through a fixture that acts as the group's delegate, owns the task tracker
 * and the service thread, and posts each closure as a one-task parallel sequence. Tests build a
 * group with MakeGroup or StartGroup, post closures that signal or block on events, wait with a
 * bounded timeout, and then check worker counts, task limits, yield decisions or handoffs.
 * TearDown joins the group before stopping the service thread and destroying the group, so no
 * worker or service-thread task is left referring to a destroyed object.
 */
#include "base/task/thread_pool/thread_group_impl.h"

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/common/pool_task.h"
#include "base/task/thread_pool/pool_sequence.h"
#include "base/task/thread_pool/task_tracker.h"
#include "base/threading/platform_thread.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/threading/thread.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Bounds every wait on an event, so a group that never runs a task fails the test instead of
// hanging it.
constexpr TimeDelta kGroupTestTimeout = TimeDelta::FromSeconds(30);
// Traits for tasks that wait on a WaitableEvent inside the test; waiting needs the base sync
// primitives permission as well as may-block.
const TaskTraits kWaitingTraits =
    TaskTraits().WithMayBlock().WithBaseSyncPrimitives();

// The fixture is also the group's delegate and returns group_ for every traits and policy, so any
// rerouting a group asks for lands back in the same group.
class ThreadGroupImplTest : public testing::Test, public ThreadGroup::Delegate {
 protected:
  void SetUp() override { ASSERT_TRUE(service_thread_.Start()); }

  // Join first so every worker has left its loop; then stop the service thread so no pending
  // periodic adjustment still refers to the group when it is destroyed. group_ is null when a test
  // never made one.
  void TearDown() override {
    if (group_) group_->JoinForTesting();
    service_thread_.Stop();
    group_.reset();
  }

  // ThreadGroup::Delegate:
  ThreadGroup* GetThreadGroupForTraits(uint32_t, ThreadPolicy) override {
    return group_.get();
  }

  // The hint picks the group's thread type; a background hint selects the longer may-block
  // threshold and poll period checked in the second test.
  void MakeGroup(ThreadType hint = ThreadType::kDefault) {
    group_ = std::make_unique<ThreadGroupImpl>(
        "Test", "Test", hint, ThreadGroupType::kForeground,
        tracker_.GetTrackedRef(), delegate_factory_.GetTrackedRef());
  }

  // Creates a default group if the test has not made one. An empty may_block_threshold leaves the
  // group its default, which is 1000 ms for a foreground group; the observer is null and threads
  // start asynchronously.
  void StartGroup(size_t max_tasks,
                  TimeDelta reclaim_time = TimeDelta::FromSeconds(30),
                  std::optional<TimeDelta> may_block_threshold = {},
                  size_t max_best_effort = 2) {
    if (!group_) MakeGroup();
    group_->Start(max_tasks, max_best_effort, reclaim_time,
                  service_thread_.GetTaskRunner(), nullptr,
                  ThreadGroup::WorkerEnvironment::kNone, false,
                  may_block_threshold);
  }

  // Posts `closure` in a sequence of its own, as the pool does.
  RefPtr<PoolSequence> Post(const TaskTraits& traits, OnceClosure closure,
                            ThreadType posting_type = ThreadType::kDefault) {
    // Mirrors the pool's posting order: admit the post, admit it for running now, mark the fresh
    // sequence ready under its lock, register it, push the task, then hand sequence and
    // transaction to the group. Each EXPECT fails the test if the tracker refuses a step.
    auto sequence = MakeRefCounted<PoolSequence>(
        traits, nullptr, ExecutionMode::kParallel, posting_type);
    PoolTask task(FROM_HERE, std::move(closure), TimeTicksNow(), TimeDelta());
    EXPECT_TRUE(tracker_.AdmitPost(task, sequence->shutdown_behavior()));
    EXPECT_TRUE(tracker_.AdmitPostNow(task, sequence->effective_priority()));
    SourceTransaction transaction = sequence->LockSource();
    EXPECT_TRUE(transaction.MarkReady());
    RegisteredSource registered = tracker_.RegisterSource(sequence);
    sequence->PushTask(transaction, std::move(task));
    group_->PushTaskSourceAndWakeUpWorkers(
        {std::move(registered), std::move(transaction)});
    return sequence;
  }

  // A task that announces itself and blocks until `release`.
  static OnceClosure BlockingTask(BlockingKind kind, WaitableEvent* started,
                                  WaitableEvent* release) {
    // The blocking scope opens before `started` is signalled, so once the test sees the event the
    // limit has already been raised for a will-block section.
    return BindOnce(
        [](BlockingKind kind, WaitableEvent* started, WaitableEvent* release) {
          ScopedBlockingCall blocking(FROM_HERE, kind);
          started->Signal();
          release->Wait();
        },
        kind, started, release);
  }

  static OnceClosure SignalTask(WaitableEvent* event) {
    return BindOnce([](WaitableEvent* e) { e->Signal(); }, event);
  }

  TaskTracker tracker_;
  Thread service_thread_{"TestServiceThread"};
  TrackedRefFactory<ThreadGroup::Delegate> delegate_factory_{this};
  std::unique_ptr<ThreadGroupImpl> group_;
};

// Before any task is posted, only the single reserve worker exists.
TEST_F(ThreadGroupImplTest, StartMakesOneIdleWorkerInReserve) {
  StartGroup(4);
  group_->WaitForWorkersIdleForTesting(1);
  EXPECT_EQ(group_->NumberOfWorkersForTesting(), 1u);
  EXPECT_EQ(group_->GetMaxConcurrentNonBlockedTasks(), 4u);
  // Foreground defaults; a background group waits longer.
  EXPECT_EQ(group_->may_block_threshold_for_testing(),
            TimeDelta::FromMilliseconds(1000));
  // In both threshold tests the poll period is 1.2 times the threshold: 1000 ms gives 1200 ms and
  // 10 s gives 12 s.
  EXPECT_EQ(group_->blocked_workers_poll_period_for_testing(),
            TimeDelta::FromMilliseconds(1200));
}

TEST_F(ThreadGroupImplTest, BackgroundGroupUsesLongerBlockingTimes) {
  MakeGroup(ThreadType::kBackground);
  StartGroup(2);
  EXPECT_EQ(group_->may_block_threshold_for_testing(),
            TimeDelta::FromSeconds(10));
  EXPECT_EQ(group_->blocked_workers_poll_period_for_testing(),
            TimeDelta::FromSeconds(12));
}

// 200 quick tasks with a limit of 4: tracks how many run at once and on which thread, to show the
// limit and the worker count both hold.
TEST_F(ThreadGroupImplTest, RunsManySourcesOnNamedWorkersUpToTheLimit) {
  StartGroup(4);
  constexpr int kTasks = 200;
  std::atomic<int> runs{0};
  std::atomic<int> concurrent{0};
  std::atomic<int> max_concurrent{0};
  std::atomic<bool> wrong_name{false};
  WaitableEvent done;
  for (int i = 0; i < kTasks; ++i) {
    Post(TaskTraits(),
         BindOnce(
             [](std::atomic<int>* runs, std::atomic<int>* now,
                std::atomic<int>* max, std::atomic<bool>* wrong,
                WaitableEvent* done) {
               const int c = ++*now;
               int seen = max->load();
               // Raises the recorded maximum only while `c` exceeds it; a failed exchange reloads
               // `seen`, so a racing larger value is never overwritten.
               while (c > seen && !max->compare_exchange_weak(seen, c)) {
               }
               // Checks every task ran on one of the group's own workers, whose name carries the
               // "Test" label given in MakeGroup.
               if (GetCallingThreadName() != "ThreadPoolTestWorker") {
                 *wrong = true;
               }
               --*now;
               if (++*runs == kTasks) done->Signal();
             },
             &runs, &concurrent, &max_concurrent, &wrong_name, &done));
  }
  ASSERT_TRUE(done.TimedWait(kGroupTestTimeout));
  EXPECT_FALSE(wrong_name.load());
  EXPECT_LE(max_concurrent.load(), 4);
  // The reserve idle worker counts toward this bound too.
  EXPECT_LE(group_->NumberOfWorkersForTesting(), 4u);
}

// Limit 2; each of the two will-block tasks raises it by one at once, so 2 + 2 = 4 while both
// block.
TEST_F(ThreadGroupImplTest, WillBlockRaisesTheLimitAtOnceAndLowersItAfter) {
  StartGroup(2);
  WaitableEvent started[2];
  WaitableEvent release;
  for (WaitableEvent& event : started) {
    Post(kWaitingTraits,
         BlockingTask(BlockingKind::kWillBlock, &event, &release));
  }
  for (WaitableEvent& event : started)
    ASSERT_TRUE(event.TimedWait(kGroupTestTimeout));
  EXPECT_EQ(group_->max_tasks_for_testing(), 4u);
  // Both slots are blocked, yet a third task runs.
  WaitableEvent third;
  Post(TaskTraits(), SignalTask(&third));
  ASSERT_TRUE(third.TimedWait(kGroupTestTimeout));
  release.Signal();
  // Flushing waits for both blocked tasks to finish, ending their sections and returning the limit
  // to the baseline of 2.
  tracker_.FlushForTesting();
  EXPECT_EQ(group_->max_tasks_for_testing(), 2u);
}

// Limit 1 with a 1 ms may-block threshold: the limit stays 1 until a periodic check on the service
// thread sees the section has outlasted the threshold.
TEST_F(ThreadGroupImplTest, MayBlockRaisesTheLimitOnlyAfterTheThreshold) {
  StartGroup(1, TimeDelta::FromSeconds(30), TimeDelta::FromMilliseconds(1));
  // The adjustment runs on the service thread: held there, it cannot raise
  // the limit before the first check however late the main thread runs.
  WaitableEvent service_gate;
  // Opens the gate on every exit, including a failed ASSERT; a still-closed gate would make the
  // service thread's Stop in TearDown wait forever.
  struct OpenAtExit {
    WaitableEvent* gate;
    ~OpenAtExit() { gate->Signal(); }
  } open_at_exit{&service_gate};
  service_thread_.GetTaskRunner()->PostTask(
      FROM_HERE,
      BindOnce([](WaitableEvent* gate) { gate->Wait(); }, &service_gate));
  WaitableEvent started;
  std::atomic<bool> release{false};
  // Blocks in a may-block section only: no wait inside upgrades it.
  Post(TaskTraits().WithMayBlock(),
       BindOnce(
           [](WaitableEvent* started, std::atomic<bool>* release) {
             ScopedBlockingCall blocking(FROM_HERE, BlockingKind::kMayBlock);
             started->Signal();
             // Polls the flag in 1 ms sleeps rather than waiting on an event, and the traits carry
             // no base sync primitives, so the section stays may-block.
             while (!release->load()) {
               SleepForDuration(TimeDelta::FromMilliseconds(1));
             }
           },
           &started, &release));
  ASSERT_TRUE(started.TimedWait(kGroupTestTimeout));
  // Still 1: the service thread is held at the gate, so no adjustment has run yet.
  EXPECT_EQ(group_->max_tasks_for_testing(), 1u);
  // The periodic adjustment on the service thread raises the limit for the
  // blocked worker once the section outlasted the threshold, and the
  // queued task gets a worker.
  service_gate.Signal();
  WaitableEvent second;
  Post(TaskTraits(), SignalTask(&second));
  // The second task can only run once the limit reaches 2, since the sole slot is held by the
  // blocked task.
  ASSERT_TRUE(second.TimedWait(kGroupTestTimeout));
  EXPECT_EQ(group_->max_tasks_for_testing(), 2u);
  release = true;
  tracker_.FlushForTesting();
  // After the loop ends and the flush completes, the may-block section is over and the limit drops
  // back to 1.
  EXPECT_EQ(group_->max_tasks_for_testing(), 1u);
}

// Initial limit 3 with one will-block task raising the effective limit by one above the baseline.
TEST_F(ThreadGroupImplTest, SetMaxTasksKeepsTheExtraGrantedForBlocking) {
  StartGroup(3);
  WaitableEvent started;
  WaitableEvent release;
  Post(kWaitingTraits,
       BlockingTask(BlockingKind::kWillBlock, &started, &release));
  ASSERT_TRUE(started.TimedWait(kGroupTestTimeout));
  group_->SetMaxTasks(2);
  EXPECT_EQ(group_->baseline_max_tasks_for_testing(), 2u);
  // Baseline 2 plus the one granted for blocking gives 3.
  EXPECT_EQ(group_->max_tasks_for_testing(), 3u);
  // Never above the initial limit.
  group_->SetMaxTasks(10);
  EXPECT_EQ(group_->baseline_max_tasks_for_testing(), 3u);
  group_->SetMaxTasks(2);
  group_->ResetMaxTasks();
  // ResetMaxTasks restores the initial baseline of 3; with the blocked task still holding its
  // extra slot the limit is 3 + 1 = 4.
  EXPECT_EQ(group_->baseline_max_tasks_for_testing(), 3u);
  EXPECT_EQ(group_->max_tasks_for_testing(), 4u);
  release.Signal();
  tracker_.FlushForTesting();
}

TEST_F(ThreadGroupImplTest, InitialLimitIsCappedAt256Workers) {
  // Asks for 300 tasks; the group caps its initial limit at 256.
  StartGroup(300);
  EXPECT_EQ(group_->GetMaxConcurrentNonBlockedTasks(), 256u);
}

// Reclaim time 50 ms, so the excess worker leaves soon after going idle.
TEST_F(ThreadGroupImplTest, ExcessWorkersAreReclaimedWhenIdle) {
  // One task slot: a will-block task makes the group create a worker beyond
  // its initial limit, which is reclaimed once idle.
  StartGroup(1, TimeDelta::FromMilliseconds(50));
  WaitableEvent started;
  WaitableEvent release;
  Post(kWaitingTraits,
       BlockingTask(BlockingKind::kWillBlock, &started, &release));
  ASSERT_TRUE(started.TimedWait(kGroupTestTimeout));
  WaitableEvent second;
  Post(TaskTraits(), SignalTask(&second));
  ASSERT_TRUE(second.TimedWait(kGroupTestTimeout));
  const size_t peak = group_->NumberOfWorkersForTesting();
  EXPECT_GE(peak, 2u);
  release.Signal();
  tracker_.FlushForTesting();
  // Waits for every worker but one to leave its loop; with a peak of 3 it waits for 2.
  group_->WaitForWorkersCleanedUpForTesting(peak - 1);
  // The first worker is not excess and stays.
  EXPECT_EQ(group_->NumberOfWorkersForTesting(), 1u);
}

TEST_F(ThreadGroupImplTest, BestEffortWorkIsHeldToItsOwnLimit) {
  // Four task slots but a best-effort limit of 1.
  StartGroup(4, TimeDelta::FromSeconds(30), {}, /*max_best_effort=*/1);
  WaitableEvent started;
  WaitableEvent release;
  Post(kWaitingTraits.WithPriority(TaskPriority::kBestEffort),
       BindOnce(
           [](WaitableEvent* started, WaitableEvent* release) {
             started->Signal();
             release->Wait();
           },
           &started, &release));
  // The only best-effort slot is now held by the blocked task.
  ASSERT_TRUE(started.TimedWait(kGroupTestTimeout));
  std::atomic<bool> second_ran{false};
  Post(TaskTraits().WithPriority(TaskPriority::kBestEffort),
       BindOnce([](std::atomic<bool>* ran) { *ran = true; }, &second_ran));
  // Foreground work still runs beside the held best-effort task.
  WaitableEvent foreground;
  Post(TaskTraits(), SignalTask(&foreground));
  ASSERT_TRUE(foreground.TimedWait(kGroupTestTimeout));
  // The second best-effort task is still queued although task slots are free.
  EXPECT_FALSE(second_ran.load());
  release.Signal();
  tracker_.FlushForTesting();
  // The flush could only finish after the held task released the best-effort slot and the second
  // one ran.
  EXPECT_TRUE(second_ran.load());
}

// Checks ShouldYield against one queued user-blocking source, using keys built from a running
// priority, a worker count and a ready time.
TEST_F(ThreadGroupImplTest, ShouldYieldOnlyToMoreImportantQueuedWork) {
  MakeGroup();
  // Not started: queued sources stay queued.
  StartGroup(0);
  struct Case {
    int32_t running_priority;
    uint8_t running_workers;
    bool expected;
  };
  // This is the queued source each case compares against; with a limit of 0 it never runs.
  Post(TaskTraits().WithPriority(TaskPriority::kUserBlocking), BindOnce([] {}));
  const Case kCases[] = {
      {2, 1, false},  // Same type, one worker more than the queued source.
      {3, 0, false},  // More important than the queued source.
      {1, 0, true},   // Less important than the queued source.
  };
  for (const Case& c : kCases) {
    // A successful yield consumes the key; each case sees a fresh one.
    group_->SetMaxTasks(0);
    EXPECT_EQ(group_->ShouldYield(
                  {c.running_priority, c.running_workers, TimeTicks()}),
              c.expected)
        << c.running_priority;
  }
  // Under a foreground-only policy, a key with priority 0 and no workers is expected to yield.
  tracker_.SetCanRunPolicy(CanRunPolicy::kForegroundOnly);
  EXPECT_TRUE(group_->ShouldYield({0, 0, TimeTicks()}));
  tracker_.SetCanRunPolicy(CanRunPolicy::kAll);
}

// Posts one source per thread type 0 to 4 into the group, then moves those at or below type 1 into
// a second group.
TEST_F(ThreadGroupImplTest, HandoffBelowMovesOnlyLowerTypes) {
  MakeGroup();
  auto other = std::make_unique<ThreadGroupImpl>(
      "Other", "Other", ThreadType::kDefault, ThreadGroupType::kUtility,
      tracker_.GetTrackedRef(), delegate_factory_.GetTrackedRef());
  RefPtr<PoolSequence> sources[5];
  for (int type = 0; type < 5; ++type) {
    sources[type] =
        Post(TaskTraits().WithThreadType(static_cast<ThreadType>(type)),
             BindOnce([] {}), ThreadType::kAudioProcessing);
  }
  group_->HandoffTaskSourcesAtOrBelow(1, other.get());
  for (int type = 0; type < 5; ++type) {
    ThreadGroup* holder = type <= 1 ? other.get() : group_.get();
    // Removing succeeds only from the group that holds the source: types 0 and 1 from `other`,
    // types 2 to 4 from group_.
    EXPECT_TRUE(holder->RemoveTaskSource(sources[type].get())) << type;
  }
  // The second group is never started but is joined before it is destroyed, as TearDown does for
  // group_.
  other->JoinForTesting();
}

}  // namespace
}  // namespace base
