/*
 * Tests SequenceManagerImpl on the test's own thread, with a ThreadControllerForTesting in place
 * of a real message loop and a manual clock shared by the manager and the controller. Each test
 * posts work through the default queue's runner, moves the clock with Advance, then drives
 * selection with the controller's RunUntilIdle or Run. RunUntilIdle's return value is the number
 * of tasks that ran, and tasks that record nothing are counted too. Several tests post from
 * std::thread workers to exercise the any-thread paths. The misuse tests rerun this binary as a
 * child process and check its exit code.
 */
#include "base/task/sequence_manager/sequence_manager_impl.h"

#include <windows.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "base/json/json_reader.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/sequence_manager/thread_controller_for_testing.h"
#include "base/test/child_process_test.h"
#include "gtest/gtest.h"

namespace base {

// Make returns a default-constructed access value, which PostCancelableDelayedTask,
// PostDelayedTaskAt and RunOrPostTask take as their first argument.
class DelayedTaskAccessForTesting {
 public:
  static SequencedTaskRunner::DelayedTaskAccess Make() { return {}; }
};

namespace sequence_manager::internal {
namespace {

// The value is atomic because posting threads read NowTicks while the test thread moves it. It
// starts one second after a default TimeTicks.
class TestTickClock : public TickClock {
 public:
  TimeTicks NowTicks() const override { return now_.load(); }
  // The load and the store are two separate steps, and only the test thread calls Advance here.
  void Advance(TimeDelta delta) { now_.store(now_.load() + delta); }

 private:
  std::atomic<TimeTicks> now_{TimeTicks() + TimeDelta::FromSeconds(1)};
};

TimeDelta Ms(int64_t ms) { return TimeDelta::FromMilliseconds(ms); }

// Returns nullopt both when the key is absent and when it holds a non-bool, so comparing the
// result with true or false fails in either case.
std::optional<bool> FindBool(const ValueDict& dict, std::string_view key) {
  const Value* value = dict.Find(key);
  if (!value || !value->is_bool()) return std::nullopt;
  return value->GetBool();
}

// Members are public: tasks posted by the tests reach back into them.
class SequenceManagerTest : public testing::Test {
 public:
  // The clock is given both to the settings and to the controller, so posting threads and the
  // manager see the same time. The raw controller pointer is kept before ownership moves into the
  // manager. The manager is bound, the queue is created and made the default, and only then is the
  // controller bound.
  SequenceManagerTest() {
    SequenceManagerSettings settings;
    settings.clock = &clock_;
    auto controller = std::make_unique<ThreadControllerForTesting>(&clock_);
    controller_ = controller.get();
    manager_ =
        SequenceManagerImpl::CreateUnbound(std::move(controller), settings);
    manager_->BindToCurrentThread();
    queue_ = manager_->CreateTaskQueue(DefaultTaskQueueSpec());
    manager_->SetDefaultTaskQueue(queue_.get());
    controller_->Bind();
    runner_ = queue_->task_runner();
  }

  // The closure holds a pointer to log_, so it must run or be destroyed before the fixture is.
  OnceClosure Log(std::string what) {
    return BindOnce([](std::vector<std::string>* log,
                       std::string what) { log->push_back(std::move(what)); },
                    &log_, std::move(what));
  }

