/*
 * Tests the timers and the stopwatch against a manual clock and a manual task runner, so that each
 * test decides itself when posted tasks run and what time it is. Every test fixture installs its
 * runner as the thread's current default, so timers post there unless given their own runner.
 * Tasks made by Record leave their id in runs_, and the tests compare that list to see which tasks
 * ran and in what order.
 */
#include "base/timer/timer.h"

#include <memory>
#include <vector>

#include "base/functional/bind.h"
#include "base/task/manual_task_runner_for_testing.h"
#include "base/task/single_thread_task_runner.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Time stands still until a test moves `now` by hand, so run times can be compared exactly.
class ManualClock : public TickClock {
 public:
  TimeTicks NowTicks() const override { return now; }
  // Starts at 1000 s rather than at zero, so a clamped negative delay still gives a run time equal
  // to `now`.
  TimeTicks now = TimeTicks() + TimeDelta::FromSeconds(1000);
};

class TimerTest : public testing::Test {
 protected:
  RefPtr<ManualTaskRunner> runner_ = MakeRefCounted<ManualTaskRunner>();
  // Declared after runner_ because members are built in declaration order, and the handle needs
  // runner_ to exist already.
  SingleThreadTaskRunner::CurrentDefaultHandle handle_{runner_};
  ManualClock clock_;
  std::vector<int> runs_;

  // Returns a task that appends `id` to runs_; an empty runs_ after running the runner proves a
  // task was cancelled.
  OnceClosure Record(int id) {
    return BindOnce([](std::vector<int>* runs, int id) { runs->push_back(id); },
                    &runs_, id);
  }
};

TEST_F(TimerTest, OneShotRunsOnceAndEndsStopped) {
  OneShotTaskTimer timer(&clock_);
  EXPECT_FALSE(timer.IsRunning());
  timer.Start(FROM_HERE, TimeDelta::FromSeconds(5), Record(1));
  EXPECT_TRUE(timer.IsRunning());
  // The run time is fixed at Start from the clock: 1000 s + 5 s.
  EXPECT_EQ(timer.desired_run_time(), clock_.now + TimeDelta::FromSeconds(5));
  runner_->RunPendingTasks();
  EXPECT_EQ(runs_, std::vector<int>{1});
  EXPECT_FALSE(timer.IsRunning());
}

TEST_F(TimerTest, RestartWithANewTaskDropsTheOldOne) {
  OneShotTaskTimer timer(&clock_);
  timer.Start(FROM_HERE, TimeDelta::FromSeconds(5), Record(1));
  // Starting again replaces both the delay and the task, so only task 2 runs.
  timer.Start(FROM_HERE, TimeDelta::FromSeconds(7), Record(2));
  EXPECT_EQ(timer.GetCurrentDelay(), TimeDelta::FromSeconds(7));
  runner_->RunPendingTasks();
  EXPECT_EQ(runs_, std::vector<int>{2});
}

TEST_F(TimerTest, StopCancelsAndIsHarmlessWhenStopped) {
  OneShotTaskTimer timer(&clock_);
  // Stop on a timer that never started is allowed, and so is a second Stop.
  timer.Stop();
  EXPECT_FALSE(timer.IsRunning());
  timer.Start(FROM_HERE, TimeDelta::FromSeconds(5), Record(1));
  timer.Stop();
  timer.Stop();
  EXPECT_FALSE(timer.IsRunning());
  runner_->RunPendingTasks();
  EXPECT_TRUE(runs_.empty());
}

TEST_F(TimerTest, DestroyingARunningTimerCancelsItsTask) {
  auto timer = std::make_unique<OneShotTaskTimer>(&clock_);
  timer->Start(FROM_HERE, TimeDelta::FromSeconds(5), Record(1));
  // The posted task outlives the timer in the runner but must not run.
  timer.reset();
  runner_->RunPendingTasks();
  EXPECT_TRUE(runs_.empty());
}

