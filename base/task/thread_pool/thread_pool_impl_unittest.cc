/*
 * Drives ThreadPoolImpl through its public calls and testing accessors to check trait routing to
 * thread groups, the task limits set by Start and by restricted mode, both kinds of fence, each
 * shutdown behavior, sequence and delay ordering, priority updates, flushing, destruction without
 * a join, concurrent start and join, and the global free functions. Each fixture test gets a new,
 * unstarted pool from SetUp and calls StartPool itself when it needs workers; TearDown always
 * joins and then destroys. Expected completions are awaited with kPoolTestTimeout so a hang fails
 * the test, while short waits only give evidence that something has not run yet.
 */
#include "base/task/thread_pool/thread_pool_impl.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/thread_pool.h"
#include "base/task/thread_pool/pool_sequenced_runner.h"
#include "base/task/thread_pool/thread_group_impl.h"
#include "base/test/run_threads.h"
#include "base/threading/platform_thread.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Upper bound for every wait that is expected to succeed; a timeout turns a hang into a failed
// assertion instead of a stuck test.
constexpr TimeDelta kPoolTestTimeout = TimeDelta::FromSeconds(30);
// Traits for a pool task that blocks on a WaitableEvent, as the continue-on-shutdown task in
// ShutdownWaitsForBlockShutdownWorkOnly does.
const TaskTraits kPoolWaitingTraits =
    TaskTraits().WithMayBlock().WithBaseSyncPrimitives();

// Binds only the pointer, so the event must outlive the task or its dropping.
OnceClosure SignalTask(WaitableEvent* event) {
  return BindOnce([](WaitableEvent* e) { e->Signal(); }, event);
}

// Stores true through the pointer; tests read the flag with load() from the test thread.
OnceClosure SetFlagTask(std::atomic<bool>* flag) {
  return BindOnce([](std::atomic<bool>* f) { *f = true; }, flag);
}

// Records the name of the thread that ran it, then signals.
OnceClosure RecordThreadNameTask(std::string* name, WaitableEvent* done) {
  // The name is written before the signal, so a caller that saw `done` signalled can read `name`.
  return BindOnce(
      [](std::string* name, WaitableEvent* done) {
        *name = GetCallingThreadName();
        done->Signal();
      },
      name, done);
}

// Sets `*destroyed` when destroyed.
struct DestructionProbe {
  explicit DestructionProbe(bool* destroyed) : destroyed(destroyed) {}
  // Moving nulls the source's pointer, so only the last owner sets the flag; temporaries left
  // behind when the probe is bound into a callback destroy without marking it.
  DestructionProbe(DestructionProbe&& other) noexcept
      : destroyed(std::exchange(other.destroyed, nullptr)) {}
  ~DestructionProbe() {
    if (destroyed) *destroyed = true;
  }
  bool* destroyed;
};

// Each test's pool is labelled "Test" and starts unstarted; only the group routing test runs
// without Start.
class ThreadPoolImplTest : public testing::Test {
 protected:
  void SetUp() override { pool_ = std::make_unique<ThreadPoolImpl>("Test"); }

  void TearDown() override {
    // Join first so the service thread and all workers have stopped before the pool's members are
    // destroyed.
    pool_->JoinForTesting();
    pool_.reset();
  }

  // Four foreground threads by default; the other groups' limits follow from this count.
  void StartPool(size_t foreground_threads = 4) {
    pool_->Start(ThreadPoolInitParams(foreground_threads), nullptr);
  }

  // A zero delay makes this an immediate post; the result is the pool's accept or refuse answer.
  bool Post(const TaskTraits& traits, OnceClosure task) {
    return pool_->PostDelayedTask(FROM_HERE, traits, std::move(task),
                                  TimeDelta());
  }

  std::unique_ptr<ThreadPoolImpl> pool_;
};

// Calls the ThreadGroup::Delegate routing directly; the groups already exist after construction,
// before Start.
TEST_F(ThreadPoolImplTest, RoutesByEffectiveTypeAndPolicy) {
  ThreadGroup* foreground = pool_->foreground_group_for_testing();
  ThreadGroup* background = pool_->background_group_for_testing();
  // Neither optional group exists with the features off.
  EXPECT_EQ(pool_->utility_group_for_testing(), nullptr);
  EXPECT_EQ(pool_->audio_group_for_testing(), nullptr);
  struct Case {
    uint32_t type;
    ThreadPolicy policy;
    ThreadGroup* expected;
  };
  // Only type 0 with kPreferBackground reaches Background; kMustUseForeground keeps type 0 on
  // Foreground, and with the optional groups off every higher type lands on Foreground too.
  const Case kCases[] = {
      {0, ThreadPolicy::kPreferBackground, background},
      {0, ThreadPolicy::kMustUseForeground, foreground},
      {1, ThreadPolicy::kPreferBackground, foreground},
      {2, ThreadPolicy::kPreferBackground, foreground},
      {3, ThreadPolicy::kPreferBackground, foreground},
      {4, ThreadPolicy::kPreferBackground, foreground},
  };
  for (const Case& c : kCases) {
    // Streaming c.type names the failing case in the message.
    EXPECT_EQ(pool_->GetThreadGroupForTraits(c.type, c.policy), c.expected)
        << c.type;
  }
}

