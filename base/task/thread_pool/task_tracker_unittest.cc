/*
 * Tests TaskTracker's admission, shutdown, run and flush rules by driving PoolSequence sources by
 * hand rather than through a thread pool. The fixture's Post helper follows the pool's posting
 * path: admit the task, push it into the sequence under a transaction, and register the sequence
 * only when it has just become ready. RunAll then alternates BeginRun and RunNextTask until the
 * tracker hands back an empty registration. Several tests start shutdown partway through and then
 * run the remaining registrations to see which tasks still run and which are only destroyed.
 */
#include "base/task/thread_pool/task_tracker.h"

#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/manual_task_runner_for_testing.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/thread_pool/pool_sequence.h"
#include "base/task/thread_pool/thread_type_ceiling.h"
#include "base/threading/sequence_local_value_map.h"
#include "base/threading/sequence_token.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using Behavior = TaskShutdownBehavior;

// Counts its runs and its destruction.
struct Probe {
  // Set by the closure body on each run.
  int runs = 0;
  // Set by the bound ProbeRef's destructor, so it counts closures destroyed whether they ran or
  // were dropped.
  int destroyed = 0;
};

// Move-only handle bound into a closure. Nulling the moved-from copy means temporaries made while
// binding add nothing, so each closure counts exactly one destruction.
struct ProbeRef {
  explicit ProbeRef(Probe* probe) : probe(probe) {}
  ProbeRef(ProbeRef&& other) noexcept
      : probe(std::exchange(other.probe, nullptr)) {}
  ~ProbeRef() {
    if (probe) ++probe->destroyed;
  }
  Probe* probe;
};

// A task built from this shows runs 1 and destroyed 1 once it has run, and runs 0 and destroyed 1
// once it has been dropped unrun.
OnceClosure ProbeClosure(Probe* probe) {
  return BindOnce([](ProbeRef ref) { ++ref.probe->runs; }, ProbeRef(probe));
}

class TaskTrackerTest : public testing::Test {
 protected:
  // Posts `closure` into `sequence` the way the pool does; answers the
  // registration when the sequence had to be queued.
  RegisteredSource Post(PoolSequence* sequence, OnceClosure closure,
                        TimeDelta delay = TimeDelta(),
                        bool* accepted = nullptr) {
    // The delay is forwarded so AdmitPost can refuse delayed posts during shutdown.
    PoolTask task(FROM_HERE, std::move(closure), TimeTicksNow(), delay);
    // Both checks must pass; && skips AdmitPostNow once AdmitPost refuses.
    bool ok = tracker_.AdmitPost(task, sequence->shutdown_behavior()) &&
              tracker_.AdmitPostNow(task, sequence->effective_priority());
    if (accepted) *accepted = ok;
    // A refused task is dropped here, along with its closure.
    if (!ok) return RegisteredSource();
    SourceTransaction transaction = sequence->LockSource();
    const bool must_queue = transaction.MarkReady();
    sequence->PushTask(transaction, std::move(task));
    transaction.End();
    // A sequence that was already marked ready gets no second registration from this post.
    if (!must_queue) return RegisteredSource();
    // RegisterSource itself may answer an empty registration, for example for a non-blocking
    // source after shutdown.
    return tracker_.RegisterSource(RefPtr<PoolTaskSource>(sequence));
  }

  // Runs the source until it has no more work.
  void RunAll(RegisteredSource source) {
    // RunNextTask returns the source while it still has work and an empty one otherwise, which
    // ends the loop.
    while (source) {
      // Each RunNextTask is preceded by its own BeginRun.
      source.BeginRun();
      source = tracker_.RunNextTask(std::move(source));
    }
  }

  // Passing a runner makes the sequence sequenced; without one it runs in parallel mode.
  static RefPtr<PoolSequence> NewSequence(
      Behavior behavior, SequencedTaskRunner* runner = nullptr) {
    return MakeRefCounted<PoolSequence>(
        TaskTraits().WithShutdownBehavior(behavior), runner,
        runner ? ExecutionMode::kSequenced : ExecutionMode::kParallel);
  }

  TaskTracker tracker_;
};

