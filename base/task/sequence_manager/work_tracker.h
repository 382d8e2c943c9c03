#ifndef BASE_TASK_SEQUENCE_MANAGER_WORK_TRACKER_H_
#define BASE_TASK_SEQUENCE_MANAGER_WORK_TRACKER_H_

// WorkTracker: one atomic word that tells other threads whether a sequence
// manager's thread is idle with nothing queued, so that RunOrPostTask may
// run a task synchronously on the posting thread. A synchronous run and the
// bound thread's work never overlap: the bound thread waits here while a
// synchronous run is in progress.
//
// Bits: 1 a reload of an immediate work queue was requested; 2 the thread
// is idle with empty queues; 4 a synchronous run holds the authorization;
// 8 synchronous runs are allowed. Starts at 2.

#include <atomic>
#include <cstdint>

#include "base/synchronization/condition_variable.h"
#include "base/synchronization/lock.h"

namespace base::sequence_manager::internal {

class WorkTracker;

// Held for the length of one synchronous run; move-only. Releasing a valid
// one lets the bound thread work again.
class SyncWorkAuthorization {
 public:
  SyncWorkAuthorization(SyncWorkAuthorization&& other) noexcept;
  SyncWorkAuthorization& operator=(SyncWorkAuthorization&& other) noexcept;
  SyncWorkAuthorization(const SyncWorkAuthorization&) = delete;
  SyncWorkAuthorization& operator=(const SyncWorkAuthorization&) = delete;
  ~SyncWorkAuthorization();

  bool IsValid() const { return tracker_ != nullptr; }

 private:
  friend class WorkTracker;
  explicit SyncWorkAuthorization(WorkTracker* tracker) : tracker_(tracker) {}

  WorkTracker* tracker_;
};

class WorkTracker {
 public:
  WorkTracker();
  WorkTracker(const WorkTracker&) = delete;
  WorkTracker& operator=(const WorkTracker&) = delete;
  ~WorkTracker();

  // Bound thread. Disallowing waits for a synchronous run in progress.
  void SetRunTaskSynchronouslyAllowed(bool allowed);
  // Any thread, under a queue's lock.
  void WillRequestReloadImmediateWorkQueue();
  // Bound thread, before every reload.
  void WillReloadImmediateWorkQueues();
  // Bound thread: work begins (waits out a synchronous run).
  void OnBeginWork();
  // Bound thread, with no task running.
  void OnIdle();
  // Any thread: valid only when the thread is idle with nothing queued and
  // synchronous runs are allowed.
  SyncWorkAuthorization TryAcquireSyncWorkAuthorization();
  // Bound thread: stops the process when the tracker believes it idle.
  void AssertHasWork() const;

  uint32_t state_for_testing() const { return state_.load(); }

 private:
  friend class SyncWorkAuthorization;

  static constexpr uint32_t kImmediateWorkQueueNeedsReload = 1;
  static constexpr uint32_t kWorkQueuesEmptyAndNoWorkRunning = 2;
  static constexpr uint32_t kActiveSyncWork = 4;
  static constexpr uint32_t kSyncWorkSupported = 8;

  void WaitNoSyncWork();
  void ReleaseSyncWorkAuthorization();

  std::atomic<uint32_t> state_{kWorkQueuesEmptyAndNoWorkRunning};
  Lock active_sync_work_lock_;
  ConditionVariable active_sync_work_cv_{&active_sync_work_lock_};
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_WORK_TRACKER_H_
