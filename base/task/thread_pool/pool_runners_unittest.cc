/*
 * Tests PoolParallelRunner and PoolSequencedRunner against FakePool, a delegate that records each
 * post and keeps ready sources in a deque instead of handing them to workers. The tests run those
 * sources by hand or from plain threads. They check which sequence each task lands in and the
 * recorded delay and leeway. They also check execution order and concurrency, priority updates,
 * and that runners refuse posts once their pool is gone.
 */
#include <deque>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/thread_pool/pool_parallel_runner.h"
#include "base/task/thread_pool/pool_sequenced_runner.h"
#include "base/task/thread_pool/pooled_task_runner_delegate.h"
#include "base/task/thread_pool/task_tracker.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// The pool's immediate posting path over a task tracker; queued sources
// wait until the test runs them.
class FakePool : public PooledTaskRunnerDelegate {
 public:
  // Never asks a running source to yield, so RunOne() runs one task to completion.
  bool ShouldYield(const PoolTaskSource*) override { return false; }

  bool PostTaskWithSequence(PoolTask task,
                            RefPtr<PoolSequence> sequence) override {
    // A post refused for the sequence's shutdown behavior is not recorded.
    if (!tracker_.AdmitPost(task, sequence->shutdown_behavior())) {
      return false;
    }
    AutoLock lock(lock_);
    // Recorded before AdmitPostNow(), so a post turned away there still appears in posted(). The
    // delay is derived as the delayed run time minus the queue time.
    posted_.push_back(
        {task.delayed_run_time - task.queue_time, task.leeway, sequence});
    if (!tracker_.AdmitPostNow(task, sequence->effective_priority())) {
      return false;
    }
    SourceTransaction transaction = sequence->LockSource();
    // The task is pushed whatever MarkReady() reports; only when it reports true is the sequence
    // registered and queued.
    const bool must_queue = transaction.MarkReady();
    sequence->PushTask(transaction, std::move(task));
    transaction.End();
    if (must_queue) {
      // Registration can come back empty, in which case nothing is queued.
      RegisteredSource source =
          tracker_.RegisterSource(RefPtr<PoolTaskSource>(sequence));
      if (source) ready_.push_back(std::move(source));
    }
    return true;
  }
  // Job task sources are not handled by this fake; enqueueing one always fails.
  bool EnqueueJobTaskSource(RefPtr<PoolTaskSource>) override { return false; }
  void RemoveJobTaskSource(RefPtr<PoolTaskSource>) override {}
  void UpdatePriority(RefPtr<PoolTaskSource> source,
                      TaskPriority priority) override {
    SourceTransaction transaction = source->LockSource();
    transaction.UpdatePriority(priority);
  }

  // Takes the next ready source (empty when none).
  RegisteredSource TakeReady() {
    AutoLock lock(lock_);
    if (ready_.empty()) return RegisteredSource();
    RegisteredSource source = std::move(ready_.front());
    ready_.pop_front();
    return source;
  }

  // Runs one task of `source`; requeues it when it has more.
  void RunOne(RegisteredSource source) {
    // BeginRun() comes before RunNextTask(). A non-empty result means the sequence still has
    // tasks, so it goes to the back of the deque.
    source.BeginRun();
    RegisteredSource again = tracker_.RunNextTask(std::move(source));
    if (!again) return;
    AutoLock lock(lock_);
    ready_.push_back(std::move(again));
  }

  // Stops only when TakeReady() hands out an empty source, which happens once the deque is empty.
  void RunUntilIdle() {
    while (RegisteredSource source = TakeReady()) RunOne(std::move(source));
  }

  struct Posted {
    TimeDelta delay;
    TimeDelta leeway;
    RefPtr<PoolSequence> sequence;
  };
  std::vector<Posted> posted() {
    AutoLock lock(lock_);
    return posted_;
  }

 private:
  TaskTracker tracker_;
  Lock lock_;
  std::deque<RegisteredSource> ready_;
  std::vector<Posted> posted_;
};

TEST(PoolRunnersTest, ParallelTasksGetSequencesOfTheirOwn) {
  FakePool pool;
  RefPtr<PoolParallelRunner> runner =
      MakeRefCounted<PoolParallelRunner>(TaskTraits(), &pool);
  ASSERT_TRUE(runner->PostTask(FROM_HERE, BindOnce([] {})));
  ASSERT_TRUE(runner->PostDelayedTask(FROM_HERE, BindOnce([] {}),
                                      TimeDelta::FromMilliseconds(3)));
  std::vector<FakePool::Posted> posted = pool.posted();
  ASSERT_EQ(posted.size(), 2u);
  // Each post got a sequence of its own, in parallel mode and without a task runner. The delayed
  // post records its 3 ms delay and zero leeway.
  EXPECT_NE(posted[0].sequence, posted[1].sequence);
  EXPECT_EQ(posted[0].sequence->execution_mode(), ExecutionMode::kParallel);
  EXPECT_EQ(posted[0].sequence->task_runner(), nullptr);
  EXPECT_EQ(posted[1].delay, TimeDelta::FromMilliseconds(3));
  EXPECT_EQ(posted[1].leeway, TimeDelta());

  // Both may run at once: each task waits until the other has started.
  WaitableEvent started[2];
  std::vector<std::thread> workers;
  RefPtr<PoolParallelRunner> concurrent =
      MakeRefCounted<PoolParallelRunner>(TaskTraits(), &pool);
  // Runs the two tasks posted above, including the delayed one, since FakePool queues every task
  // at once. That leaves the deque holding only the two tasks posted next.
  pool.RunUntilIdle();
  for (int i = 0; i < 2; ++i) {
    concurrent->PostTask(FROM_HERE,
                         BindOnce(
                             [](WaitableEvent* mine, WaitableEvent* other) {
                               // Each task signals its own event and then waits for the other's,
                               // so both finish only if they run at the same time on separate
                               // sources; tasks sharing one sequence would block forever here.
                               mine->Signal();
                               other->Wait();
                             },
                             &started[i], &started[1 - i]));
  }
  for (int i = 0; i < 2; ++i) {
    // Each thread takes one ready source and runs its single task.
    workers.emplace_back([&pool] { pool.RunOne(pool.TakeReady()); });
  }
  for (std::thread& worker : workers) worker.join();
}