TEST_F(TaskTrackerTest, AdmissionAfterShutdownStarted) {
  // Once shutdown has started, only an undelayed block-shutdown post is admitted; delayed
  // block-shutdown, skip and continue posts are all refused.
  tracker_.StartShutdown();
  struct Case {
    Behavior behavior;
    TimeDelta delay;
    bool accepted;
  };
  const Case kCases[] = {
      {Behavior::kBlockShutdown, TimeDelta(), true},
      {Behavior::kBlockShutdown, TimeDelta::FromMilliseconds(5), false},
      {Behavior::kSkipOnShutdown, TimeDelta(), false},
      {Behavior::kContinueOnShutdown, TimeDelta(), false},
  };
  for (const Case& c : kCases) {
    PoolTask task(FROM_HERE, BindOnce([] {}), TimeTicksNow(), c.delay);
    EXPECT_EQ(tracker_.AdmitPost(task, c.behavior), c.accepted);
  }
  // A fizzling thread (such as one running a continue-on-shutdown task)
  // cannot post block-shutdown work either.
  TaskTracker::BeginFizzlingBlockShutdownTasks();
  PoolTask task(FROM_HERE, BindOnce([] {}), TimeTicksNow(), TimeDelta());
  EXPECT_FALSE(tracker_.AdmitPost(task, Behavior::kBlockShutdown));
  TaskTracker::EndFizzlingBlockShutdownTasks();
  // After fizzling ends, the same undelayed block-shutdown task is admitted again while shutdown
  // is still in progress.
  EXPECT_TRUE(tracker_.AdmitPost(task, Behavior::kBlockShutdown));
}

TEST_F(TaskTrackerTest, BlockShutdownPostFromContinueOnShutdownTaskIsRefused) {
  RefPtr<PoolSequence> sequence = NewSequence(Behavior::kContinueOnShutdown);
  // Starts true so the expectation below proves that the closure wrote false.
  bool accepted_inside = true;
  RunAll(Post(sequence.get(), BindOnce(
                                  [](TaskTracker* tracker, bool* accepted) {
                                    // Shutdown starts from inside the running continue-on-shutdown
                                    // task, so the post below comes from a fizzling thread.
                                    tracker->StartShutdown();
                                    PoolTask task(FROM_HERE, BindOnce([] {}),
                                                  TimeTicksNow(), TimeDelta());
                                    *accepted = tracker->AdmitPost(
                                        task, Behavior::kBlockShutdown);
                                  },
                                  &tracker_, &accepted_inside)));
  EXPECT_FALSE(accepted_inside);
  tracker_.CompleteShutdown();
}

// Shutdown completes only after every registered block-shutdown source has run.
TEST_F(TaskTrackerTest, ShutdownWaitsForEveryBlockShutdownSource) {
  RefPtr<PoolSequence> first = NewSequence(Behavior::kBlockShutdown);
  RefPtr<PoolSequence> second = NewSequence(Behavior::kBlockShutdown);
  Probe probe;
  RegisteredSource a = Post(first.get(), ProbeClosure(&probe));
  RegisteredSource b = Post(second.get(), ProbeClosure(&probe));
  tracker_.StartShutdown();
  // Each finished blocking source lowers this state by two (5, then 3, then 1). The state only
  // reaches 1, and completion only holds, once both sources are done.
  EXPECT_EQ(tracker_.shutdown_state_for_testing(), 5);
  EXPECT_FALSE(tracker_.IsShutdownComplete());
  RunAll(std::move(a));
  EXPECT_EQ(tracker_.shutdown_state_for_testing(), 3);
  EXPECT_FALSE(tracker_.IsShutdownComplete());
  RunAll(std::move(b));
  EXPECT_EQ(tracker_.shutdown_state_for_testing(), 1);
  EXPECT_TRUE(tracker_.IsShutdownComplete());
  tracker_.CompleteShutdown();
  EXPECT_EQ(probe.runs, 2);
}