  TestTickClock clock_;
  ThreadControllerForTesting* controller_;
  std::unique_ptr<SequenceManagerImpl> manager_;
  TaskQueueHandle queue_;
  RefPtr<SingleThreadTaskRunner> runner_;
  std::vector<std::string> log_;
};

// Three tasks run, but the middle one logs nothing, so log_ holds only "a" and "b". The middle
// task also checks that the runner reports its own sequence and that it is the thread's current
// default runner.
TEST_F(SequenceManagerTest, ImmediateTasksRunInOrderOnTheirSequence) {
  bool in_sequence = false;
  bool default_is_queue_runner = false;
  runner_->PostTask(FROM_HERE, Log("a"));
  runner_->PostTask(
      FROM_HERE, BindOnce(
                     [](SingleThreadTaskRunner* runner, bool* in_sequence,
                        bool* is_default) {
                       *in_sequence = runner->RunsTasksInCurrentSequence();
                       *is_default =
                           GetCurrentSingleThreadTaskRunner().get() == runner;
                     },
                     runner_.get(), &in_sequence, &default_is_queue_runner));
  runner_->PostTask(FROM_HERE, Log("b"));
  EXPECT_EQ(queue_->GetNumberOfPendingTasks(), 3u);
  EXPECT_EQ(controller_->RunUntilIdle(), 3);
  EXPECT_EQ(log_, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(in_sequence);
  EXPECT_TRUE(default_is_queue_runner);
  EXPECT_TRUE(manager_->IsIdle());
}

TEST_F(SequenceManagerTest, DelayedTasksWaitForTheirTime) {
  runner_->PostDelayedTask(FROM_HERE, Log("20"), Ms(20));
  runner_->PostDelayedTask(FROM_HERE, Log("10"), Ms(10));
  // Nothing is due at the start, so no task runs. The earliest wake-up follows the 10 ms task,
  // even though it was posted second.
  EXPECT_EQ(controller_->RunUntilIdle(), 0);
  std::optional<WakeUp> next = manager_->GetNextDelayedWakeUp();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->time, clock_.NowTicks() + Ms(10));

  // Each 10 ms step makes exactly one task due. After both have run, no delayed wake-up is left.
  clock_.Advance(Ms(10));
  EXPECT_EQ(controller_->RunUntilIdle(), 1);
  clock_.Advance(Ms(10));
  EXPECT_EQ(controller_->RunUntilIdle(), 1);
  EXPECT_EQ(log_, (std::vector<std::string>{"10", "20"}));
  EXPECT_FALSE(manager_->GetNextDelayedWakeUp());
}

TEST_F(SequenceManagerTest, DueDelayedTaskBeforeLaterImmediateTask) {
  // A delayed task that became due before an immediate task was posted
  // runs first; an immediate task posted earlier runs before it.
  runner_->PostTask(FROM_HERE, Log("first immediate"));
  runner_->PostDelayedTask(FROM_HERE, Log("delayed"), Ms(5));
  clock_.Advance(Ms(5));
  runner_->PostTask(FROM_HERE, BindOnce(
                                   [](SequenceManagerTest* test) {
                                     test->runner_->PostTask(FROM_HERE,
                                                             test->Log("late"));
                                   },
                                   this));
  // Four tasks run: the first immediate task, the delayed one, the posting task (which logs
  // nothing) and "late", which is posted while the posting task runs.
  EXPECT_EQ(controller_->RunUntilIdle(), 4);
  EXPECT_EQ(log_,
            (std::vector<std::string>{"first immediate", "delayed", "late"}));
}

TEST_F(SequenceManagerTest, DelayedTasksCannotStarveImmediateOnes) {
  runner_->PostTask(FROM_HERE, BindOnce(
                                   [](SequenceManagerTest* test) {
                                     // The due delayed tasks were moved
                                     // already: they are older than this one.
                                     test->runner_->PostTask(
                                         FROM_HERE, test->Log("immediate"));
                                   },
                                   this));
  // All four become due at the same instant, once the clock has moved 1 ms.
  for (const char* name : {"d1", "d2", "d3", "d4"}) {
    runner_->PostDelayedTask(FROM_HERE, Log(name), Ms(1));
  }
  clock_.Advance(Ms(1));
  // Six tasks run: the posting task, d1 to d4, and "immediate". The log shows that after three
  // delayed tasks in a row, the newer immediate task runs before d4.
  EXPECT_EQ(controller_->RunUntilIdle(), 6);
  EXPECT_EQ(log_,
            (std::vector<std::string>{"d1", "d2", "d3", "immediate", "d4"}));
}

TEST_F(SequenceManagerTest, CancelledDelayedTaskLeavesAtOnce) {
  DelayedTaskHandle handle = runner_->PostCancelableDelayedTask(
      DelayedTaskAccessForTesting::Make(), FROM_HERE, Log("cancelled"), Ms(10));
  runner_->PostDelayedTask(FROM_HERE, Log("kept"), Ms(20));
  EXPECT_TRUE(handle.IsValid());
  EXPECT_EQ(queue_->GetNumberOfPendingTasks(), 2u);
  // The second cancel does nothing. The pending count falls from 2 to 1 as soon as the task is
  // cancelled, not when its time comes.
  handle.CancelTask();
  handle.CancelTask();
  EXPECT_FALSE(handle.IsValid());
  EXPECT_EQ(queue_->GetNumberOfPendingTasks(), 1u);
  // Both delay times have passed, yet only "kept" runs.
  clock_.Advance(Ms(20));
  EXPECT_EQ(controller_->RunUntilIdle(), 1);
  EXPECT_EQ(log_, std::vector<std::string>{"kept"});
}

TEST_F(SequenceManagerTest, HandleOfARunningTaskIsInvalid) {
  DelayedTaskHandle handle;
  bool valid_inside = true;
  // The task reads the handle through a pointer, and the handle is assigned before the task can
  // run.
  handle = runner_->PostCancelableDelayedTask(
      DelayedTaskAccessForTesting::Make(), FROM_HERE,
      BindOnce([](DelayedTaskHandle* handle,
                  bool* valid) { *valid = handle->IsValid(); },
               &handle, &valid_inside),
      Ms(1));
  clock_.Advance(Ms(1));
  EXPECT_EQ(controller_->RunUntilIdle(), 1);
  // By the time the task runs, its handle already reports invalid.
  EXPECT_FALSE(valid_inside);
  handle.CancelTask();  // After the run: does nothing.
}

TEST_F(SequenceManagerTest, NonNestableTasksWaitForTheOutermostLoop) {
  runner_->PostTask(
      FROM_HERE,
      BindOnce(
          [](SequenceManagerTest* test) {
            // Inside the nested loop, non-nestable tasks are held back while the nestable task
            // still runs.
            test->controller_->EnterNestedLoop();
            test->runner_->PostNonNestableTask(FROM_HERE,
                                               test->Log("non-nestable 1"));
            test->runner_->PostNonNestableTask(FROM_HERE,
                                               test->Log("non-nestable 2"));
            test->runner_->PostTask(FROM_HERE, test->Log("nestable"));
            test->controller_->RunUntilIdle();
            EXPECT_EQ(test->log_, std::vector<std::string>{"nestable"});
            // The two non-nestable tasks wait in the deferred list while the loop is nested.
            EXPECT_EQ(
                test->manager_->deferred_non_nestable_task_count_for_testing(),
                2u);
            test->controller_->ExitNestedLoop();
          },
          this));
  // Back in the outer loop, the deferred tasks run after "nestable" and keep their posting order.
  controller_->RunUntilIdle();
  EXPECT_EQ(log_, (std::vector<std::string>{"nestable", "non-nestable 1",
                                            "non-nestable 2"}));
}

TEST_F(SequenceManagerTest, FenceHoldsBackLaterTasks) {
  runner_->PostTask(FROM_HERE, Log("before"));
  // A fence at kNow lets "before" through and holds back every task posted after it, until
  // RemoveFence.
  queue_->InsertFence(InsertFencePosition::kNow);
  runner_->PostTask(FROM_HERE, Log("after"));
  EXPECT_EQ(controller_->RunUntilIdle(), 1);
  EXPECT_TRUE(queue_->BlockedByFence());
  queue_->RemoveFence();
  EXPECT_EQ(controller_->RunUntilIdle(), 1);
  EXPECT_EQ(log_, (std::vector<std::string>{"before", "after"}));

  runner_->PostTask(FROM_HERE, Log("queued"));
  // A fence at kBeginningOfTime also holds back "queued", which was posted before the fence.
  queue_->InsertFence(InsertFencePosition::kBeginningOfTime);
  EXPECT_EQ(controller_->RunUntilIdle(), 0);
  queue_->RemoveFence();
  EXPECT_EQ(controller_->RunUntilIdle(), 1);
}

TEST_F(SequenceManagerTest, UnregisteredQueueDropsItsTasksUnrun) {
  TaskQueueHandle second = manager_->CreateTaskQueue(DefaultTaskQueueSpec());
  RefPtr<SingleThreadTaskRunner> runner = second->task_runner();
  runner->PostTask(FROM_HERE, Log("immediate"));
  runner->PostDelayedTask(FROM_HERE, Log("delayed"), Ms(5));
  bool destroyed = false;
  struct Probe {
    explicit Probe(bool* flag) : flag(flag) {}
    ~Probe() { *flag = true; }
    bool* flag;
  };
  // Probe records when the bound argument is destroyed, which shows whether the unrun task is
  // dropped.
  runner->PostTask(FROM_HERE, BindOnce([](std::unique_ptr<Probe>) {},
                                       std::make_unique<Probe>(&destroyed)));
  // Resetting the handle unregisters the queue. The Probe is destroyed at once, later posts return
  // false, and the delayed task never runs even after its time has passed.
  second.reset();
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(runner->PostTask(FROM_HERE, Log("refused")));
  clock_.Advance(Ms(5));
  controller_->RunUntilIdle();
  EXPECT_TRUE(log_.empty());
}

// One immediate and one delayed task: the dump lists each where it waits,
// the delayed one without an enqueue order until it is due.
TEST_F(SequenceManagerTest, DescribeAllPendingTasksListsEveryPendingTask) {
  // The key "any_thread_.immediate_incoming_queuesize" is checked exactly as the dump spells it.
  runner_->PostTask(FROM_HERE, Log("immediate"));
  runner_->PostDelayedTask(FROM_HERE, Log("delayed"), Ms(10));
  const std::optional<ValueDict> dump =
      ReadJsonDict(manager_->DescribeAllPendingTasks());
  ASSERT_TRUE(dump);
  const ValueList* active = dump->FindList("active_queues");
  ASSERT_TRUE(active);
  ASSERT_EQ(active->size(), 1u);
  const ValueDict& queue = (*active)[0].GetDict();
  EXPECT_EQ(*queue.FindString("name"), queue_->GetName());
  EXPECT_EQ(queue.FindString("task_queue_id")->rfind("0x", 0), 0u);
  EXPECT_EQ(queue.FindInt("any_thread_.immediate_incoming_queuesize"), 1);
  EXPECT_EQ(queue.FindInt("delayed_incoming_queue_size"), 1);
  EXPECT_EQ(queue.FindInt("immediate_work_queue_size"), 0);
  EXPECT_EQ(queue.FindInt("delayed_work_queue_size"), 0);
  // The delay to the next task is the 10 ms of the delayed task, because the clock has not moved.
  EXPECT_EQ(queue.FindDouble("delay_to_next_task_ms"), 10.0);
  EXPECT_FALSE(queue.Contains("current_fence"));
  EXPECT_FALSE(queue.Contains("delayed_fence_seconds_from_now"));
  EXPECT_TRUE(queue.FindList("immediate_work_queue")->empty());
  EXPECT_TRUE(queue.FindList("delayed_work_queue")->empty());

  const ValueDict& immediate =
      (*queue.FindList("immediate_incoming_queue"))[0].GetDict();
  EXPECT_TRUE(immediate.Contains("enqueue_order"));
  EXPECT_NE(immediate.FindString("posted_from")->find("sequence_manager"),
            std::string::npos);
  // An immediate task reports 0 for both its run time and its delay from now.
  EXPECT_EQ(immediate.FindDouble("delayed_run_time"), 0.0);
  EXPECT_EQ(immediate.FindDouble("delayed_run_time_milliseconds_from_now"),
            0.0);
  const ValueDict& delayed =
      (*queue.FindList("delayed_incoming_queue"))[0].GetDict();
  EXPECT_FALSE(delayed.Contains("enqueue_order"));
  EXPECT_EQ(delayed.FindDouble("delayed_run_time_milliseconds_from_now"), 10.0);
  // The delayed run time is given in milliseconds since the clock's origin: now plus 10 ms.
  EXPECT_EQ(delayed.FindDouble("delayed_run_time"),
            (clock_.NowTicks() + Ms(10)).since_origin().InMillisecondsF());
  EXPECT_EQ(FindBool(delayed, "nestable"), true);
  EXPECT_EQ(FindBool(delayed, "is_cancelled"), false);

  EXPECT_TRUE(dump->FindList("queues_to_delete")->empty());
  EXPECT_EQ(dump->FindDict("selector")->FindInt("immediate_starvation_count"),
            0);
  EXPECT_TRUE(dump->FindDict("time_domain")->IsEmpty());
  EXPECT_FALSE(dump->Contains("selected_queue"));
  const ValueDict* wake_ups = dump->FindDict("wake_up_queue");
  // The single delayed task gives one registered delay in the waking queue. The non-waking queue
  // has none, so it has no next delay at all.
  EXPECT_EQ(wake_ups->FindInt("registered_delay_count"), 1);
  EXPECT_EQ(wake_ups->FindDouble("next_delay_ms"), 10.0);
  const ValueDict* non_waking = dump->FindDict("non_waking_wake_up_queue");
  EXPECT_EQ(non_waking->FindInt("registered_delay_count"), 0);
  EXPECT_FALSE(non_waking->Contains("next_delay_ms"));

  // The first selection moves every immediate task into the work queue:
  // while the dumping task runs, the last one waits there.
  std::string during;
  runner_->PostTask(FROM_HERE,
                    BindOnce(
                        [](SequenceManagerImpl* manager, std::string* during) {
                          *during = manager->DescribeAllPendingTasks();
                        },
                        manager_.get(), &during));
  runner_->PostTask(FROM_HERE, Log("after"));
  // Three tasks run: "immediate", the dumping task and "after". The delayed task is not yet due
  // because the clock never moves.
  EXPECT_EQ(controller_->RunUntilIdle(), 3);
  const std::optional<ValueDict> reloaded = ReadJsonDict(during);
  ASSERT_TRUE(reloaded);
  const ValueDict& later = (*reloaded->FindList("active_queues"))[0].GetDict();
  // During the dump, "after" sits in the immediate work queue with its enqueue order, and the
  // incoming queue is empty.
  EXPECT_EQ(later.FindInt("immediate_work_queue_size"), 1);
  EXPECT_EQ(later.FindInt("any_thread_.immediate_incoming_queuesize"), 0);
  EXPECT_TRUE(later.FindList("immediate_incoming_queue")->empty());
  EXPECT_TRUE((*later.FindList("immediate_work_queue"))[0].GetDict().Contains(
      "enqueue_order"));
}

// Fences, the selected work queue and unregistered queues; a dump that is
// not verbose lists no tasks.
TEST_F(SequenceManagerTest, StateDumpShowsFencesSelectionAndDeletedQueues) {
  // The cast gives access to immediate_work_queue, which is passed as the selected work queue.
  auto* queue = static_cast<TaskQueueImpl*>(queue_.get());
  runner_->PostTask(FROM_HERE, Log("a"));
  queue->InsertFence(InsertFencePosition::kNow);
  TaskQueueHandle second = manager_->CreateTaskQueue(DefaultTaskQueueSpec());
  // Resetting the new handle at once leaves a queue in queues_to_delete.
  second.reset();

  const ValueDict state =
      manager_->AsValueWithSelectorResult(queue->immediate_work_queue(), false);
  EXPECT_EQ(*state.FindString("selected_queue"), queue->GetName());
  EXPECT_EQ(*state.FindString("work_queue_name"), "immediate");
  const ValueDict& dumped = (*state.FindList("active_queues"))[0].GetDict();
  const ValueDict* fence = dumped.FindDict("current_fence");
  ASSERT_TRUE(fence);
  EXPECT_TRUE(fence->Contains("enqueue_order"));
  EXPECT_EQ(FindBool(*fence, "activated_in_wake_up"), false);
  EXPECT_FALSE(dumped.Contains("immediate_incoming_queue"));
  EXPECT_FALSE(dumped.Contains("delayed_incoming_queue"));
  EXPECT_TRUE(dumped.Contains("priority"));

  const ValueList* deleted = state.FindList("queues_to_delete");
  ASSERT_EQ(deleted->size(), 1u);
  const ValueDict& gone = (*deleted)[0].GetDict();
  // A deleted queue is dumped with exactly two keys: its name and the unregistered flag.
  EXPECT_EQ(gone.size(), 2u);
  EXPECT_EQ(FindBool(gone, "unregistered"), true);
  EXPECT_TRUE(gone.Contains("name"));
}

TEST_F(SequenceManagerTest, PostsFromOtherThreadsWakeTheThreadOnce) {
  constexpr int kThreads = 4;
  constexpr int kTasksPerThread = 500;
  std::atomic<int> ran{0};
  auto count = [](std::atomic<int>* ran,
                  ThreadControllerForTesting* controller) {
    // fetch_add returns the value before the increment, so adding 1 gives the new count. Only the
    // 2000th task (4 threads times 500 tasks) calls Quit, which lets Run return.
    if (ran->fetch_add(1) + 1 == kThreads * kTasksPerThread) {
      controller->Quit();
    }
  };
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < kTasksPerThread; ++i) {
        runner_->PostTask(FROM_HERE, BindOnce(count, &ran, controller_));
      }
    });
  }
  controller_->Run();
  // Each std::thread must be joined before it is destroyed. By the time Run returns, all 2000
  // posts have been made.
  for (std::thread& poster : posters) poster.join();
  EXPECT_EQ(ran.load(), kThreads * kTasksPerThread);
}

