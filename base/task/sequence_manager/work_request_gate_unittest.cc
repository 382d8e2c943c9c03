#include "base/task/sequence_manager/work_request_gate.h"

#include "gtest/gtest.h"

namespace base::sequence_manager::internal {
namespace {

using Answer = WorkRequestGate::Answer;

TEST(WorkRequestGateTest, OneWakeUpPerIdlePeriod) {
  WorkRequestGate gate(AssociatedThreadId::CreateBound());
  // A request before binding is not lost.
  EXPECT_EQ(gate.OnWorkRequested(), Answer::kNotNeeded);
  EXPECT_EQ(gate.Bind(), Answer::kScheduleWork);

  gate.OnWorkStarted();
  EXPECT_EQ(gate.DidCheckForMoreWork(false), Answer::kNotNeeded);
  EXPECT_EQ(gate.OnDelayedWorkRequested(), Answer::kScheduleWork);
  // Two requests while asleep: one wake-up.
  EXPECT_EQ(gate.OnWorkRequested(), Answer::kScheduleWork);
  EXPECT_EQ(gate.OnWorkRequested(), Answer::kNotNeeded);
  EXPECT_EQ(gate.OnDelayedWorkRequested(), Answer::kNotNeeded);

  // A request during a batch is answered by the batch's end.
  gate.OnWorkStarted();
  EXPECT_EQ(gate.OnWorkRequested(), Answer::kNotNeeded);
  EXPECT_EQ(gate.DidCheckForMoreWork(false), Answer::kScheduleWork);
  gate.OnWorkStarted();
  EXPECT_EQ(gate.DidCheckForMoreWork(true), Answer::kScheduleWork);
  EXPECT_EQ(gate.state_for_testing(), 6u);
}

}  // namespace
}  // namespace base::sequence_manager::internal
