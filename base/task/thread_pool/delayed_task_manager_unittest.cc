/*
 * Drives DelayedTaskManager with a hand-advanced fake clock and a manual service runner, so
 * ripeness and timer arming are checked without real time passing. Each test adds tasks through a
 * helper whose post-now callback records the task's id. It then calls ProcessRipeTasks() or runs
 * the service runner, and compares the recorded ids with the order the heap should produce.
 */
#include "base/task/thread_pool/delayed_task_manager.h"

#include <vector>

#include "base/functional/bind.h"
#include "base/memory/weak_pointer.h"
#include "base/task/manual_task_runner_for_testing.h"
#include "gtest/gtest.h"

namespace base::internal {
namespace {

// Returns `now` unchanged until a test adds to it, so every read within one step sees the same
// time.
class FakeTickClock : public TickClock {
 public:
  TimeTicks NowTicks() const override { return now; }
  TimeTicks now = TimeTicks::FromInternalValue(1000000);
};

TimeDelta Ms(int64_t ms) { return TimeDelta::FromMilliseconds(ms); }

class DelayedTaskManagerTest : public testing::Test {
 protected:
  // Adds a task due `delay` after now; its post-now callback records
  // `id`.
  void Add(int id, TimeDelta delay,
           DelayPolicy policy = DelayPolicy::kFlexibleNoSooner,
           TimeDelta leeway = TimeDelta(), int32_t sequence_num = 0,
           OnceClosure closure = BindOnce([] {})) {
    // The task is queued at the fake clock's current time, so `delay` counts from there;
    // sequence_num is set afterwards only to break ties between equal run times.
    PoolTask task(FROM_HERE, std::move(closure), clock_.now, delay, leeway,
                  policy);
    task.sequence_num = sequence_num;
    manager_.AddDelayedTask(std::move(task),
                            BindOnce([](std::vector<int>* posted, int id,
                                        PoolTask) { posted->push_back(id); },
                                     &posted_, id));
  }

  // Declared before manager_, which keeps a pointer to it, so the clock outlives the manager.
  FakeTickClock clock_;
  RefPtr<ManualTaskRunner> service_ = MakeRefCounted<ManualTaskRunner>();
  DelayedTaskManager manager_{&clock_};
  std::vector<int> posted_;
};

TEST_F(DelayedTaskManagerTest, RipeTasksComeOutInHeapOrder) {
  manager_.Start(service_);
  // Tasks 1 and 2 share a 10 ms run time, so task 2, with the lower sequence number 3, comes out
  // first. Task 3 at 5 ms precedes both, and task 4 at 50 ms is not yet ripe.
  Add(1, Ms(10), DelayPolicy::kFlexibleNoSooner, TimeDelta(), 7);
  Add(2, Ms(10), DelayPolicy::kFlexibleNoSooner, TimeDelta(), 3);
  Add(3, Ms(5));
  Add(4, Ms(50));
  clock_.now += Ms(10);
  manager_.ProcessRipeTasks();
  EXPECT_EQ(posted_, (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(manager_.size_for_testing(), 1u);
}

TEST_F(DelayedTaskManagerTest, LeewayMovesRipenessByPolicy) {
  manager_.Start(service_);
  // Both tasks are due at 20 ms with 8 ms of leeway. Prefer-early may run from 12 ms and no-sooner
  // not before 20 ms, which the steps to 12, 19 and 20 ms check.
  Add(1, Ms(20), DelayPolicy::kFlexiblePreferEarly, Ms(8));
  Add(2, Ms(20), DelayPolicy::kFlexibleNoSooner, Ms(8));
  clock_.now += Ms(12);
  manager_.ProcessRipeTasks();
  EXPECT_EQ(posted_, (std::vector<int>{1}));
  clock_.now += Ms(7);
  manager_.ProcessRipeTasks();
  EXPECT_EQ(posted_, (std::vector<int>{1}));
  clock_.now += Ms(1);
  manager_.ProcessRipeTasks();
  EXPECT_EQ(posted_, (std::vector<int>{1, 2}));
}

TEST_F(DelayedTaskManagerTest, LongPreciseDelaysBecomeFlexible) {
  manager_.Start(service_);
  EXPECT_EQ(manager_.max_precise_delay_for_testing(), Ms(36));
  // Exactly 36 ms: relaxed, so it sorts by run time + leeway (after the
  // 40 ms task); 35 ms stays precise and sorts by its run time.
  Add(1, Ms(36), DelayPolicy::kPrecise, Ms(16));
  Add(2, Ms(40));
  Add(3, Ms(35), DelayPolicy::kPrecise, Ms(16));
  clock_.now += Ms(60);
  manager_.ProcessRipeTasks();
  EXPECT_EQ(posted_, (std::vector<int>{3, 2, 1}));
}

TEST_F(DelayedTaskManagerTest, OnlyANewTopArmsTheTimer) {
  // Before Start() there is no service runner, so the task only waits in the heap.
  Add(1, Ms(30));
  EXPECT_EQ(service_->pending(), 0u);
  // Tasks added before Start are armed by Start.
  manager_.Start(service_);
  EXPECT_EQ(service_->pending(), 1u);
  // A 50 ms task lands below the 30 ms top and posts nothing; the 10 ms task becomes the new top
  // and adds a second service-runner task.
  Add(2, Ms(50));
  EXPECT_EQ(service_->pending(), 1u);
  Add(3, Ms(10));
  EXPECT_EQ(service_->pending(), 2u);
}

TEST_F(DelayedTaskManagerTest, CancelledTaskIsReleasedEarly) {
  manager_.Start(service_);
  struct Target {
    void Run() {}
  } target;
  WeakPointerFactory<Target> factory(&target);
  Add(1, TimeDelta::FromHours(1), DelayPolicy::kFlexibleNoSooner, TimeDelta(),
      0, BindOnce(&Target::Run, factory.GetWeakPointer()));
  Add(2, Ms(5));
  // Invalidating the weak pointer cancels task 1's closure. It is then handed to its callback in
  // the same pass as the ripe task 2, although its run time is an hour away, which leaves the heap
  // empty.
  factory.InvalidateWeakPointers();
  clock_.now += Ms(5);
  manager_.ProcessRipeTasks();
  EXPECT_EQ(posted_, (std::vector<int>{2, 1}));
  EXPECT_EQ(manager_.size_for_testing(), 0u);
}

TEST_F(DelayedTaskManagerTest, TimerFiresThroughTheServiceRunner) {
  manager_.Start(service_);
  Add(1, Ms(5));
  clock_.now += Ms(5);
  // The schedule closure arms the timer; the timer processes the task.
  service_->RunPendingTasks();
  EXPECT_EQ(posted_, (std::vector<int>{1}));
  // Drains whatever Shutdown() queued on the service runner; the test only needs this run to
  // complete.
  manager_.Shutdown();
  service_->RunPendingTasks();
}

}  // namespace
}  // namespace base::internal