TEST_F(TimerTest, DelaysAreClampedAndInfinityNeverComes) {
  struct Case {
    TimeDelta delay;
    TimeTicks expected_run_time;
  };
  const Case cases[] = {
      {TimeDelta::FromSeconds(-3), clock_.now},
      {TimeDelta(), clock_.now},
      {TimeDelta::Max(), TimeTicks::Max()},
  };
  for (const Case& c : cases) {
    OneShotTaskTimer timer(&clock_);
    timer.Start(FROM_HERE, c.delay, Record(1));
    EXPECT_TRUE(timer.IsRunning());
    EXPECT_EQ(timer.desired_run_time(), c.expected_run_time);
    // Drops the posted task so that each case starts with an empty runner.
    runner_->DropPendingTasks();
  }
}

TEST_F(TimerTest, FireNowRunsTheTaskAndStops) {
  OneShotTaskTimer timer(&clock_);
  timer.Start(FROM_HERE, TimeDelta::FromSeconds(5), Record(1));
  // Runs the task at once on this thread, without waiting for the runner.
  timer.FireNow();
  EXPECT_EQ(runs_, std::vector<int>{1});
  EXPECT_FALSE(timer.IsRunning());
  runner_->RunPendingTasks();  // The cancelled post does nothing.
  EXPECT_EQ(runs_, std::vector<int>{1});
}

TEST_F(TimerTest, OneShotTaskMayDestroyItsTimer) {
  auto timer = std::make_unique<OneShotTaskTimer>(&clock_);
  timer->Start(
      FROM_HERE, TimeDelta::FromSeconds(1),
      BindOnce([](std::unique_ptr<OneShotTaskTimer>* timer) { timer->reset(); },
               &timer));
  runner_->RunPendingTasks();
  EXPECT_EQ(timer, nullptr);
}

TEST_F(TimerTest, RepeatingSchedulesFromTheStartOfEachRun) {
  RepeatingTaskTimer timer(&clock_);
  int runs = 0;
  std::vector<TimeTicks> next_run_times;
  timer.Start(FROM_HERE, TimeDelta::FromSeconds(60),
              BindRepeating(
                  [](RepeatingTaskTimer* timer, ManualClock* clock, int* runs,
                     std::vector<TimeTicks>* next_run_times) {
                    // The next run is already scheduled while this one runs.
                    EXPECT_TRUE(timer->IsRunning());
                    next_run_times->push_back(timer->desired_run_time());
                    // The clock moves 55 s in each run. Run 1 starts at `start` and schedules
                    // start+60. Run 2 starts at start+55 and schedules start+115. Run 3 starts at
                    // start+110 and schedules start+170.
                    clock->now += TimeDelta::FromSeconds(55);  // A long task.
                    if (++*runs == 3) timer->Stop();
                  },
                  &timer, &clock_, &runs, &next_run_times));
  const TimeTicks start = clock_.now;
  // A single call reaches three runs, so the tasks the timer reposts while it runs are run by this
  // same call.
  runner_->RunPendingTasks();
  EXPECT_EQ(runs, 3);
  // Each next run is 60 s after the start of the run that scheduled it.
  EXPECT_EQ(next_run_times,
            (std::vector<TimeTicks>{start + TimeDelta::FromSeconds(60),
                                    start + TimeDelta::FromSeconds(115),
                                    start + TimeDelta::FromSeconds(170)}));
  EXPECT_FALSE(timer.IsRunning());

  // Stopping kept the task: Reset restarts it.
  timer.Reset();
  EXPECT_TRUE(timer.IsRunning());
  // Drops the task that Reset posted, so it never runs.
  runner_->DropPendingTasks();
}

TEST_F(TimerTest, TimerPostsToItsOwnRunnerWhenGiven) {
  auto other = MakeRefCounted<ManualTaskRunner>();
  OneShotTaskTimer timer(&clock_);
  // Set before Start so that the post goes to `other` and not to the current default runner.
  timer.SetTaskRunner(other);
  timer.Start(FROM_HERE, TimeDelta::FromSeconds(1), Record(1));
  EXPECT_EQ(runner_->pending(), 0u);
  EXPECT_EQ(other->RunPendingTasks(), 1);
  EXPECT_EQ(runs_, std::vector<int>{1});
}

// Uses the real clock, so it checks only that time never runs backwards.
TEST(StopwatchTest, ElapsedGrows) {
  Stopwatch stopwatch;
  stopwatch.Start();
  const TimeDelta first = stopwatch.Elapsed();
  EXPECT_GE(first, TimeDelta());
  EXPECT_GE(stopwatch.Elapsed(), first);
}

}  // namespace
}  // namespace base