// For skip and continue behaviors, a sequence queued before shutdown runs none of its tasks once
// shutdown starts. Only the first task goes through AdmitPost; the second is pushed straight into
// the sequence.
TEST_F(TaskTrackerTest, QueuedSkipAndContinueTasksAreDroppedAfterShutdown) {
  for (Behavior behavior :
       {Behavior::kSkipOnShutdown, Behavior::kContinueOnShutdown}) {
    TaskTracker tracker;
    RefPtr<PoolSequence> sequence = NewSequence(behavior);
    Probe probe;
    PoolTask task(FROM_HERE, ProbeClosure(&probe), TimeTicksNow(), TimeDelta());
    ASSERT_TRUE(tracker.AdmitPost(task, behavior));
    {
      SourceTransaction transaction = sequence->LockSource();
      transaction.MarkReady();
      sequence->PushTask(transaction, std::move(task));
      sequence->PushTask(transaction, PoolTask(FROM_HERE, ProbeClosure(&probe),
                                               TimeTicksNow(), TimeDelta()));
    }
    RegisteredSource source =
        tracker.RegisterSource(RefPtr<PoolTaskSource>(sequence));
    ASSERT_TRUE(source);
    tracker.StartShutdown();
    // Shutdown is complete at once because the only registration does not block shutdown.
    EXPECT_TRUE(tracker.IsShutdownComplete());
    source.BeginRun();
    // One RunNextTask drops both queued tasks unrun and gives back no registration.
    EXPECT_FALSE(tracker.RunNextTask(std::move(source)));
    EXPECT_EQ(probe.runs, 0);
    EXPECT_EQ(probe.destroyed, 2);
    EXPECT_EQ(tracker.incomplete_source_count_for_testing(), 0);
    // Ends in the same state the blocking test reaches once nothing blocks.
    EXPECT_EQ(tracker.shutdown_state_for_testing(), 1);
    // Registration of a non-blocking source is refused from now on.
    EXPECT_FALSE(tracker.RegisterSource(NewSequence(behavior)));
  }
}

// A skip-on-shutdown task that has already started keeps shutdown from completing until it
// returns.
TEST_F(TaskTrackerTest, RunningSkipOnShutdownTaskHoldsShutdownUp) {
  RefPtr<PoolSequence> sequence = NewSequence(Behavior::kSkipOnShutdown);
  WaitableEvent started;
  WaitableEvent release;
  RegisteredSource source = Post(
      sequence.get(), BindOnce(
                          [](WaitableEvent* started, WaitableEvent* release) {
                            started->Signal();
                            release->Wait();
                          },
                          &started, &release));
  std::thread worker([&] { RunAll(std::move(source)); });
  // Waiting here ensures the task is running before StartShutdown.
  started.Wait();
  tracker_.StartShutdown();
  EXPECT_FALSE(tracker_.IsShutdownComplete());
  release.Signal();
  // Returns only after the released task has finished, as the next expectation checks.
  tracker_.CompleteShutdown();
  EXPECT_TRUE(tracker_.IsShutdownComplete());
  worker.join();
}

// The delayed block-shutdown task is admitted before shutdown starts. It is then taken after
// shutdown has begun and is destroyed without running.
TEST_F(TaskTrackerTest, RipeDelayedTaskTakenAfterShutdownIsNotRun) {
  RefPtr<PoolSequence> sequence = NewSequence(Behavior::kBlockShutdown);
  Probe probe;
  RegisteredSource source = Post(sequence.get(), ProbeClosure(&probe),
                                 TimeDelta::FromMilliseconds(1));
  ASSERT_TRUE(source);
  tracker_.StartShutdown();
  RunAll(std::move(source));
  EXPECT_EQ(probe.runs, 0);
  EXPECT_EQ(probe.destroyed, 1);
  tracker_.CompleteShutdown();
}

// kAll allows every priority, kForegroundOnly refuses only best effort, and kNone refuses all
// three.
TEST_F(TaskTrackerTest, CanRunPriorityFollowsThePolicy) {
  struct Case {
    CanRunPolicy policy;
    bool best_effort;
    bool user_visible;
    bool user_blocking;
  };
  const Case kCases[] = {
      {CanRunPolicy::kAll, true, true, true},
      {CanRunPolicy::kForegroundOnly, false, true, true},
      {CanRunPolicy::kNone, false, false, false},
  };
  for (const Case& c : kCases) {
    tracker_.SetCanRunPolicy(c.policy);
    EXPECT_EQ(tracker_.CanRunPriority(TaskPriority::kBestEffort),
              c.best_effort);
    EXPECT_EQ(tracker_.CanRunPriority(TaskPriority::kUserVisible),
              c.user_visible);
    EXPECT_EQ(tracker_.CanRunPriority(TaskPriority::kUserBlocking),
              c.user_blocking);
  }
}