TEST_F(SequenceManagerTest, TwoPostsWhileAsleepScheduleOneWakeUp) {
  // Running until idle first means the first cross-thread post finds the thread asleep.
  controller_->RunUntilIdle();
  const int before = controller_->schedule_work_count();
  std::thread([&] {
    runner_->PostTask(FROM_HERE, Log("1"));
    runner_->PostTask(FROM_HERE, Log("2"));
  }).join();
  // Two posts from another thread while the thread is idle raise the schedule-work count by
  // exactly one.
  EXPECT_EQ(controller_->schedule_work_count(), before + 1);
  EXPECT_EQ(controller_->RunUntilIdle(), 2);
}

TEST_F(SequenceManagerTest, RunOrPostRunsAtOnceOnAnIdleSequence) {
  // Running tasks synchronously is allowed, and RunUntilIdle leaves the sequence idle, so
  // RunOrPostTask may run the task on the calling thread.
  manager_->SetRunTaskSynchronouslyAllowed(true);
  controller_->RunUntilIdle();  // Reports idle.
  DWORD ran_on = 0;
  bool in_sequence = false;
  std::thread([&] {
    EXPECT_TRUE(runner_->RunOrPostTask(
        DelayedTaskAccessForTesting::Make(), FROM_HERE,
        BindOnce(
            [](DWORD* ran_on, bool* in_sequence, SingleThreadTaskRunner* r) {
              *ran_on = ::GetCurrentThreadId();
              *in_sequence = r->RunsTasksInCurrentSequence();
            },
            &ran_on, &in_sequence, runner_.get())));
    // The task ran on the worker thread, inline inside RunOrPostTask, and still saw itself as on
    // the runner's sequence.
    EXPECT_EQ(ran_on, ::GetCurrentThreadId());
  }).join();
  EXPECT_TRUE(in_sequence);

  // With a task queued, the same call posts instead.
  runner_->PostTask(FROM_HERE, Log("queued"));
  std::thread([&] {
    EXPECT_TRUE(runner_->RunOrPostTask(DelayedTaskAccessForTesting::Make(),
                                       FROM_HERE, Log("posted")));
  }).join();
  EXPECT_EQ(controller_->RunUntilIdle(), 2);
  EXPECT_EQ(log_, (std::vector<std::string>{"queued", "posted"}));
}