// With three foreground threads, Foreground allows two best-effort tasks at once and Background
// two tasks.
TEST_F(ThreadPoolImplTest, StartSetsTheGroupLimits) {
  StartPool(3);
  EXPECT_TRUE(pool_->WasStarted());
  EXPECT_EQ(pool_->GetMaxConcurrentForegroundTasks(), 3u);
  EXPECT_EQ(pool_->foreground_group_for_testing()
                ->max_best_effort_tasks_for_testing(),
            2u);
  EXPECT_EQ(pool_->background_group_for_testing()->max_tasks_for_testing(), 2u);
  // Restricted mode lowers Foreground from 3 to 2 and Background from 2 to 1; EndRestrictedTasks
  // must restore exactly the values Start set.
  pool_->BeginRestrictedTasks();
  EXPECT_EQ(pool_->foreground_group_for_testing()->max_tasks_for_testing(), 2u);
  EXPECT_EQ(pool_->background_group_for_testing()->max_tasks_for_testing(), 1u);
  pool_->EndRestrictedTasks();
  EXPECT_EQ(pool_->foreground_group_for_testing()->max_tasks_for_testing(), 3u);
  EXPECT_EQ(pool_->background_group_for_testing()->max_tasks_for_testing(), 2u);
}

TEST_F(ThreadPoolImplTest, TasksRunOnTheWorkersOfTheirGroup) {
  StartPool();
  struct Case {
    TaskTraits traits;
    const char* expected_thread;
  };
  // Best-effort work runs on Background unless kMustUseForeground pins it; a requested audio type
  // is capped by the test thread's own type, so it too runs on Foreground.
  const Case kCases[] = {
      {TaskTraits().WithPriority(TaskPriority::kBestEffort),
       "ThreadPoolBackgroundWorker"},
      {TaskTraits()
           .WithPriority(TaskPriority::kBestEffort)
           .WithThreadPolicy(ThreadPolicy::kMustUseForeground),
       "ThreadPoolForegroundWorker"},
      {TaskTraits().WithPriority(TaskPriority::kUserVisible),
       "ThreadPoolForegroundWorker"},
      {TaskTraits(), "ThreadPoolForegroundWorker"},
      // A requested type above the posting thread's is capped by it.
      {TaskTraits().WithThreadType(ThreadType::kAudioProcessing),
       "ThreadPoolForegroundWorker"},
  };
  for (const Case& c : kCases) {
    // Fresh name and event each case, so one case's task cannot write into the next case's result.
    std::string name;
    WaitableEvent done;
    ASSERT_TRUE(Post(c.traits, RecordThreadNameTask(&name, &done)));
    ASSERT_TRUE(done.TimedWait(kPoolTestTimeout));
    EXPECT_EQ(name, c.expected_thread);
  }
}

// Fences nest as a count: two BeginFence calls need two EndFence calls before anything starts.
TEST_F(ThreadPoolImplTest, NothingRunsUntilTheLastFenceEnds) {
  StartPool();
  pool_->BeginFence();
  pool_->BeginFence();
  std::atomic<bool> ran{false};
  WaitableEvent done;
  ASSERT_TRUE(
      Post(TaskTraits(), BindOnce(
                             [](std::atomic<bool>* ran, WaitableEvent* done) {
                               *ran = true;
                               done->Signal();
                             },
                             &ran, &done)));
  // The count is still one here, so the tracker refuses even user-blocking priority and the task
  // stays queued.
  pool_->EndFence();
  EXPECT_FALSE(pool_->task_tracker_for_testing()->CanRunPriority(
      TaskPriority::kUserBlocking));
  // A 50 ms negative wait is evidence, not proof, that the task was held.
  EXPECT_FALSE(done.TimedWait(TimeDelta::FromMilliseconds(50)));
  EXPECT_FALSE(ran.load());
  pool_->EndFence();
  ASSERT_TRUE(done.TimedWait(kPoolTestTimeout));
}