TEST_F(TaskTrackerTest, FlushCallbacksRunWhenNothingIsRegistered) {
  int flushed = 0;
  // With nothing registered, the callback runs before FlushAsync returns.
  tracker_.FlushAsync(BindOnce([](int* flushed) { ++*flushed; }, &flushed));
  EXPECT_EQ(flushed, 1);

  RefPtr<PoolSequence> sequence = NewSequence(Behavior::kSkipOnShutdown);
  RegisteredSource source = Post(sequence.get(), BindOnce([] {}));
  tracker_.FlushAsync(BindOnce([](int* flushed) { ++*flushed; }, &flushed));
  // An outstanding registration holds the callback back until RunAll ends the registration.
  EXPECT_EQ(flushed, 1);
  RunAll(std::move(source));
  EXPECT_EQ(flushed, 2);
  tracker_.FlushForTesting();
}

TEST_F(TaskTrackerTest, TaskRunsInItsSequenceEnvironment) {
  RefPtr<ManualTaskRunner> runner = MakeRefCounted<ManualTaskRunner>();
  RefPtr<PoolSequence> sequence = MakeRefCounted<PoolSequence>(
      TaskTraits()
          .WithPriority(TaskPriority::kUserVisible)
          .WithShutdownBehavior(Behavior::kBlockShutdown),
      runner.get(), ExecutionMode::kSequenced);
  struct Seen {
    bool token_matches = false;
    SequencedTaskRunner* runner = nullptr;
    SequenceLocalValueMap* storage = nullptr;
    // The defaults differ from the expected values, so a field the task never writes fails its
    // check.
    TaskPriority priority = TaskPriority::kUserBlocking;
    ThreadType ceiling = ThreadType::kDefault;
  } seen;
  RunAll(Post(sequence.get(),
              BindOnce(
                  [](Seen* seen, SequenceToken token) {
                    seen->token_matches =
                        SequenceToken::GetForCurrentThread() == token;
                    seen->runner = GetCurrentSequencedTaskRunner().get();
                    seen->storage =
                        SequenceLocalValueMap::GetForCurrentThread();
                    seen->priority = GetTaskPriorityForCurrentThread();
                    seen->ceiling = GetCurrentThreadTypeCeiling();
                  },
                  &seen, sequence->token())));
  EXPECT_TRUE(seen.token_matches);
  EXPECT_EQ(seen.runner, runner.get());
  EXPECT_NE(seen.storage, nullptr);
  EXPECT_EQ(seen.priority, TaskPriority::kUserVisible);
  // A user-visible sequence runs under a kUtility ceiling.
  EXPECT_EQ(seen.ceiling, ThreadType::kUtility);
  // Everything is undone afterwards.
  EXPECT_FALSE(HasCurrentSequencedTaskRunner());
  EXPECT_EQ(SequenceLocalValueMap::GetForCurrentThread(), nullptr);
  // Outside a task, the priority read answers kUserBlocking.
  EXPECT_EQ(GetTaskPriorityForCurrentThread(), TaskPriority::kUserBlocking);
}

TEST_F(TaskTrackerTest, SequenceNumbersFollowPostingOrder) {
  PoolTask first(FROM_HERE, BindOnce([] {}), TimeTicksNow(), TimeDelta());
  PoolTask second(FROM_HERE, BindOnce([] {}), TimeTicksNow(), TimeDelta());
  ASSERT_TRUE(tracker_.AdmitPost(first, Behavior::kSkipOnShutdown));
  ASSERT_TRUE(tracker_.AdmitPost(second, Behavior::kSkipOnShutdown));
  // Each admitted post takes the next sequence number.
  EXPECT_EQ(second.sequence_num, first.sequence_num + 1);

  PoolTask job;
  // Starts at -1 so the first AdmitJob visibly stamps it.
  job.sequence_num = -1;
  const int32_t number = tracker_.AdmitJob(job);
  EXPECT_EQ(job.sequence_num, number);
  // Each further AdmitJob still draws a fresh number but leaves the job's stamped number
  // unchanged.
  EXPECT_EQ(tracker_.AdmitJob(job), number + 1);
  EXPECT_EQ(job.sequence_num, number);
}

}  // namespace
}  // namespace base