TEST_F(SequenceManagerTest, DelayedPostFromAnotherThreadGoesThroughARelay) {
  std::thread([&] {
    runner_->PostDelayedTask(FROM_HERE, Log("delayed"), Ms(3));
  }).join();
  // The relay runs now; the task waits for its time.
  EXPECT_EQ(controller_->RunUntilIdle(), 1);
  EXPECT_EQ(queue_->GetNumberOfPendingTasks(), 1u);
  clock_.Advance(Ms(3));
  EXPECT_EQ(controller_->RunUntilIdle(), 1);
  EXPECT_EQ(log_, std::vector<std::string>{"delayed"});
}

TEST_F(SequenceManagerTest, LongPreciseDelaysBecomeFlexible) {
  const TimeTicks now = clock_.NowTicks();
  // A precise delay of 36 ms comes back as a kFlexibleNoSooner wake-up and is not counted as high
  // resolution.
  runner_->PostDelayedTaskAt(DelayedTaskAccessForTesting::Make(), FROM_HERE,
                             Log("36"), now + Ms(36), DelayPolicy::kPrecise);
  ASSERT_TRUE(manager_->GetNextDelayedWakeUp());
  EXPECT_EQ(manager_->GetNextDelayedWakeUp()->delay_policy,
            DelayPolicy::kFlexibleNoSooner);
  EXPECT_FALSE(manager_->HasPendingHighResolutionTasks());
  // 35.999 ms stays precise and makes HasPendingHighResolutionTasks true, so the cutoff lies
  // between these two delays.
  runner_->PostDelayedTaskAt(
      DelayedTaskAccessForTesting::Make(), FROM_HERE, Log("35.999"),
      now + TimeDelta::FromMicroseconds(35999), DelayPolicy::kPrecise);
  EXPECT_TRUE(manager_->HasPendingHighResolutionTasks());
}

