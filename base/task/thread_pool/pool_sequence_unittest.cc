/*
 * Tests the ring queue's growth, lazy shrinking and inline single record, and the sequence's
 * runner reference, ready times, clearing, environment, effective priority and closure check.
 * FakeRunner reports its destruction through a flag, so the tests can see when the sequence drops
 * its reference. Tracer does the same for bound task arguments and also counts runs. MakeTask
 * binds a Tracer into a PoolTask, and Push wraps one locked push.
 */
#include "base/task/thread_pool/pool_sequence.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "base/functional/bind.h"
#include "base/memory/ref_ptr.h"
#include "base/task/single_thread_task_runner.h"
#include "base/task/thread_pool/ring_queue.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// A runner that only records its destruction.
class FakeRunner : public SingleThreadTaskRunner {
 public:
  // Posts are refused, because the tests only need the runner's lifetime and its type.
  explicit FakeRunner(bool* destroyed) : destroyed_(destroyed) {}
  bool PostDelayedTask(const Location&, OnceClosure, TimeDelta) override {
    return false;
  }
  bool PostNonNestableDelayedTask(const Location&, OnceClosure,
                                  TimeDelta) override {
    return false;
  }
  bool RunsTasksInCurrentSequence() const override { return false; }

 private:
  ~FakeRunner() override { *destroyed_ = true; }
  bool* destroyed_;
};

// Sets a flag when destroyed; counts runs.
struct Tracer {
  Tracer(bool* destroyed, int* runs) : destroyed(destroyed), runs(runs) {}
  // Nulling the source's flag pointer means only the last moved-to Tracer sets the flag, so the
  // moves made by BindOnce do not report a destruction.
  Tracer(Tracer&& other) noexcept
      : destroyed(std::exchange(other.destroyed, nullptr)), runs(other.runs) {}
  ~Tracer() {
    if (destroyed) *destroyed = true;
  }
  bool* destroyed;
  int* runs;
};

// The flag is set whether the closure runs or is dropped: running moves the bound Tracer into the
// lambda's parameter, which is destroyed at the end of the call.
PoolTask MakeTask(bool* destroyed = nullptr, int* runs = nullptr) {
  return PoolTask(FROM_HERE,
                  BindOnce(
                      [](Tracer tracer) {
                        if (tracer.runs) ++*tracer.runs;
                      },
                      Tracer(destroyed, runs)),
                  TimeTicksNow(), TimeDelta());
}

void Push(PoolSequence* sequence, PoolTask task) {
  SourceTransaction transaction = sequence->LockSource();
  sequence->PushTask(transaction, std::move(task));
}

