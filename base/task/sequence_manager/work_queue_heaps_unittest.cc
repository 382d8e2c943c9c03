#include "base/task/sequence_manager/work_queue_heaps.h"

#include <limits>
#include <memory>
#include <vector>

#include "base/functional/bind.h"
#include "base/task/sequence_manager/lazy_now.h"
#include "base/task/sequence_manager/work_queue.h"
#include "gtest/gtest.h"

namespace base::sequence_manager::internal {
namespace {

class CountingObserver : public WorkQueueHeaps::Observer {
 public:
  void WorkQueueSetBecameEmpty(size_t set) override { emptied.push_back(set); }
  void WorkQueueSetBecameNonEmpty(size_t set) override {
    filled.push_back(set);
  }
  std::vector<size_t> emptied;
  std::vector<size_t> filled;
};

Task MakeTask(EnqueueOrder enqueue_order, int32_t sequence_num = 0,
              TimeTicks delayed_run_time = TimeTicks()) {
  Task task(PostedTask(nullptr, BindOnce([] {}), FROM_HERE),
            static_cast<EnqueueOrder>(static_cast<uint32_t>(sequence_num)),
            enqueue_order);
  task.delayed_run_time = delayed_run_time;
  return task;
}

// Delayed-type work queues need no owning task queue.
std::unique_ptr<WorkQueue> MakeQueue() {
  return std::make_unique<WorkQueue>(nullptr, "test",
                                     WorkQueue::QueueType::kDelayed);
}

void Push(WorkQueue* queue, Task task) {
  queue->CreateTaskPusher().Push(std::move(task));
}

TEST(TaskOrderTest, OrderRules) {
  const TimeTicks t = TimeTicks() + TimeDelta::FromMilliseconds(1);
  struct Case {
    TaskOrder a;
    TaskOrder b;
  } before_cases[] = {
      {TaskOrder(7, TimeTicks(), 9), TaskOrder(9, TimeTicks(), 1)},
      {TaskOrder(7, t, 5), TaskOrder(7, t + TimeDelta::FromMicroseconds(1), 1)},
      // The sequence number wrapped: 0x7FFFFFFF was posted first.
      {TaskOrder(7, t, std::numeric_limits<int32_t>::max()),
       TaskOrder(7, t, std::numeric_limits<int32_t>::min())},
  };
  for (const Case& c : before_cases) {
    EXPECT_TRUE(c.a < c.b);
    EXPECT_TRUE(c.b > c.a);
    EXPECT_FALSE(c.a >= c.b);
  }
}

TEST(WorkQueueHeapsTest, OldestQueueAndNotifications) {
  CountingObserver observer;
  WorkQueueHeaps heaps("test", &observer, 2);
  auto a = MakeQueue();
  auto b = MakeQueue();
  Push(a.get(), MakeTask(7));
  Push(a.get(), MakeTask(11));
  Push(b.get(), MakeTask(9));
  heaps.AddQueue(a.get(), 1);
  heaps.AddQueue(b.get(), 1);
  EXPECT_EQ(observer.filled, std::vector<size_t>{1});
  EXPECT_TRUE(heaps.IsSetEmpty(0));
  EXPECT_EQ(heaps.GetOldestQueueInSet(1)->queue, a.get());

  // Taking a's front leaves 11 behind b's 9.
  Task taken = a->TakeTaskFromWorkQueue();
  EXPECT_EQ(taken.enqueue_order(), 7u);
  EXPECT_EQ(heaps.GetOldestQueueInSet(1)->queue, b.get());

  // Removing the queues reports the priority empty exactly once.
  heaps.RemoveQueue(b.get());
  EXPECT_TRUE(observer.emptied.empty());
  heaps.RemoveQueue(a.get());
  EXPECT_EQ(observer.emptied, std::vector<size_t>{1});
  EXPECT_EQ(a->heap_index(), -1);
  heaps.AddQueue(a.get(), 1);
  EXPECT_EQ(observer.filled, (std::vector<size_t>{1, 1}));
  heaps.RemoveQueue(a.get());
}

TEST(WorkQueueHeapsTest, FencesBlockAndUnblock) {
  CountingObserver observer;
  WorkQueueHeaps heaps("test", &observer, 1);
  auto queue = MakeQueue();
  heaps.AddQueue(queue.get(), 0);

  // An empty queue with a fence is blocked; a task before the fence makes
  // it runnable, telling the heaps once.
  queue->InsertFence(TaskOrder(10, TimeTicks(), 0));
  EXPECT_TRUE(queue->BlockedByFence());
  Push(queue.get(), MakeTask(5));
  EXPECT_EQ(observer.filled, std::vector<size_t>{0});
  EXPECT_EQ(queue->heap_index(), 0);

  // A fence in front of the task blocks it and takes it out of the heap.
  queue->InsertFence(TaskOrder(3, TimeTicks(), 0));
  EXPECT_EQ(queue->heap_index(), -1);
  EXPECT_EQ(observer.emptied, std::vector<size_t>{0});

  // A non-nestable task pushed to the front before the fence unblocks it.
  queue->PushNonNestableTaskToFront(MakeTask(2));
  EXPECT_EQ(heaps.GetOldestQueueInSet(0)->order.enqueue_order(), 2u);
  // The front was not blocked, so removing the fence unblocks nothing.
  EXPECT_FALSE(queue->RemoveFence());
  heaps.RemoveQueue(queue.get());
}

TEST(WorkQueueTest, CancelledTaskSweeps) {
  auto queue = MakeQueue();
  struct Target {
    void Run() {}
    WeakPointerFactory<Target> factory{this};
  };
  Target dead;
  auto cancelled = [&] {
    Task task = MakeTask(2);
    task.task = BindOnce(&Target::Run, dead.factory.GetWeakPointer());
    return task;
  };
  Push(queue.get(), cancelled());
  Push(queue.get(), MakeTask(3));
  Push(queue.get(), cancelled());
  dead.factory.InvalidateWeakPointers();
  EXPECT_TRUE(queue->RemoveAllCanceledTasksFromFront());
  EXPECT_EQ(queue->Size(), 2u);  // Stops at the first live task.
  EXPECT_TRUE(queue->RemoveAllCanceledTasks());
  EXPECT_EQ(queue->Size(), 1u);
  EXPECT_FALSE(queue->RemoveAllCanceledTasks());
}

TEST(WakeUpTest, EarliestAndLatest) {
  const TimeTicks t = TimeTicks() + TimeDelta::FromMilliseconds(100);
  const WakeUp flexible{t, TimeDelta::FromMilliseconds(8),
                        DelayPolicy::kFlexibleNoSooner};
  const WakeUp precise{t + TimeDelta::FromMilliseconds(5), TimeDelta(),
                       DelayPolicy::kPrecise};
  // Sorts after the precise one, but becomes ready at t.
  EXPECT_GT(flexible.latest_time(), precise.latest_time());
  EXPECT_EQ(flexible.earliest_time(), t);
  const WakeUp early{t, TimeDelta::FromMilliseconds(8),
                     DelayPolicy::kFlexiblePreferEarly};
  EXPECT_EQ(early.earliest_time(), t - TimeDelta::FromMilliseconds(8));
  EXPECT_EQ(early.latest_time(), t);
}

TEST(LazyNowTest, ReadsTheClockOnce) {
  struct CountingClock : TickClock {
    TimeTicks NowTicks() const override {
      ++reads;
      return TimeTicks() + TimeDelta::FromMicroseconds(reads);
    }
    mutable int reads = 0;
  } clock;
  LazyNow lazy_now(&clock);
  EXPECT_FALSE(lazy_now.has_value());
  const TimeTicks first = lazy_now.Now();
  EXPECT_EQ(lazy_now.Now(), first);
  EXPECT_EQ(clock.reads, 1);
}

}  // namespace
}  // namespace base::sequence_manager::internal
