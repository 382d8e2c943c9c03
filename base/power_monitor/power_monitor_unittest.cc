/*
 * Checks that the monitor is a single instance and that removal reports whether observers remain.
 */
#include "base/power_monitor/power_monitor.h"

#include "base/task/manual_task_runner_for_testing.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(PowerMonitorTest, SuspendObserversComeAndGo) {
  auto runner = MakeRefCounted<ManualTaskRunner>();
  // Makes `runner` the current sequence, which AddSuspendObserver records with each observer.
  SequencedTaskRunner::CurrentDefaultHandle current(runner);
  PowerMonitor* monitor = PowerMonitor::Instance();
  EXPECT_EQ(monitor, PowerMonitor::Instance());

  PowerSuspendObserver first;
  PowerSuspendObserver second;
  monitor->AddSuspendObserver(&first);
  monitor->AddSuspendObserver(&second);
  // True because `second` is still registered.
  EXPECT_TRUE(monitor->RemoveSuspendObserver(&first));
  // Removing an observer that is not there changes nothing.
  EXPECT_TRUE(monitor->RemoveSuspendObserver(&first));
  EXPECT_FALSE(monitor->RemoveSuspendObserver(&second));
}

}  // namespace
}  // namespace base
