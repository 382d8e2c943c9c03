/*
 * Tests the lazy creation protocol: one creator among racing threads, waiters that return only
 * after the address is published, and an exit callback registered only for a non-null object. Each
 * test owns an `ExitCallbackRegistry`; the registered destructors run when the registry leaves
 * scope.
 */
#include "base/lazy_instance_helpers.h"

#include <atomic>
#include <cstdint>

#include "base/at_exit.h"
#include "base/test/run_threads.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"
#include "gtest/gtest.h"

namespace base {
namespace {

void CountDestruction(void* counter) { ++*static_cast<int*>(counter); }

TEST(LazyInstanceTest, OneRacerCreatesTheOthersWaitForTheAddress) {
  ExitCallbackRegistry registry;
  std::atomic<uintptr_t> state{0};
  int object = 42;
  std::atomic<int> creators{0};
  std::atomic<int> returned_before_publish{0};
  std::atomic<bool> published{false};
  constexpr int kThreads = 8;
  // All eight threads race on one zero word, so exactly one claim is expected and seven waiters.
  test::RunThreads(kThreads, [&](int) {
    if (LazyInstanceBeginCreate(state)) {
      ++creators;
      // Give the others time to pile up behind the claim.
      SleepForDuration(TimeDelta::FromMilliseconds(20));
      // Set before publishing, so a waiter that finds it false after returning must have left
      // before the address was stored.
      published = true;
      LazyInstanceCompleteCreate(state, &object, nullptr, nullptr);
      return;
    }
    if (!published.load()) ++returned_before_publish;
    EXPECT_EQ(state.load(), reinterpret_cast<uintptr_t>(&object));
  });
  EXPECT_EQ(creators.load(), 1);
  EXPECT_EQ(returned_before_publish.load(), 0);
  // Once created, no one waits or creates again.
  EXPECT_FALSE(LazyInstanceBeginCreate(state));
}

TEST(LazyInstanceTest, DestructorRunsAtExitOnlyForARealObject) {
  int destroyed = 0;
  {
    ExitCallbackRegistry registry;
    std::atomic<uintptr_t> state{0};
    ASSERT_TRUE(LazyInstanceBeginCreate(state));
    // Publishing null stores 0, the not-created value, and registers nothing, so only the second
    // creation adds to `destroyed`.
    LazyInstanceCompleteCreate(state, nullptr, &CountDestruction, &destroyed);
    // A null object leaves the word "not created".
    EXPECT_EQ(state.load(), 0u);

    std::atomic<uintptr_t> other{0};
    int object = 0;
    ASSERT_TRUE(LazyInstanceBeginCreate(other));
    LazyInstanceCompleteCreate(other, &object, &CountDestruction, &destroyed);
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace base