// After three pushes the capacity is 3; a fourth grows it to 4. When the queue shrinks, at least
// half must be free and the new capacity is max(3, size + size / 4); with 40 left that is 50.
TEST(RingQueueTest, GrowsByAQuarterAndShrinksLazily) {
  RingQueue<std::unique_ptr<int>> queue;
  for (int i = 0; i < 3; ++i) queue.push_back(std::make_unique<int>(i));
  EXPECT_EQ(queue.capacity(), 3u);
  queue.push_back(std::make_unique<int>(3));
  EXPECT_EQ(queue.capacity(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(*queue.pop_front(), i);
  EXPECT_EQ(queue.capacity(), 3u);

  // Wrap the content, then grow: order survives the move.
  queue.push_back(std::make_unique<int>(10));
  queue.push_back(std::make_unique<int>(11));
  EXPECT_EQ(*queue.pop_front(), 10);
  // With 11 still queued, 100 more pushes give 101 records, so the capacity must reach at least
  // 101.
  for (int i = 12; i < 112; ++i) queue.push_back(std::make_unique<int>(i));
  EXPECT_GE(queue.capacity(), 101u);
  size_t previous = queue.capacity();
  int expected = 11;
  while (!queue.empty()) {
    EXPECT_EQ(*queue.pop_front(), expected++);
    // Shrinks only once at least half is free, step by step.
    EXPECT_LE(queue.capacity(), previous);
    if (queue.capacity() < previous) {
      const size_t size = queue.size();
      EXPECT_GE(previous - size, size);
      EXPECT_EQ(queue.capacity(), std::max<size_t>(3, size + size / 4));
    }
    EXPECT_GE(queue.capacity(), 3u);
    previous = queue.capacity();
  }
  EXPECT_EQ(queue.capacity(), 3u);
}

// A lone record lives inline; the second moves it into a buffer without
// disturbing the order, and moves carry the inline record along.
TEST(RingQueueTest, LoneRecordNeedsNoBuffer) {
  RingQueue<std::unique_ptr<int>> queue;
  queue.push_back(std::make_unique<int>(1));
  // One record sits inline, so there is no buffer yet and the capacity reads 0.
  EXPECT_EQ(queue.capacity(), 0u);
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_EQ(*queue.front(), 1);

  RingQueue<std::unique_ptr<int>> moved(std::move(queue));
  // The moved-from queue is left empty; ClearLocked relies on this when it moves the sequence's
  // queue out.
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(*moved.front(), 1);
  moved.push_back(std::make_unique<int>(2));
  moved.push_back(std::make_unique<int>(3));
  EXPECT_EQ(moved.capacity(), 3u);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(*moved.pop_front(), i);
  EXPECT_TRUE(moved.empty());

  // Once a buffer exists it is used again, even for a lone record.
  moved.push_back(std::make_unique<int>(4));
  EXPECT_EQ(moved.capacity(), 3u);
  queue = std::move(moved);
  EXPECT_EQ(*queue.pop_front(), 4);
  // Clear drops the buffer, so the next lone record lives inline again.
  queue.Clear();
  queue.push_back(std::make_unique<int>(5));
  EXPECT_EQ(queue.capacity(), 0u);
  EXPECT_EQ(*queue.pop_front(), 5);
  EXPECT_TRUE(queue.empty());
}

TEST(PoolSequenceTest, RunsDryAndReleasesTheRunnerOnce) {
  bool runner_destroyed = false;
  RefPtr<FakeRunner> runner = MakeRefCounted<FakeRunner>(&runner_destroyed);
  RefPtr<PoolSequence> sequence = MakeRefCounted<PoolSequence>(
      TaskTraits(), runner.get(), ExecutionMode::kSequenced);
  {
    SourceTransaction transaction = sequence->LockSource();
    // The second MarkReady in the same cycle returns false, so only one poster queues the
    // sequence.
    EXPECT_TRUE(transaction.MarkReady());
    EXPECT_FALSE(transaction.MarkReady());
    sequence->PushTask(transaction, MakeTask());
    sequence->PushTask(transaction, MakeTask());
  }
  // Dropping the test's reference must not destroy the runner, because the first push took a
  // reference for the sequence.
  runner.reset();
  EXPECT_FALSE(runner_destroyed);

  EXPECT_EQ(sequence->BeginRun(), PoolTaskSource::RunStatus::kAllowedSaturated);
  sequence->TakeNextTask();
  // One task remains, so the run reports more work and the reference stays.
  EXPECT_TRUE(sequence->FinishRun());
  EXPECT_FALSE(runner_destroyed);
  sequence->BeginRun();
  sequence->TakeNextTask();
  // The queue is now empty, so FinishRun releases the last reference and clears the flag; the next
  // MarkReady returns true.
  EXPECT_FALSE(sequence->FinishRun());
  EXPECT_TRUE(runner_destroyed);
  EXPECT_TRUE(sequence->MarkReady());
}

TEST(PoolSequenceTest, ReadyTimesFollowTheFrontTask) {
  RefPtr<PoolSequence> sequence = MakeRefCounted<PoolSequence>(
      TaskTraits().WithPriority(TaskPriority::kUserVisible), nullptr,
      ExecutionMode::kParallel);
  PoolTask first = MakeTask();
  first.queue_time = TimeTicks::FromInternalValue(100);
  PoolTask second = MakeTask();
  second.queue_time = TimeTicks::FromInternalValue(200);
  Push(sequence.get(), std::move(first));
  Push(sequence.get(), std::move(second));
  // kUserVisible gives priority 1, and the delayed part is the front task's queue time, 100.
  EXPECT_EQ(sequence->SortKey(),
            (SchedulingKey{1, 0, TimeTicks::FromInternalValue(100)}));
  sequence->BeginRun();
  sequence->TakeNextTask();
  EXPECT_EQ(sequence->DelayedSortKey(), TimeTicks::FromInternalValue(200));
  // The earliest ready time was reset to zero, so any current time counts as ready.
  EXPECT_TRUE(sequence->ShouldRequeue(TimeTicksNow()));
}

TEST(PoolSequenceTest, ClearWhileRunningKeepsTheRunnerAndDropsTasksUnrun) {
  bool runner_destroyed = false;
  RefPtr<FakeRunner> runner = MakeRefCounted<FakeRunner>(&runner_destroyed);
  RefPtr<PoolSequence> sequence = MakeRefCounted<PoolSequence>(
      TaskTraits(), runner.get(), ExecutionMode::kSequenced);
  bool destroyed[2] = {false, false};
  int runs = 0;
  Push(sequence.get(), MakeTask(&destroyed[0], &runs));
  Push(sequence.get(), MakeTask(&destroyed[1], &runs));
  runner.reset();
  sequence->BeginRun();

  // A worker is attached, so Clear leaves the runner reference for FinishRun and only moves the
  // tasks into the returned task.
  std::optional<PoolTask> clear_task = sequence->Clear();
  ASSERT_TRUE(clear_task);
  EXPECT_FALSE(runner_destroyed);
  EXPECT_FALSE(destroyed[0]);
  // Running the clear task destroys both records without running either closure.
  std::move(clear_task->task).Run();
  EXPECT_TRUE(destroyed[0]);
  EXPECT_TRUE(destroyed[1]);
  EXPECT_EQ(runs, 0);

  EXPECT_FALSE(sequence->FinishRun());
  EXPECT_TRUE(runner_destroyed);
}

TEST(PoolSequenceTest, EnvironmentPutsTheRunnerInTheSlotOfItsMode) {
  bool runner_destroyed = false;
  RefPtr<FakeRunner> runner = MakeRefCounted<FakeRunner>(&runner_destroyed);
  RefPtr<PoolSequence> single = MakeRefCounted<PoolSequence>(
      TaskTraits(), runner.get(), ExecutionMode::kSingleThread);
  RefPtr<PoolSequence> sequenced = MakeRefCounted<PoolSequence>(
      TaskTraits(), runner.get(), ExecutionMode::kSequenced);

  PoolTaskSource::Environment environment = single->GetEnvironment();
  // The single-thread sequence fills only the single-thread slot; this works because FakeRunner
  // derives from SingleThreadTaskRunner.
  EXPECT_EQ(environment.single_thread_runner, runner.get());
  EXPECT_EQ(environment.sequenced_runner, nullptr);
  EXPECT_EQ(environment.token, single->token());
  EXPECT_NE(environment.sequence_local_storage, nullptr);

  environment = sequenced->GetEnvironment();
  EXPECT_EQ(environment.single_thread_runner, nullptr);
  EXPECT_EQ(environment.sequenced_runner, runner.get());
  // Each sequence creates its own token, so two sequences never compare equal.
  EXPECT_FALSE(sequenced->token() == single->token());
}

TEST(PoolSequenceTest, EffectivePriorityIsCappedByThePostingThread) {
  const TaskTraits traits = TaskTraits()
                                .WithPriority(TaskPriority::kBestEffort)
                                .WithThreadType(ThreadType::kAudioProcessing);
  RefPtr<PoolSequence> capped = MakeRefCounted<PoolSequence>(
      traits, nullptr, ExecutionMode::kParallel, ThreadType::kUtility);
  // The test expects best-effort traits with the kAudioProcessing thread type, posted from a
  // kUtility thread, to give 1; without the thread type it gives 0.
  EXPECT_EQ(capped->effective_priority(), 1u);
  RefPtr<PoolSequence> plain = MakeRefCounted<PoolSequence>(
      TaskTraits().WithPriority(TaskPriority::kBestEffort), nullptr,
      ExecutionMode::kParallel, ThreadType::kUtility);
  EXPECT_EQ(plain->effective_priority(), 0u);

  SourceTransaction transaction = plain->LockSource();
  // UpdatePriority stores the priority number as the effective priority directly, so kUserBlocking
  // reads back as 2.
  transaction.UpdatePriority(TaskPriority::kUserBlocking);
  EXPECT_EQ(plain->effective_priority(), 2u);
  EXPECT_TRUE(transaction.traits().priority_set_explicitly());
}

TEST(PoolSequenceDeathTest, PushingATaskWithoutClosureStops) {
  RefPtr<PoolSequence> sequence = MakeRefCounted<PoolSequence>(
      TaskTraits(), nullptr, ExecutionMode::kParallel);
  // A default PoolTask carries no closure, so the CHECK in PushTask must stop the process.
  EXPECT_DEATH(Push(sequence.get(), PoolTask()), "");
}

}  // namespace
}  // namespace base
