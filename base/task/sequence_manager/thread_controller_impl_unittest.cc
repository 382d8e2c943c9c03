/*
 * Tests the controller in two ways. One group drives it directly, over a pump that only counts
 * ScheduleWork calls and records delayed-work requests, with a task source that never has a task;
 * these tests check how wake-ups are coalesced and how DoWork and SetNextDelayedDoWork shape the
 * wake-up time and leeway. The other group runs a full single-thread executor with real run loops
 * on the test thread, covering nested loops, run levels, quitting mid-batch, quit-when-idle,
 * cross-thread quit and timers.
 */
#include "base/task/sequence_manager/thread_controller_impl.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "base/message_loop/message_pump.h"
#include "base/task/run_loop.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/sequenced_task_source.h"
#include "base/task/single_thread_executor.h"
#include "base/test/run_threads.h"
#include "base/threading/platform_thread.h"
#include "base/timer/timer.h"
#include "gtest/gtest.h"

namespace base::sequence_manager::internal {
namespace {

// --- The controller over a scripted pump and task source ------------------

class CountingPump : public MessagePump {
 public:
  // Run and Quit do nothing, because the direct tests call DoWork themselves instead of running
  // the pump.
  void Run(Delegate*) override {}
  void Quit() override {}
  // Atomic because ten threads call ScheduleWork at the same time.
  void ScheduleWork() override { schedule_work_calls.fetch_add(1); }
  void ScheduleDelayedWork(const NextWorkInfo& info) override {
    delayed_work.push_back(info);
  }

  std::atomic<int> schedule_work_calls{0};
  std::vector<NextWorkInfo> delayed_work;
};

class IdleTaskSource : public SequencedTaskSource {
 public:
  void SetRunTaskSynchronouslyAllowed(bool) override {}
  std::optional<SelectedTask> SelectNextTask(LazyNow&,
                                             SelectTaskOption) override {
    // Never has a task, so each DoWork runs nothing and only asks for next_wake_up.
    return std::nullopt;
  }
  void DidRunTask(LazyNow&) override {}
  std::optional<WakeUp> GetPendingWakeUp(LazyNow*, SelectTaskOption) override {
    return next_wake_up;
  }
  bool HasPendingHighResolutionTasks() override { return false; }
  void OnBeginWork() override {}
  bool OnIdle() override { return false; }
  void MaybeEmitTaskDetails(void*, const SelectedTask&) override {}

  // Set by each test. Left empty, it means there is no delayed work.
  std::optional<WakeUp> next_wake_up;
};

class ThreadControllerImplTest : public testing::Test {
 protected:
  ThreadControllerImplTest() {
    controller_ = ThreadControllerImpl::Create(SequenceManagerSettings());
    controller_->SetSequencedTaskSource(&source_);
    auto pump = std::make_unique<CountingPump>();
    pump_ = pump.get();
    // Bound on the test thread, so ScheduleWork from this thread takes the same-thread path.
    controller_->BindToCurrentThread(std::move(pump));
  }