TEST(PoolRunnersTest, SequencedTasksShareOneSequenceInOrder) {
  FakePool pool;
  RefPtr<PoolSequencedRunner> runner =
      MakeRefCounted<PoolSequencedRunner>(TaskTraits(), &pool);
  std::vector<int> order;
  bool inside[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(runner->PostTask(
        FROM_HERE, BindOnce(
                       [](std::vector<int>* order, int i, bool* inside,
                          PoolSequencedRunner* runner) {
                         order->push_back(i);
                         *inside = runner->RunsTasksInCurrentSequence();
                       },
                       &order, i, &inside[i], runner.get())));
  }
  ASSERT_TRUE(runner->PostDelayedTask(FROM_HERE, BindOnce([] {}),
                                      TimeDelta::FromMilliseconds(3)));
  std::vector<FakePool::Posted> posted = pool.posted();
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[0].sequence.get(), runner->sequence_for_testing());
  EXPECT_EQ(posted[1].sequence.get(), runner->sequence_for_testing());
  // The sequenced runner's delayed post records a 16 ms leeway, while the parallel runner's
  // delayed post carried none.
  EXPECT_EQ(posted[2].leeway, TimeDelta::FromMilliseconds(16));
  EXPECT_EQ(posted[0].sequence->execution_mode(), ExecutionMode::kSequenced);
  EXPECT_EQ(posted[0].sequence->task_runner(), runner.get());

  // One registered source: one worker at a time, in posting order.
  pool.RunUntilIdle();
  // The single source is requeued after each task, so the two tasks run one after the other in
  // posting order. Inside each task RunsTasksInCurrentSequence() is true; on the test thread
  // afterwards it is false.
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  EXPECT_TRUE(inside[0]);
  EXPECT_TRUE(inside[1]);
  EXPECT_FALSE(runner->RunsTasksInCurrentSequence());
}

TEST(PoolRunnersTest, QueuedTasksKeepADroppedRunnerAlive) {
  FakePool pool;
  RefPtr<PoolSequencedRunner> runner =
      MakeRefCounted<PoolSequencedRunner>(TaskTraits(), &pool);
  bool ran = false;
  runner->PostTask(FROM_HERE, BindOnce([](bool* ran) { *ran = true; }, &ran));
  // The test drops its only reference before running, and the queued task must still run.
  runner.reset();
  pool.RunUntilIdle();
  EXPECT_TRUE(ran);
}

TEST(PoolRunnersTest, UpdatePriorityReachesTheSequence) {
  FakePool pool;
  RefPtr<PoolSequencedRunner> runner = MakeRefCounted<PoolSequencedRunner>(
      TaskTraits().WithPriority(TaskPriority::kBestEffort), &pool);
  // Best effort shows as effective priority 0 and user blocking as 2.
  EXPECT_EQ(runner->sequence_for_testing()->effective_priority(), 0u);
  runner->UpdatePriority(TaskPriority::kUserBlocking);
  EXPECT_EQ(runner->sequence_for_testing()->effective_priority(), 2u);
}

TEST(PoolRunnersTest, RunnersOfAStalePoolRefusePosts) {
  RefPtr<PoolParallelRunner> parallel;
  RefPtr<PoolSequencedRunner> sequenced;
  {
    FakePool pool;
    parallel = MakeRefCounted<PoolParallelRunner>(TaskTraits(), &pool);
    sequenced = MakeRefCounted<PoolSequencedRunner>(TaskTraits(), &pool);
  }
  // The pool has been destroyed by now, so both runners hold a delegate that is no longer current.
  bool destroyed = false;
  struct Flag {
    explicit Flag(bool* flag) : flag(flag) {}
    // Only the last owner of the Flag sets it, so `destroyed` turns true only when the bound
    // argument itself is destroyed.
    Flag(Flag&& other) noexcept : flag(std::exchange(other.flag, nullptr)) {}
    ~Flag() {
      if (flag) *flag = true;
    }
    bool* flag;
  };
  EXPECT_FALSE(
      parallel->PostTask(FROM_HERE, BindOnce([](Flag) {}, Flag(&destroyed))));
  // The refused post destroys its closure right away instead of keeping it.
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(sequenced->PostTask(FROM_HERE, BindOnce([] {})));
}

}  // namespace
}  // namespace base
