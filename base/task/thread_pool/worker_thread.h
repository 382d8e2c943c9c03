#ifndef BASE_TASK_THREAD_POOL_WORKER_THREAD_H_
#define BASE_TASK_THREAD_POOL_WORKER_THREAD_H_

// WorkerThread: one operating-system thread of the thread pool. Its
// Delegate decides what it runs; the worker only loops:
//
//   OnMainEntry
//   until exit, join or completed shutdown:
//     WaitForWork; GetWork; while a source: RunNextTask, SwapProcessedTask
//   OnMainExit
//
// Shared ownership (atomic count). While its thread runs, the worker holds
// a reference to itself, so it outlives its owner's release until the
// thread ends. WakeUp, Cleanup, JoinForTesting and the unused-period
// operations may be called from any thread; everything else of the loop
// runs on the worker's own thread.

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/memory/ref_ptr.h"
#include "base/synchronization/atomic_flag.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/single_thread_task_runner.h"
#include "base/task/thread_pool/task_tracker.h"
#include "base/task/thread_pool/tracked_ref.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"

namespace base {

// Told on the worker thread when a worker enters and leaves its main
// function. Not owned.
class WorkerThreadObserver {
 public:
  virtual ~WorkerThreadObserver() = default;
  virtual void OnWorkerThreadMainEntry() = 0;
  virtual void OnWorkerThreadMainExit() = 0;
};

class WorkerThread : public ThreadEntryDelegate {
 public:
  // What stack traces of a worker show it to be.
  enum class ThreadLabel : int32_t {
    kPooled = 0,
    kShared = 1,
    kDedicated = 2,
    kSharedCom = 3,
    kDedicatedCom = 4,
  };

  class Delegate {
   public:
    Delegate();
    Delegate(const Delegate&) = delete;
    Delegate& operator=(const Delegate&) = delete;
    virtual ~Delegate();

    virtual ThreadLabel GetThreadLabel() const = 0;
    virtual void OnMainEntry(WorkerThread* worker) = 0;
    // The next source to run (BeginRun already called on it), or empty.
    virtual RegisteredSource GetWork(WorkerThread* worker) = 0;
    // `source` was just run (empty when it has no more work); answers the
    // next source to run, or empty.
    virtual RegisteredSource SwapProcessedTask(RegisteredSource source,
                                               WorkerThread* worker) = 0;
    virtual TimeDelta GetSleepTimeout() = 0;
    // Sleeps until woken or the sleep timeout passed, purging the thread's
    // allocator caches once the purge delay has passed.
    virtual void WaitForWork();
    virtual void OnMainExit(WorkerThread* /*worker*/) {}
    virtual void RecordUnnecessaryWakeup() {}
    // Waits on the wake-up event at most `wait_time`; true when signalled.
    virtual bool TimedWait(TimeDelta wait_time);
    // Signals the wake-up event (WakeUp, Cleanup, JoinForTesting).
    virtual void SignalWakeUp() { wake_up_event_.Signal(); }
    // How long a worker going to sleep at `now` waits before purging:
    // `PurgeDelay` with the process's first sleep.
    virtual TimeDelta GetPurgeDelay(TimeTicks now);
    // The purge delay at `now` of a process whose first worker sleep is
    // kept in `first_sleep_us` (microseconds on the tick clock, 0 until a
    // worker slept; the first caller's `now` is stored there).
    static TimeDelta PurgeDelay(TimeTicks now,
                                std::atomic<int64_t>& first_sleep_us);

    WaitableEvent& wake_up_event() { return wake_up_event_; }

   protected:
    WaitableEvent wake_up_event_{WaitableEvent::ResetPolicy::kAutomatic,
                                 WaitableEvent::InitialState::kNotSignaled};
  };

  // `thread_type_hint`: the type the worker runs at until shutdown starts
  // (at most kAudioProcessing).
  WorkerThread(ThreadType thread_type_hint, std::unique_ptr<Delegate> delegate,
               TrackedRef<TaskTracker> task_tracker, uint64_t sequence_num,
               const void* flow_id = nullptr);
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  void AddRef() const;
  void Release() const;

  // Creates the thread; false when the system refused it. True without a
  // thread when exit or join was already asked for. `service_runner` is
  // only held for the call.
  bool Start(RefPtr<SingleThreadTaskRunner> service_runner,
             WorkerThreadObserver* observer);
  void WakeUp();
  // The worker leaves its loop at its next check; its thread ends alone.
  void Cleanup();
  // Makes the worker leave its loop and waits for its thread to end.
  void JoinForTesting();

  void BeginUnusedPeriod();
  void EndUnusedPeriod();
  // Null while in use.
  TimeTicks GetLastUsedTime() const;

  Delegate* delegate() const { return delegate_.get(); }
  uint64_t sequence_num() const { return sequence_num_; }
  ThreadType thread_type_hint() const { return thread_type_hint_; }
  bool ShouldExit() const;
  // Applies the type the worker should run at now (the hint, or normal
  // once shutdown has started). On the worker thread only.
  void UpdateThreadType();

  // ThreadEntryDelegate:
  void RunThreadBody() override;

  // The worker loop, entered through one routine per label and background
  // state so that stack traces tell them apart.
  void RunWorker();

 private:
  ~WorkerThread() override;

  ThreadType GetDesiredThreadType() const;

  mutable std::atomic<int32_t> ref_count_{0};
  mutable Lock thread_lock_;
  PlatformThreadHandle thread_handle_ = nullptr;
  TimeTicks last_used_time_;
  RefPtr<WorkerThread> self_;
  AtomicFlag should_exit_;
  AtomicFlag join_called_;
  const TrackedRef<TaskTracker> task_tracker_;
  WorkerThreadObserver* observer_ = nullptr;
  const ThreadType thread_type_hint_;
  ThreadType current_thread_type_;
  const uint64_t sequence_num_;
  const void* const flow_id_;
  const std::unique_ptr<Delegate> delegate_;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_WORKER_THREAD_H_