TEST_F(SequenceManagerTest, SameRunTimeLeavesInPostingOrder) {
  const TimeTicks at = clock_.NowTicks() + Ms(4);
  for (const char* name : {"first", "second", "third"}) {
    // All three share one run time, so they leave in posting order.
    runner_->PostDelayedTaskAt(DelayedTaskAccessForTesting::Make(), FROM_HERE,
                               Log(name), at, DelayPolicy::kFlexibleNoSooner);
  }
  clock_.Advance(Ms(4));
  EXPECT_EQ(controller_->RunUntilIdle(), 3);
  EXPECT_EQ(log_, (std::vector<std::string>{"first", "second", "third"}));
}

TEST_F(SequenceManagerTest, OnTaskPostedHandlersSeeEveryPost) {
  int seen = 0;
  // The handler sees posts from any thread. Once its handle is reset, it is no longer called.
  std::unique_ptr<OnTaskPostedHandlerHandle> handle =
      queue_->AddOnTaskPostedHandler(
          BindRepeating([](int* seen, const Task&) { ++*seen; }, &seen));
  runner_->PostTask(FROM_HERE, Log("a"));
  std::thread([&] { runner_->PostTask(FROM_HERE, Log("b")); }).join();
  EXPECT_EQ(seen, 2);
  handle.reset();
  runner_->PostTask(FROM_HERE, Log("c"));
  EXPECT_EQ(seen, 2);

  // A handle that outlives its queue's unregistration does nothing.
  TaskQueueHandle second = manager_->CreateTaskQueue(DefaultTaskQueueSpec());
  // The handle is reset after its queue has been unregistered, and the test expects nothing
  // further to happen.
  handle = second->AddOnTaskPostedHandler(
      BindRepeating([](int* seen, const Task&) { ++*seen; }, &seen));
  second.reset();
  handle.reset();
}