TEST_F(ThreadPoolImplTest, BestEffortFenceHoldsOnlyBestEffortUntilShutdown) {
  StartPool();
  pool_->BeginBestEffortFence();
  std::atomic<bool> best_effort_ran{false};
  // Block-shutdown and best-effort: held by the best-effort fence, yet owed a run at shutdown.
  ASSERT_TRUE(
      Post(TaskTraits()
               .WithPriority(TaskPriority::kBestEffort)
               .WithShutdownBehavior(TaskShutdownBehavior::kBlockShutdown),
           SetFlagTask(&best_effort_ran)));
  // Higher priorities pass the best-effort fence; each must finish while the best-effort task
  // stays held.
  for (TaskPriority priority :
       {TaskPriority::kUserVisible, TaskPriority::kUserBlocking}) {
    WaitableEvent done;
    ASSERT_TRUE(Post(TaskTraits().WithPriority(priority), SignalTask(&done)));
    ASSERT_TRUE(done.TimedWait(kPoolTestTimeout));
  }
  EXPECT_FALSE(best_effort_ran.load());
  // Block-shutdown work must run once shutdown starts, fence or not.
  pool_->Shutdown();
  EXPECT_TRUE(best_effort_ran.load());
}

TEST_F(ThreadPoolImplTest, APostAfterShutdownIsRefusedAndItsArgumentsKept) {
  StartPool();
  pool_->Shutdown();
  bool destroyed = false;
  // The post returns false after shutdown, and the probe bound in the refused closure has not been
  // destroyed by the time Post returns.
  EXPECT_FALSE(Post(TaskTraits(), BindOnce([](DestructionProbe) {},
                                           DestructionProbe(&destroyed))));
  EXPECT_FALSE(destroyed);
}

TEST_F(ThreadPoolImplTest, ShutdownWaitsForBlockShutdownWorkOnly) {
  StartPool(1);
  // Shared with the abandoned task, which may still be running when this
  // test returns.
  struct ContinueState {
    WaitableEvent started;
    WaitableEvent release;
    std::atomic<bool> done{false};
  };
  // Shared ownership keeps the events alive if the abandoned task wakes after this test returns;
  // stack locals would dangle.
  auto state = std::make_shared<ContinueState>();
  ASSERT_TRUE(Post(kPoolWaitingTraits.WithShutdownBehavior(
                       TaskShutdownBehavior::kContinueOnShutdown),
                   BindOnce(
                       [](std::shared_ptr<ContinueState> state) {
                         state->started.Signal();
                         state->release.Wait();
                         state->done = true;
                       },
                       state)));
  // Waiting for the task to start makes Shutdown see it as running continue-on-shutdown work, not
  // queued work.
  ASSERT_TRUE(state->started.TimedWait(kPoolTestTimeout));

  // Queued while a fence holds everything back.
  pool_->BeginFence();
  std::atomic<bool> skip_ran{false};
  std::atomic<bool> block_ran{false};
  // Queued behind the fence with default traits; Shutdown drops it, as `skip_ran` staying false
  // shows.
  ASSERT_TRUE(Post(TaskTraits(), SetFlagTask(&skip_ran)));
  ASSERT_TRUE(Post(
      TaskTraits().WithShutdownBehavior(TaskShutdownBehavior::kBlockShutdown),
      SetFlagTask(&block_ran)));

  // Shutdown runs the block-shutdown task despite the fence, drops the queued default-traits task,
  // and does not wait for the continue-on-shutdown task.
  pool_->Shutdown();
  EXPECT_TRUE(block_ran.load());
  EXPECT_FALSE(skip_ran.load());
  // The continue-on-shutdown task is abandoned, not waited for.
  EXPECT_FALSE(state->done.load());
  // Releases the abandoned task, which touches only the shared state.
  state->release.Signal();
}

TEST_F(ThreadPoolImplTest, ShutdownWaitsForAStartedSkipOnShutdownTask) {
  StartPool();
  WaitableEvent started;
  std::atomic<bool> done{false};
  TaskTracker* tracker = pool_->task_tracker_for_testing();
  ASSERT_TRUE(Post(TaskTraits(),
                   BindOnce(
                       [](TaskTracker* tracker, WaitableEvent* started,
                          std::atomic<bool>* done) {
                         started->Signal();
                         // The task can finish only after shutdown begins, so `done` being true
                         // when Shutdown returns proves Shutdown waited for this started task.
                         while (!tracker->HasShutdownStarted()) {
                           SleepForDuration(TimeDelta::FromMilliseconds(1));
                         }
                         *done = true;
                       },
                       tracker, &started, &done)));
  ASSERT_TRUE(started.TimedWait(kPoolTestTimeout));
  pool_->Shutdown();
  EXPECT_TRUE(done.load());
}

