/*
 * Tests the tracker's level stack and its clock reads using a manual clock that counts each
 * NowTicks call. Also checks the histogram names chosen for interval lengths around the Short and
 * Medium bounds. States lists each level's state from the bottom of the stack up.
 */
#include "base/task/sequence_manager/run_level_tracker.h"

#include <string>
#include <vector>

#include "base/test/seams/run_level_sampling.h"
#include "gtest/gtest.h"

namespace base::sequence_manager::internal {
namespace {

using State = RunLevelTracker::State;

// `reads` is mutable because NowTicks is const. `now` starts 100 s past the zero TimeTicks so that
// the tracker's is_null checks never mistake a real reading for an unset one.
class ManualClock : public TickClock {
 public:
  TimeTicks NowTicks() const override {
    ++reads;
    return now;
  }
  TimeTicks now = TimeTicks() + TimeDelta::FromSeconds(100);
  mutable int reads = 0;
};

class RunLevelTrackerTest : public testing::Test {
 protected:
  std::vector<State> States() const {
    std::vector<State> states;
    for (size_t i = 0; i < tracker_.num_run_levels(); ++i) {
      states.push_back(tracker_.state_of_level_for_testing(i));
    }
    return states;
  }

  ManualClock clock_;
  RunLevelTracker tracker_{&clock_};
};

// With no level, every hook returns before touching one, so no level appears and the clock is
// never read.
TEST_F(RunLevelTrackerTest, WithoutLevelsEverythingIsIgnored) {
  tracker_.OnIdle();
  tracker_.OnWorkStarted();
  tracker_.OnWorkEnded(0);
  EXPECT_EQ(tracker_.num_run_levels(), 0u);
  EXPECT_EQ(clock_.reads, 0);
}

// depth is 1, taken while the outer level runs its task. After the nested loop ends the stack
// again has one level, so OnWorkEnded(1) pops nothing and only puts the outer level between work
// items.
TEST_F(RunLevelTrackerTest, NestedRunLoopKeepsTheOuterLevelRunning) {
  tracker_.OnRunLoopStarted(RunLevelTracker::kInBetweenWorkItems);
  EXPECT_EQ(States(), std::vector<State>{RunLevelTracker::kInBetweenWorkItems});
  tracker_.OnWorkStarted();
  const int depth = static_cast<int>(tracker_.num_run_levels());
  tracker_.OnRunLoopStarted(RunLevelTracker::kInBetweenWorkItems);
  EXPECT_EQ(States(),
            (std::vector<State>{RunLevelTracker::kRunningWorkItem,
                                RunLevelTracker::kInBetweenWorkItems}));
  tracker_.OnIdle();
  EXPECT_EQ(tracker_.state_of_level_for_testing(1), RunLevelTracker::kIdle);
  tracker_.OnRunLoopEnded();
  tracker_.OnWorkEnded(depth);
  EXPECT_EQ(States(), std::vector<State>{RunLevelTracker::kInBetweenWorkItems});
  tracker_.OnIdle();
  EXPECT_EQ(States(), std::vector<State>{RunLevelTracker::kIdle});
  tracker_.OnRunLoopEnded();
  EXPECT_EQ(tracker_.num_run_levels(), 0u);
}

// The second work item starts while the first still runs, so a second level is pushed. Later items
// find that level between work items and reuse it instead of pushing more.
TEST_F(RunLevelTrackerTest, NativeNestedLoopIsDetectedFromWorkItems) {
  tracker_.OnRunLoopStarted(RunLevelTracker::kInBetweenWorkItems);
  tracker_.OnWorkStarted();  // A task that opens a modal loop.
  const int outer_depth = static_cast<int>(tracker_.num_run_levels());

  // Work items inside the modal loop.
  for (int i = 0; i < 2; ++i) {
    tracker_.OnWorkStarted();
    const int inner_depth = static_cast<int>(tracker_.num_run_levels());
    EXPECT_EQ(States(),
              (std::vector<State>{RunLevelTracker::kRunningWorkItem,
                                  RunLevelTracker::kRunningWorkItem}));
    tracker_.OnWorkEnded(inner_depth);
    EXPECT_EQ(States(),
              (std::vector<State>{RunLevelTracker::kRunningWorkItem,
                                  RunLevelTracker::kInBetweenWorkItems}));
  }

  // The task that opened the loop ends at the outer depth.
  tracker_.OnWorkEnded(outer_depth);
  // Ending with depth 1 while two levels exist pops the inner one, leaving the outer level between
  // work items.
  EXPECT_EQ(States(), std::vector<State>{RunLevelTracker::kInBetweenWorkItems});
}

// Only changes of activity read the clock: one read on start, none for five switches between
// running and between work items, one for the first OnIdle and none for the repeated one.
TEST_F(RunLevelTrackerTest, TimeIsReadOnlyOnActivityChanges) {
  tracker_.OnRunLoopStarted(RunLevelTracker::kInBetweenWorkItems);
  EXPECT_EQ(clock_.reads, 1);  // Became active.
  for (int i = 0; i < 5; ++i) {
    tracker_.OnWorkStarted();
    tracker_.OnWorkEnded(1);
  }
  EXPECT_EQ(clock_.reads, 1);
  tracker_.OnIdle();
  tracker_.OnIdle();
  EXPECT_EQ(clock_.reads, 2);
  tracker_.OnRunLoopEnded();  // Idle already: nothing to close.
  EXPECT_EQ(clock_.reads, 2);
}

// Eight levels are left running a work item. Ending them costs exactly eight reads, one per level
// going idle, even though vector growth moved earlier levels along the way.
TEST_F(RunLevelTrackerTest, SampledIntervalsSurviveLevelMovesAndEnds) {
  ScopedAlwaysSampleForTesting always_sample;
  // Levels move when the stack grows; each one still closes its own
  // interval exactly once.
  for (int i = 0; i < 8; ++i) {
    tracker_.OnRunLoopStarted(RunLevelTracker::kInBetweenWorkItems);
    clock_.now += TimeDelta::FromMilliseconds(50);
    tracker_.OnWorkStarted();
  }
  const int reads_before = clock_.reads;
  while (tracker_.num_run_levels() > 0) tracker_.OnRunLoopEnded();
  EXPECT_EQ(clock_.reads, reads_before + 8);
}

// 999 microseconds is the last Short length and 1000 the first Medium; 99999 is still Medium, and
// 200000 records interval metrics only under Any.
TEST(RunLevelMetricNamesTest, RangePartFollowsTheIntervalLength) {
  const std::string base = "Scheduling.ThreadController.IdleDuration";
  struct Case {
    int64_t interval_us;
    std::vector<std::string> interval_names;
    std::vector<std::string> percentage_names;
  };
  const Case cases[] = {
      {999,
       {base + ".Any.Other", base + ".Short.Other"},
       {base + ".Any.Other", base + ".Short.Other"}},
      {1000,
       {base + ".Any.Other", base + ".Medium.Other"},
       {base + ".Any.Other", base + ".Medium.Other"}},
      {50000,
       {base + ".Any.Other", base + ".Medium.Other"},
       {base + ".Any.Other", base + ".Medium.Other"}},
      {99999,
       {base + ".Any.Other", base + ".Medium.Other"},
       {base + ".Any.Other", base + ".Medium.Other"}},
      {200000, {base + ".Any.Other"}, {base + ".Any.Other", base + "..Other"}},
  };
  for (const Case& c : cases) {
    const TimeDelta interval = TimeDelta::FromMicroseconds(c.interval_us);
    EXPECT_EQ(IntervalMetricHistogramNames(base, interval), c.interval_names)
        << c.interval_us;
    EXPECT_EQ(PercentageMetricHistogramNames(base, interval),
              c.percentage_names)
        << c.interval_us;
  }
}

}  // namespace
}  // namespace base::sequence_manager::internal
