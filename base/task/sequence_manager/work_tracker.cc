#include "base/task/sequence_manager/work_tracker.h"

#include <utility>

#include "base/check.h"
#include "base/task/deferred_post_scope.h"
#include "base/threading/thread_restrictions.h"

namespace base::sequence_manager::internal {

SyncWorkAuthorization::SyncWorkAuthorization(
    SyncWorkAuthorization&& other) noexcept
    : tracker_(std::exchange(other.tracker_, nullptr)) {}

SyncWorkAuthorization& SyncWorkAuthorization::operator=(
    SyncWorkAuthorization&& other) noexcept {
  if (this == &other) return *this;
  if (tracker_) tracker_->ReleaseSyncWorkAuthorization();
  tracker_ = std::exchange(other.tracker_, nullptr);
  return *this;
}

SyncWorkAuthorization::~SyncWorkAuthorization() {
  if (tracker_) tracker_->ReleaseSyncWorkAuthorization();
}

WorkTracker::WorkTracker() = default;

WorkTracker::~WorkTracker() = default;

void WorkTracker::SetRunTaskSynchronouslyAllowed(bool allowed) {
  if (allowed) {
    state_.fetch_or(kSyncWorkSupported);
    return;
  }
  const uint32_t previous = state_.fetch_and(~kSyncWorkSupported);
  if (previous & kActiveSyncWork) WaitNoSyncWork();
}

void WorkTracker::WillRequestReloadImmediateWorkQueue() {
  state_.fetch_or(kImmediateWorkQueueNeedsReload);
}

void WorkTracker::WillReloadImmediateWorkQueues() {
  // Runs before every task selection while posting threads set bits in the
  // same word: a plain read first spares the read-modify-write, and the
  // cache line, whenever there is nothing to clear. A bit set after the read
  // is the same as one set after the clear.
  constexpr uint32_t kCleared =
      kImmediateWorkQueueNeedsReload | kWorkQueuesEmptyAndNoWorkRunning;
  if (!(state_.load() & kCleared)) return;
  state_.fetch_and(~kCleared);
}

void WorkTracker::OnBeginWork() {
  const uint32_t previous = state_.fetch_and(~kWorkQueuesEmptyAndNoWorkRunning);
  if (previous & kActiveSyncWork) WaitNoSyncWork();
}

void WorkTracker::OnIdle() {
  state_.fetch_or(kWorkQueuesEmptyAndNoWorkRunning);
}

SyncWorkAuthorization WorkTracker::TryAcquireSyncWorkAuthorization() {
  uint32_t expected = kSyncWorkSupported | kWorkQueuesEmptyAndNoWorkRunning;
  if (state_.load() == expected &&
      state_.compare_exchange_strong(expected, expected | kActiveSyncWork)) {
    return SyncWorkAuthorization(this);
  }
  return SyncWorkAuthorization(nullptr);
}

void WorkTracker::AssertHasWork() const {
  CHECK(!(state_.load() & kWorkQueuesEmptyAndNoWorkRunning));
}

void WorkTracker::WaitNoSyncWork() {
  // Tracing may post while this thread waits; such posts must wait too.
  DeferredPostScope defer;
  ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow(FROM_HERE);
  AutoLock hold(active_sync_work_lock_);
  while (state_.load() & kActiveSyncWork) {
    active_sync_work_cv_.Wait(FROM_HERE);
  }
}

void WorkTracker::ReleaseSyncWorkAuthorization() {
  {
    AutoLock hold(active_sync_work_lock_);
    state_.fetch_and(~kActiveSyncWork);
  }
  active_sync_work_cv_.Signal();
}

}  // namespace base::sequence_manager::internal
