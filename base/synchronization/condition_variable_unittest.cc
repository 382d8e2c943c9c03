/*
 * Stress and behaviour tests for ConditionVariable. Many threads share one Lock and its condition
 * variables, and each waiter loops on its own predicate under AutoLock. The final counts show that
 * no wake-up was lost and no item was lost or repeated. The last test records blocking-observer
 * calls to check how waits are announced.
 */
#include "base/synchronization/condition_variable.h"

#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "base/synchronization/lock.h"
#include "base/test/run_threads.h"
#include "base/threading/scoped_blocking_call.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using test::RunThreads;

TEST(ConditionVariableStressTest, BoundedQueueWithManyProducersAndConsumers) {
  // Producers block while the queue is full, consumers while it is empty;
  // a lost wake-up would hang, a broken lock would lose or repeat items.
  constexpr int kProducers = 12;
  constexpr int kConsumers = 12;
  constexpr int kItemsPerProducer = 2000;
  // A capacity of 4 against 12 producers keeps producers waiting on not_full much of the time.
  constexpr size_t kCapacity = 4;
  Lock lock;
  ConditionVariable not_empty(&lock);
  ConditionVariable not_full(&lock);
  std::deque<int64_t> queue;
  int producers_left = kProducers;
  int64_t consumed_sum = 0;
  int64_t consumed_count = 0;

  RunThreads(kProducers + kConsumers, [&](int i) {
    if (i < kProducers) {
      for (int n = 1; n <= kItemsPerProducer; ++n) {
        AutoLock hold(lock);
        while (queue.size() == kCapacity) {
          not_full.Wait();
        }
        queue.push_back(n);
        not_empty.Signal();
      }
      AutoLock hold(lock);
      if (--producers_left == 0) {
        // Consumers waiting on an empty queue must learn that no more comes.
        not_empty.Broadcast();
      }
      return;
    }
    for (;;) {
      AutoLock hold(lock);
      // Waiting stops once items exist or the last producer has finished; that producer's
      // Broadcast wakes every consumer.
      while (queue.empty() && producers_left > 0) {
        not_empty.Wait();
      }
      // The queue can only be empty here once every producer is done, so this consumer exits.
      if (queue.empty()) {
        return;
      }
      consumed_sum += queue.front();
      ++consumed_count;
      queue.pop_front();
      not_full.Signal();
    }
  });

  EXPECT_EQ(consumed_count, int64_t{kProducers} * kItemsPerProducer);
  // Each producer pushes 1 to 2000, which sums to 2000 * 2001 / 2 = 2001000, so the total is 12
  // times that.
  EXPECT_EQ(consumed_sum, int64_t{kProducers} * kItemsPerProducer *
                              (kItemsPerProducer + 1) / 2);
}

TEST(ConditionVariableStressTest, BroadcastWakesEveryWaiter) {
  constexpr int kWaiters = 24;
  constexpr int kRounds = 50;
  Lock lock;
  ConditionVariable changed(&lock);
  int generation = 0;
  int waiting = 0;
  int woken = 0;
  RunThreads(kWaiters + 1, [&](int i) {
    if (i == kWaiters) {
      // The broadcaster starts a round once all waiters wait for it.
      for (int round = 1; round <= kRounds; ++round) {
        AutoLock hold(lock);
        while (waiting < kWaiters) {
          changed.Wait();
        }
        // The count is reset before the round starts, so waiters arriving for the next round count
        // from zero.
        waiting = 0;
        generation = round;
        changed.Broadcast();
      }
      return;
    }
    for (int round = 1; round <= kRounds; ++round) {
      AutoLock hold(lock);
      ++waiting;
      // Broadcast rather than Signal because the waiters and the broadcaster share one condition
      // variable, and a Signal could wake a waiter instead.
      changed.Broadcast();  // Tells the broadcaster.
      while (generation < round) {
        changed.Wait();
      }
      ++woken;
    }
  });
  EXPECT_EQ(woken, kWaiters * kRounds);
}

class RecordingObserver : public BlockingObserver {
 public:
  void OnBlockingBegin(BlockingKind kind) override {
    calls.push_back(kind == BlockingKind::kMayBlock ? "may" : "will");
  }
  void OnBlockingUpgrade() override { calls.push_back("upgrade"); }
  void OnBlockingEnd() override { calls.push_back("end"); }
  std::vector<std::string> calls;
};

TEST(ConditionVariableTest, WaitsAreMayBlockUnlessOnlyUsedWhileIdle) {
  for (const bool idle : {false, true}) {
    Lock lock;
    ConditionVariable cv(&lock);
    if (idle) {
      cv.declare_only_used_while_idle();
    }
    ConditionVariable waiting_cv(&lock);
    bool waiting = false;
    bool ready = false;
    RecordingObserver observer;
    std::thread waiter([&] {
      SetCurrentThreadBlockingObserver(&observer);
      AutoLock hold(lock);
      waiting = true;
      waiting_cv.Signal();
      while (!ready) {
        cv.Wait();
      }
      SetCurrentThreadBlockingObserver(nullptr);
    });
    {
      // The waiter holds the lock until its wait releases it.
      AutoLock hold(lock);
      while (!waiting) {
        waiting_cv.Wait();
      }
      ready = true;
      cv.Signal();
    }
    waiter.join();
    if (idle) {
      EXPECT_TRUE(observer.calls.empty());
      continue;
    }
    // The waiter reaches Wait before ready can be set, so a run that is not idle records at least
    // one pair.
    ASSERT_FALSE(observer.calls.empty());
    // Each Wait opens and closes a may-block scope. Spurious wake-ups can repeat the pair, so only
    // the alternation is checked.
    for (size_t n = 0; n < observer.calls.size(); ++n) {
      EXPECT_EQ(observer.calls[n], n % 2 == 0 ? "may" : "end");
    }
  }
}

}  // namespace
}  // namespace base