TEST(SequenceManagerMisuseTest, Child) {
  // The case does its work only when launched as a child by EndsTheProcess. In a normal run it is
  // skipped.
  if (!test::IsChildRun()) GTEST_SKIP() << "runs only as a child";
  const std::wstring which = test::ChildArgument();
  SequenceManagerSettings settings;
  auto manager = SequenceManagerImpl::CreateUnbound(
      std::make_unique<ThreadControllerForTesting>(settings.clock), settings);
  manager->BindToCurrentThread();
  TaskQueueHandle queue = manager->CreateTaskQueue(DefaultTaskQueueSpec());
  if (which == L"empty-callback") {
    // Posting an empty callback is the misuse that is expected to end the child process.
    queue->task_runner()->PostTask(FROM_HERE, OnceClosure());
  }
  // Reaching here fails the case: a normal exit is not the trap.
}

TEST(SequenceManagerMisuseTest, EndsTheProcess) {
  // The child run of the "empty-callback" case must end with the EXCEPTION_BREAKPOINT code, not
  // with a normal exit or a test failure.
  EXPECT_EQ(
      test::RunChildTest("SequenceManagerMisuseTest.Child", L"empty-callback"),
      static_cast<DWORD>(EXCEPTION_BREAKPOINT));
}

}  // namespace
}  // namespace sequence_manager::internal
}  // namespace base