TEST_F(ThreadPoolImplTest, SequencedAndDelayedTasksRunInOrder) {
  StartPool();
  RefPtr<SequencedTaskRunner> runner =
      pool_->CreateSequencedTaskRunner(TaskTraits());
  Lock lock;
  std::vector<int> order;
  WaitableEvent done;
  // Taken before posting, so the measured gap covers the whole 20 ms delay.
  const TimeTicks posted = TimeTicksNow();
  TimeTicks delayed_ran;
  // Posted first, but its delay lets all fifty immediate tasks go ahead of it.
  ASSERT_TRUE(
      runner->PostDelayedTask(FROM_HERE,
                              BindOnce(
                                  [](TimeTicks* ran, WaitableEvent* done) {
                                    *ran = TimeTicksNow();
                                    done->Signal();
                                  },
                                  &delayed_ran, &done),
                              TimeDelta::FromMilliseconds(20)));
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(runner->PostTask(
        FROM_HERE, BindOnce(
                       [](RefPtr<SequencedTaskRunner> runner, Lock* lock,
                          std::vector<int>* order, int i) {
                         // Each task must see itself on the runner's sequence, whichever worker
                         // runs it.
                         EXPECT_TRUE(runner->RunsTasksInCurrentSequence());
                         // Tasks of one sequence never overlap but may run on different workers;
                         // the lock orders their writes with the final read.
                         AutoLock auto_lock(*lock);
                         order->push_back(i);
                       },
                       runner, &lock, &order, i)));
  }
  // The test thread is not part of the sequence.
  EXPECT_FALSE(runner->RunsTasksInCurrentSequence());
  ASSERT_TRUE(done.TimedWait(kPoolTestTimeout));
  EXPECT_GE(delayed_ran - posted, TimeDelta::FromMilliseconds(20));
  // Makes sure all fifty immediate tasks finished before `order` is read.
  pool_->FlushForTesting();
  AutoLock auto_lock(lock);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST_F(ThreadPoolImplTest, RaisingAPriorityMovesTheSequenceToForeground) {
  StartPool();
  pool_->BeginBestEffortFence();
  RefPtr<SequencedTaskRunner> runner = pool_->CreateSequencedTaskRunner(
      TaskTraits().WithPriority(TaskPriority::kBestEffort));
  std::string name;
  WaitableEvent done;
  ASSERT_TRUE(runner->PostTask(FROM_HERE, RecordThreadNameTask(&name, &done)));
  // Held by the best-effort fence.
  EXPECT_FALSE(done.TimedWait(TimeDelta::FromMilliseconds(20)));
  // Relies on the sequenced runner from CreateSequencedTaskRunner being a PoolSequencedRunner.
  auto* sequenced = static_cast<PoolSequencedRunner*>(runner.get());
  // The same priority again changes nothing.
  sequenced->UpdatePriority(TaskPriority::kBestEffort);
  // Raising to user-blocking lets the held task pass the fence and reroutes its sequence to
  // Foreground, which the recorded thread name confirms.
  sequenced->UpdatePriority(TaskPriority::kUserBlocking);
  ASSERT_TRUE(done.TimedWait(kPoolTestTimeout));
  EXPECT_EQ(name, "ThreadPoolForegroundWorker");
  pool_->EndBestEffortFence();
}

TEST_F(ThreadPoolImplTest, FlushWaitsForHeldBestEffortWork) {
  StartPool();
  pool_->BeginBestEffortFence();
  std::atomic<bool> ran{false};
  ASSERT_TRUE(Post(TaskTraits().WithPriority(TaskPriority::kBestEffort),
                   SetFlagTask(&ran)));
  // Flushing must not return while held best-effort work is still pending, even with the fence up.
  pool_->FlushForTesting();
  EXPECT_TRUE(ran.load());
  pool_->EndBestEffortFence();
}

TEST(ThreadPoolLifetimeTest, AShutDownPoolIsDestroyedWithoutAJoin) {
  // The program's own way out: shut down, then destroy; idle workers and a
  // pending limit adjustment must not hold the destruction up.
  auto pool = std::make_unique<ThreadPoolImpl>("Lifetime");
  pool->Start(ThreadPoolInitParams(2), nullptr);
  WaitableEvent ran;
  ASSERT_TRUE(pool->PostDelayedTask(FROM_HERE, TaskTraits(), SignalTask(&ran),
                                    TimeDelta()));
  ASSERT_TRUE(ran.TimedWait(kPoolTestTimeout));
  pool->Shutdown();
  // Destroyed after Shutdown with no JoinForTesting call.
  pool.reset();
}