  IdleTaskSource source_;
  std::unique_ptr<ThreadControllerImpl> controller_;
  CountingPump* pump_;
};

TEST_F(ThreadControllerImplTest, TenPostingThreadsWakeAnIdlePumpOnce) {
  // The source has nothing ready, so the gate sees no immediate work and the pump has not been
  // woken yet.
  controller_->DoWork();  // Idle from here on.
  EXPECT_EQ(pump_->schedule_work_calls.load(), 0);
  // 10 threads call 100 times each: 1000 requests in all.
  test::RunThreads(10, [&](int) {
    for (int i = 0; i < 100; ++i) controller_->ScheduleWork();
  });
  // All 1000 requests produced exactly one pump wake-up.
  EXPECT_EQ(pump_->schedule_work_calls.load(), 1);
  // The next idle period can be woken again.
  controller_->DoWork();
  controller_->ScheduleWork();
  EXPECT_EQ(pump_->schedule_work_calls.load(), 2);
}

TEST_F(ThreadControllerImplTest, FarWakeUpsAreCappedAtOneDay) {
  const TimeTicks now = TimeTicksNow();
  source_.next_wake_up =
      WakeUp{now + TimeDelta::FromDays(3), TimeDelta::FromMilliseconds(16),
             DelayPolicy::kFlexibleNoSooner};
  const MessagePump::NextWorkInfo next = controller_->DoWork();
  EXPECT_FALSE(next.is_immediate());
  // The cap puts the wake-up at most a day past recent_now. recent_now is read after now, so the
  // wake-up is also at least a day past now.
  EXPECT_LE(next.delayed_run_time - next.recent_now, TimeDelta::FromDays(1));
  EXPECT_GE(next.delayed_run_time, now + TimeDelta::FromDays(1));
  // A kFlexibleNoSooner wake-up keeps its 16 ms leeway.
  EXPECT_EQ(next.leeway, TimeDelta::FromMilliseconds(16));

  // A precise wake-up carries no leeway; no wake-up means no work at all.
  source_.next_wake_up =
      WakeUp{now + TimeDelta::FromSeconds(1), TimeDelta::FromMilliseconds(16),
             DelayPolicy::kPrecise};
  EXPECT_EQ(controller_->DoWork().leeway, TimeDelta());
  source_.next_wake_up.reset();
  EXPECT_TRUE(controller_->DoWork().delayed_run_time.is_max());
}

TEST_F(ThreadControllerImplTest, DelayedWorkIsPassedOnOnlyWhileIdle) {
  LazyNow lazy_now(TimeTicksNow());
  const WakeUp wake_up{lazy_now.Now() + TimeDelta::FromDays(3), TimeDelta(),
                       DelayPolicy::kPrecise};
  controller_->ScheduleWork();  // Work requested: not idle.
  controller_->SetNextDelayedDoWork(&lazy_now, wake_up);
  // The gate knows a DoWork is due, so the delayed wake-up is not passed on. DoWork would report
  // it instead.
  EXPECT_TRUE(pump_->delayed_work.empty());
  controller_->DoWork();  // Idle again.
  controller_->SetNextDelayedDoWork(&lazy_now, wake_up);
  ASSERT_EQ(pump_->delayed_work.size(), 1u);
  // The three-day wake-up reaches the pump capped at one day from lazy_now.
  EXPECT_EQ(pump_->delayed_work[0].delayed_run_time,
            lazy_now.Now() + TimeDelta::FromDays(1));
}

// --- The whole stack on the test thread ------------------------------------

class ExecutorTest : public testing::Test {
 protected:
  RefPtr<SingleThreadTaskRunner> runner() { return executor_.task_runner(); }

