/*
 * Checks that an authorization is granted only when the state is exactly "allowed and idle" (8 |
 * 2), and that disallowing synchronous runs blocks until a running one has released.
 */
#include "base/task/sequence_manager/work_tracker.h"

#include <atomic>
#include <thread>

#include "base/synchronization/waitable_event.h"
#include "gtest/gtest.h"

namespace base::sequence_manager::internal {
namespace {

TEST(WorkTrackerTest, GrantsOnlyWhenIdleAllowedAndNothingQueued) {
  WorkTracker tracker;
  // The tracker starts at 2 alone; without bit 8 the exact comparison fails.
  EXPECT_FALSE(tracker.TryAcquireSyncWorkAuthorization().IsValid());
  tracker.SetRunTaskSynchronouslyAllowed(true);
  {
    SyncWorkAuthorization first = tracker.TryAcquireSyncWorkAuthorization();
    EXPECT_TRUE(first.IsValid());
    // Only one holder at a time.
    EXPECT_FALSE(tracker.TryAcquireSyncWorkAuthorization().IsValid());
  }
  // A post to an empty queue makes later runs post, until the thread has
  // reloaded and gone idle again.
  tracker.WillRequestReloadImmediateWorkQueue();
  // Bit 1 makes the state 11, which differs from the expected 10.
  EXPECT_FALSE(tracker.TryAcquireSyncWorkAuthorization().IsValid());
  // Clears bit 2 (state 9), then the reload clears bit 1 (state 8), so AssertHasWork passes and
  // the state is still not 10.
  tracker.OnBeginWork();
  tracker.WillReloadImmediateWorkQueues();
  tracker.AssertHasWork();
  EXPECT_FALSE(tracker.TryAcquireSyncWorkAuthorization().IsValid());
  tracker.OnIdle();
  EXPECT_TRUE(tracker.TryAcquireSyncWorkAuthorization().IsValid());
}

TEST(WorkTrackerTest, DisallowingWaitsForTheRunningSyncWork) {
  WorkTracker tracker;
  tracker.SetRunTaskSynchronouslyAllowed(true);
  WaitableEvent granted(WaitableEvent::ResetPolicy::kManual,
                        WaitableEvent::InitialState::kNotSignaled);
  WaitableEvent finish(WaitableEvent::ResetPolicy::kManual,
                       WaitableEvent::InitialState::kNotSignaled);
  std::atomic<bool> released{false};
  std::thread runner([&] {
    SyncWorkAuthorization authorization =
        tracker.TryAcquireSyncWorkAuthorization();
    ASSERT_TRUE(authorization.IsValid());
    granted.Signal();
    finish.Wait();
    released = true;
  });
  granted.Wait();
  finish.Signal();
  // Either order passes: if the runner still holds the authorization, this waits for its release,
  // which comes after `released` is set; if it has already released, `released` is already true.
  tracker.SetRunTaskSynchronouslyAllowed(false);
  EXPECT_TRUE(released);
  runner.join();
}

}  // namespace
}  // namespace base::sequence_manager::internal
