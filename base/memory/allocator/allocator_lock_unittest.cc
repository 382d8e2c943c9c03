/*
 * Checks AllocatorLock's spin budget on a lock already held, and its mutual exclusion among four
 * contending threads.
 */
#include "base/memory/allocator/allocator_lock.h"

#include <windows.h>

#include "gtest/gtest.h"

namespace base::allocator {
namespace {

TEST(AllocatorLockTest, HeldLockSpinsTheFullBudgetThenGivesUp) {
  AllocatorLock lock;
  lock.Acquire();
  int pauses = 0;
  // 1 + 2 + 4 + 8 + 16 + 16 + 16 + 16 pauses over eight attempts.
  EXPECT_FALSE(lock.Spin(&pauses));
  // 79 is the first running total at or past kSpinBudget. Every try fails because the lock is
  // held, even by this same thread.
  EXPECT_EQ(pauses, 79);
  lock.Release();
  // Once the lock is released, the first try succeeds, so no pause is counted.
  EXPECT_TRUE(lock.Spin(&pauses));
  EXPECT_EQ(pauses, 0);
  lock.Release();
}

struct Counter {
  AllocatorLock lock;
  int64_t value = 0;
};

DWORD WINAPI AddMany(void* param) {
  auto* counter = static_cast<Counter*>(param);
  for (int i = 0; i < 100000; ++i) {
    AllocatorLockGuard guard(counter->lock);
    // A read-modify-write that loses updates without mutual exclusion.
    int64_t v = counter->value;
    counter->value = v + 1;
  }
  return 0;
}

TEST(AllocatorLockTest, ExcludesContendingThreads) {
  Counter counter;
  HANDLE threads[4];
  for (HANDLE& thread : threads) {
    thread = CreateThread(nullptr, 0, &AddMany, &counter, 0, nullptr);
    ASSERT_NE(thread, nullptr);
  }
  WaitForMultipleObjects(4, threads, TRUE, INFINITE);
  for (HANDLE thread : threads) {
    CloseHandle(thread);
  }
  // Four threads each add 100000; any lost update would leave the total short.
  EXPECT_EQ(counter.value, 400000);
}

}  // namespace
}  // namespace base::allocator