  SingleThreadExecutor executor_{MessagePumpType::kDefault,
                                 /*is_main_thread=*/true};
  std::vector<std::string> log_;
};

TEST_F(ExecutorTest, NestedLoopRunsApplicationTasksOnlyWhenNestable) {
  for (const RunLoopType type :
       {RunLoopType::kDefault, RunLoopType::kNestableTasksAllowed}) {
    log_.clear();
    runner()->PostTask(
        FROM_HERE, BindOnce(
                       [](std::vector<std::string>* log, RunLoopType type,
                          RefPtr<SingleThreadTaskRunner> runner) {
                         log->push_back("outer begins");
                         runner->PostTask(
                             FROM_HERE, BindOnce(
                                            [](std::vector<std::string>* log) {
                                              log->push_back("queued");
                                            },
                                            log));
                         RunLoop nested(type);
                         nested.QuitWhenIdle();
                         // A default nested loop runs no application tasks. QuitWhenIdle ends it
                         // before "queued" can run.
                         nested.Run();
                         log->push_back("outer ends");
                       },
                       &log_, type, runner()));
    RunLoop loop;
    loop.QuitWhenIdle();
    loop.Run();
    const std::vector<std::string> expected =
        type == RunLoopType::kDefault
            ? std::vector<std::string>{"outer begins", "outer ends", "queued"}
            : std::vector<std::string>{"outer begins", "queued", "outer ends"};
    EXPECT_EQ(log_, expected);
  }
}

TEST_F(ExecutorTest, NestedLoopAddsARunLevelWhileTheOuterOneRunsTheTask) {
  auto* controller = static_cast<ThreadControllerImpl*>(
      SequenceManagerImpl::GetCurrent()->controller());
  const RunLevelTracker& tracker = controller->run_level_tracker_for_testing();
  std::vector<size_t> levels;
  std::vector<RunLevelTracker::State> outer_states;
  runner()->PostTask(
      FROM_HERE,
      BindOnce(
          [](const RunLevelTracker* tracker,
             RefPtr<SingleThreadTaskRunner> runner, std::vector<size_t>* levels,
             std::vector<RunLevelTracker::State>* outer_states) {
            // Expected to be 1: only the outer loop is running this task.
            levels->push_back(tracker->num_run_levels());
            RunLoop nested(RunLoopType::kNestableTasksAllowed);
            runner->PostTask(
                FROM_HERE,
                BindOnce(
                    [](const RunLevelTracker* tracker,
                       std::vector<size_t>* levels,
                       std::vector<RunLevelTracker::State>* outer_states,
                       RunLoop* nested) {
                      levels->push_back(tracker->num_run_levels());
                      // Inside the nested loop there are two levels, and level 0 still shows the
                      // outer task as running.
                      outer_states->push_back(
                          tracker->state_of_level_for_testing(0));
                      nested->Quit();
                    },
                    tracker, levels, outer_states, &nested));
            nested.Run();
            // Back to one level once the nested loop has returned.
            levels->push_back(tracker->num_run_levels());
          },
          &tracker, runner(), &levels, &outer_states));
  RunLoop loop;
  loop.QuitWhenIdle();
  loop.Run();
  EXPECT_EQ(levels, (std::vector<size_t>{1, 2, 1}));
  EXPECT_EQ(outer_states, std::vector<RunLevelTracker::State>{
                              RunLevelTracker::kRunningWorkItem});
  // No levels remain after every loop has returned.
  EXPECT_EQ(tracker.num_run_levels(), 0u);
}

TEST_F(ExecutorTest, QuitDuringABatchLeavesTheRestForLater) {
  // A batch of 4 would let all three tasks run in a single DoWork.
  executor_.sequence_manager()->SetWorkBatchSize(4);
  RunLoop loop;
  for (int i = 0; i < 3; ++i) {
    runner()->PostTask(
        FROM_HERE, BindOnce(
                       [](std::vector<std::string>* log, int i, RunLoop* loop) {
                         log->push_back("task " + std::to_string(i));
                         // Quitting after task 1 makes DoWorkImpl break out of its batch before
                         // task 2.
                         if (i == 1) loop->Quit();
                       },
                       &log_, i, &loop));
  }
  loop.Run();
  EXPECT_EQ(log_, (std::vector<std::string>{"task 0", "task 1"}));
  RunLoop rest;
  rest.QuitWhenIdle();
  rest.Run();
  // The task left behind runs in the next loop.
  EXPECT_EQ(log_.back(), "task 2");
}

TEST_F(ExecutorTest, QuitWhenIdleDoesNotWaitForLaterDelayedTasks) {
  bool delayed_ran = false;
  runner()->PostDelayedTask(
      FROM_HERE, BindOnce([](bool* ran) { *ran = true; }, &delayed_ran),
      TimeDelta::FromHours(1));
  RunLoop loop;
  // The delayed task an hour away does not keep a quit-when-idle loop running.
  runner()->PostTask(FROM_HERE, loop.MakeQuitWhenIdleClosure());
  loop.Run();
  EXPECT_FALSE(delayed_ran);
}

TEST_F(ExecutorTest, QuitClosureFromAnotherThreadWakesTheSleepingLoop) {
  RunLoop loop;
  RepeatingClosure quit = loop.MakeQuitClosure();
  // Quit from another thread has to reach the pump through RunLoop, whether or not the pump is
  // asleep yet.
  std::thread other([quit] {
    // The loop may or may not be asleep yet: both must work.
    SleepForDuration(TimeDelta::FromMilliseconds(20));
    quit.Run();
  });
  loop.Run();
  other.join();
}

TEST_F(ExecutorTest, TimersFireOnTheRealPump) {
  // The loop ends once both timers are done, whichever finishes last: on a
  // loaded machine the repeating timer's runs may come after the one-shot.
  struct State {
    OneShotTaskTimer one_shot;
    RepeatingTaskTimer repeating;
    int repeats = 0;
    bool one_shot_fired = false;
    RunLoop loop;
  } state;
  const TimeTicks start = TimeTicksNow();
  // A 5 ms repeating timer stops itself after its third run.
  state.repeating.Start(FROM_HERE, TimeDelta::FromMilliseconds(5),
                        BindRepeating(
                            [](State* state) {
                              if (++state->repeats < 3) return;
                              state->repeating.Stop();
                              if (state->one_shot_fired) state->loop.Quit();
                            },
                            &state));
  state.one_shot.Start(FROM_HERE, TimeDelta::FromMilliseconds(40),
                       BindOnce(
                           [](State* state) {
                             state->one_shot_fired = true;
                             if (state->repeats >= 3) state->loop.Quit();
                           },
                           &state));
  state.loop.Run();
  // At least about the one-shot timer's 40 ms delay, less 1 ms, has passed.
  EXPECT_GE(TimeTicksNow() - start, TimeDelta::FromMilliseconds(39));
  EXPECT_EQ(state.repeats, 3);
  // Both timers have stopped: the repeating one by its own Stop call, the one-shot after firing.
  EXPECT_FALSE(state.repeating.IsRunning());
  EXPECT_FALSE(state.one_shot.IsRunning());
}

}  // namespace
}  // namespace base::sequence_manager::internal