// Pools started and joined over and over in several threads at once, as
// test fixtures do: each join comes right after delayed and ready posts, so
// the delayed-task manager's cancel and the service thread's stop land just
// as that thread heads for its wait. Every join must end (one that waits
// 5 s logs the service thread's wake-up state; RunThreads ends a hung run).
TEST(ThreadPoolStressTest, JoinsRightAfterPostsAllEnd) {
  constexpr int kDrivers = 3;
  constexpr int kRounds = 40;
  std::atomic<int> ran{0};
  test::RunThreads(kDrivers, [&ran](int driver) {
    // A seed scaled by the driver index gives each driver its own delays and pauses.
    test::StressNumbers numbers(0x85ebca6bu * static_cast<uint32_t>(driver));
    for (int round = 0; round < kRounds; ++round) {
      ThreadPoolImpl pool("Stress");
      pool.Start(ThreadPoolInitParams(2), nullptr);
      // The delay is always nonzero, so this task goes through the delayed-task manager.
      pool.PostDelayedTask(FROM_HERE, TaskTraits(), BindOnce([] {}),
                           TimeDelta::FromMilliseconds(1 + numbers.Next(30)));
      pool.PostDelayedTask(
          FROM_HERE, TaskTraits(),
          BindOnce([](std::atomic<int>* ran) { ++*ran; }, &ran), TimeDelta());
      // A draw of 0 skips sleeping; otherwise it sleeps one less, so a draw of 1 calls Sleep(0)
      // and 3 sleeps 2 ms.
      if (const uint32_t pause = numbers.Next(4)) ::Sleep(pause - 1);
      pool.FlushForTesting();
      // Join follows the flush at once, the timing this test stresses.
      pool.JoinForTesting();
    }
  });
  // Each round's ready task ran exactly once: 3 drivers × 40 rounds = 120.
  EXPECT_EQ(ran.load(), kDrivers * kRounds);
}

TEST(GlobalThreadPoolTest, FreeFunctionsPostToTheInstalledPool) {
  // The installed pool is unstarted until Start below.
  CreateGlobalThreadPool("Global");
  ASSERT_NE(GetGlobalThreadPool(), nullptr);
  GetGlobalThreadPool()->Start(ThreadPoolInitParams(2), nullptr);
  WaitableEvent ran;
  ASSERT_TRUE(PostPoolTask(FROM_HERE, TaskTraits(), SignalTask(&ran)));
  ASSERT_TRUE(ran.TimedWait(kPoolTestTimeout));

  // A reply comes back to the posting sequence.
  RefPtr<SequencedTaskRunner> runner =
      CreatePoolSequencedTaskRunner(TaskTraits());
  WaitableEvent replied;
  std::atomic<bool> reply_on_sequence{false};
  ASSERT_TRUE(runner->PostTask(
      FROM_HERE,
      BindOnce(
          [](RefPtr<SequencedTaskRunner> runner, std::atomic<bool>* on_sequence,
             WaitableEvent* replied) {
            // The reply must run back on `runner`'s sequence and receive the 7 returned by the
            // pool task.
            PostPoolTaskAndReplyWithResult(
                FROM_HERE, TaskTraits(), BindOnce([] { return 7; }),
                BindOnce(
                    [](RefPtr<SequencedTaskRunner> runner,
                       std::atomic<bool>* on_sequence, WaitableEvent* replied,
                       int value) {
                      *on_sequence =
                          value == 7 && runner->RunsTasksInCurrentSequence();
                      replied->Signal();
                    },
                    runner, on_sequence, replied));
          },
          runner, &reply_on_sequence, &replied)));
  ASSERT_TRUE(replied.TimedWait(kPoolTestTimeout));
  EXPECT_TRUE(reply_on_sequence.load());

  GetGlobalThreadPool()->FlushForTesting();
  // Flush and join before uninstalling so no worker is still running when the pool is destroyed.
  GetGlobalThreadPool()->JoinForTesting();
  // The test's last runner reference goes before SetGlobalThreadPool destroys the pool.
  runner = nullptr;
  SetGlobalThreadPool(nullptr);
  EXPECT_EQ(GetGlobalThreadPool(), nullptr);
}

}  // namespace
}  // namespace base
