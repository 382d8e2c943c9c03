/*
 * Hands out single-thread task runners whose tasks run on worker threads owned by this manager,
 * each worker driven by a delegate holding a priority queue of its ready sequences. A runner owns
 * one sequence: a post is admitted by the task tracker, delayed tasks wait in the delayed task
 * manager, and the task is then pushed into the sequence, which is queued on the worker's delegate
 * when it newly becomes ready. The worker loop drains that queue through GetWork and
 * SwapProcessedTask, while the COM delegate also turns window messages into tasks. The manager's
 * worker list holds the workers' references.
 */
#include "base/task/thread_pool/pooled_single_thread_task_runner_manager.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/feature_list.h"
#include "base/features.h"
#include "base/string_number_conversions.h"
#include "base/task/common/pool_task.h"
#include "base/task/thread_pool/pool_priority_queue.h"
#include "base/task/thread_pool/pool_sequence.h"
#include "base/task/thread_pool/thread_type_ceiling.h"
#include "base/win/scoped_com_initializer.h"

namespace base {

namespace {

// The live manager, so that runners of an earlier pool never reach into a
// later one. Written on the pool's owning thread.
std::atomic<PooledSingleThreadTaskRunnerManager*> g_manager{nullptr};
// Whether utility traits get workers of the utility type.
bool g_use_utility_thread_type = false;

// One row per worker environment: its thread-name suffix and the thread type its worker is created
// with.
struct Environment {
  const char* name_suffix;
  ThreadType thread_type;
};

// Indexed by GetEnvironmentIndex; the order must match the indices that function returns and the
// six rows of SharedWorkers.
constexpr Environment kEnvironments[] = {
    {"Foreground", ThreadType::kDefault},
    {"ForegroundBlocking", ThreadType::kDefault},
    {"Utility", ThreadType::kUtility},
    {"UtilityBlocking", ThreadType::kUtility},
    {"Background", ThreadType::kBackground},
    {"BackgroundBlocking", ThreadType::kBackground},
};

// Picks a row of kEnvironments: even indices for non-blocking traits, odd for traits that may
// block or use sync primitives. For example, effective priority 0 with kPreferBackground and
// may_block gives 5; effective priority 1 with kPreferBackground and the utility feature read at
// Start gives 3 when blocking and 2 otherwise; anything else gives 0 or 1.
size_t GetEnvironmentIndex(const TaskTraits& traits, ThreadType ceiling) {
  const uint32_t effective = EffectivePriority(traits, ceiling);
  const bool prefer_background =
      traits.thread_policy() == ThreadPolicy::kPreferBackground;
  const bool background = effective == 0 && prefer_background;
  const bool utility = !background && effective <= 1 && prefer_background &&
                       g_use_utility_thread_type;
  if (traits.may_block() || traits.with_base_sync_primitives()) {
    return background ? 5 : utility ? 3 : 1;
  }
  return background ? 4 : utility ? 2 : 0;
}

// Caps the key's priority at kHighest, so a larger stored value still converts to a valid
// TaskPriority; smaller values pass through unchanged.
TaskPriority KeyPriority(const SchedulingKey& key) {
  return static_cast<TaskPriority>(std::min<int32_t>(
      key.priority, static_cast<int32_t>(TaskPriority::kHighest)));
}

// A refused task's bound arguments may belong to another sequence: their
// destructors must not run here, so the task is kept forever instead.
void KeepRefusedTaskForever(PoolTask task) {
  static_cast<void>(new PoolTask(std::move(task)));
}

}  // namespace

// WorkerDelegate -----------------------------------------------------------

class PooledSingleThreadTaskRunnerManager::WorkerDelegate
    : public WorkerThread::Delegate {
 public:
  // The delegate is built before its worker exists; set_worker must follow before any wake-up is
  // attempted.
  WorkerDelegate(std::string thread_name, WorkerThread::ThreadLabel label,
                 TrackedRef<TaskTracker> task_tracker)
      : task_tracker_(std::move(task_tracker)),
        thread_name_(std::move(thread_name)),
        label_(label) {}

  // CreateRunner calls this under the manager lock right after making the worker, before any
  // runner can post to it, because PushAndWakeUp and WakeUpIfRunnable dereference worker_.
  void set_worker(WorkerThread* worker) { worker_ = worker; }

  // WorkerThread::Delegate:
  WorkerThread::ThreadLabel GetThreadLabel() const override { return label_; }

  void OnMainEntry(WorkerThread*) override {
    // Release pairs with the acquire load in RunsTasksInCurrentThread; until this store the id is
    // 0 and no thread is reported as the worker.
    thread_id_.store(GetCallingThreadId(), std::memory_order_release);
    SetCallingThreadName(thread_name_);
  }

  // Clears worker_awake_ when nothing is runnable, so the next push that makes work runnable
  // issues a fresh wake-up.
  RegisteredSource GetWork(WorkerThread*) override {
    AutoLock lock(lock_);
    return TakeWorkLockRequired(/*clear_awake_when_empty=*/true);
  }

  // Puts the sequence just run back into the queue when it still has work, then picks the next
  // source to run.
  RegisteredSource SwapProcessedTask(RegisteredSource source,
                                     WorkerThread* worker) override {
    if (source) {
      RegisteredSourceAndTransaction processed =
          RegisteredSourceAndTransaction::FromSource(std::move(source));
      if (processed.source.ShouldRequeue(PlatformTicksNow(),
                                         &processed.transaction)) {
        // The key is read while the transaction is still open; the transaction ends before lock_
        // is taken, so the sequence's lock and lock_ are not held together here.
        const SchedulingKey key = processed.source->SortKey();
        processed.transaction.End();
        AutoLock lock(lock_);
        queue_.Push(std::move(processed.source), key);
      }
    }
    {
      AutoLock lock(lock_);
      // A wake-up that arrived while busy must not cause a useless pass.
      wake_up_event_.Reset();
    }
    // Returns an empty source when nothing runnable is left, and that also marks the worker as not
    // awake.
    return GetWork(worker);
  }

  // Max means the worker sleeps until woken rather than on a timer.
  TimeDelta GetSleepTimeout() override { return TimeDelta::Max(); }

  // Queues `source` and wakes the worker when it sleeps and can run it.
  void PushAndWakeUp(RegisteredSourceAndTransaction source) {
    const SchedulingKey key = source.source->SortKey();
    source.transaction.End();
    bool wake = false;
    {
      AutoLock lock(lock_);
      queue_.Push(std::move(source.source), key);
      // True only when the worker was not marked awake and the head of the queue may run now;
      // setting the flag under lock_ means concurrent pushes issue one WakeUp between them.
      wake = MarkAwakeIfRunnableLockRequired();
    }
    // Woken after lock_ is released, in line with the manager's rule that no lock is held while a
    // worker is woken.
    if (wake) worker_->WakeUp();
  }

  // Called by DidUpdateCanRunPolicy for every worker: queued work whose priority was held back by
  // the task tracker may now be allowed.
  void WakeUpIfRunnable() {
    bool wake = false;
    {
      AutoLock lock(lock_);
      wake = MarkAwakeIfRunnableLockRequired();
    }
    if (wake) worker_->WakeUp();
  }

  // Used by JoinForTesting before the worker is joined, so sequences still in this queue are
  // flushed when the queue is destroyed.
  void EnableFlushOnDestroy() {
    AutoLock lock(lock_);
    queue_.EnableFlushOnDestroy();
  }

  // Compares against the id stored in OnMainEntry; before that the id is 0, so the answer is false
  // on every thread.
  bool RunsTasksInCurrentThread() const {
    const uint32_t id = thread_id_.load(std::memory_order_acquire);
    return id != 0 && id == GetCallingThreadId();
  }

 protected:
  // An empty queue is never runnable; otherwise the task tracker decides from the head's priority,
  // capped by KeyPriority.
  bool CanRunNextLockRequired() const {
    return !queue_.IsEmpty() &&
           task_tracker_->CanRunPriority(KeyPriority(queue_.PeekKey()));
  }

  // Returns true only on the change from not awake to awake, so the caller knows it must wake the
  // worker.
  bool MarkAwakeIfRunnableLockRequired() {
    if (worker_awake_ || !CanRunNextLockRequired()) return false;
    worker_awake_ = true;
    return true;
  }

  // With `clear_awake_when_empty` false the awake flag is kept, which the COM delegate uses when
  // it may still find a window message after this check.
  RegisteredSource TakeWorkLockRequired(bool clear_awake_when_empty) {
    if (!CanRunNextLockRequired()) {
      if (clear_awake_when_empty) worker_awake_ = false;
      return RegisteredSource();
    }
    RegisteredSource source = queue_.PopSource();
    // BeginRun is called before the source leaves the locked section, so the source is marked as
    // running by the time GetWork returns it.
    source.BeginRun();
    return source;
  }

  const TrackedRef<TaskTracker> task_tracker_;
  Lock lock_;
  // True from the moment a wake-up is issued or the worker begins a pass until a pass finds
  // nothing runnable; guarded by lock_.
  bool worker_awake_ = false;

 private:
  const std::string thread_name_;
  const WorkerThread::ThreadLabel label_;
  WorkerThread* worker_ = nullptr;
  // Holds only sequences that have work; ordered by the SchedulingKey each was pushed with.
  PoolPriorityQueue queue_;
  // 0 until the worker thread enters its main function.
  std::atomic<uint32_t> thread_id_{0};
};

// ComWorkerDelegate --------------------------------------------------------

class PooledSingleThreadTaskRunnerManager::ComWorkerDelegate
    : public WorkerDelegate {
 public:
  // The message pump sequence has no runner and runs in parallel mode; it wraps each window
  // message taken from this thread's queue as a task.
  ComWorkerDelegate(std::string thread_name, WorkerThread::ThreadLabel label,
                    TrackedRef<TaskTracker> task_tracker)
      : WorkerDelegate(std::move(thread_name), label, std::move(task_tracker)),
        message_pump_sequence_(MakeRefCounted<PoolSequence>(
            TaskTraits().WithMayBlock(), nullptr, ExecutionMode::kParallel)) {}

  // COM is initialized on the worker thread itself, after the base entry has recorded the thread
  // id and name.
  void OnMainEntry(WorkerThread* worker) override {
    WorkerDelegate::OnMainEntry(worker);
    com_.emplace();
    if (!com_->Succeeded()) {
      // The static crash key is allocated once per process; the failing HRESULT is recorded in it
      // as a signed decimal before the CHECK fails.
      static debug::CrashKey* key = debug::AllocateCrashKey(
          "WorkerThreadCOMDelegate-hr", debug::CrashKeySize::Size32);
      debug::ScopedCrashKey scoped(
          key, SignedIntToDecimalString(static_cast<int32_t>(com_->hr())));
      CHECK(com_->Succeeded());
    }
  }

  // Alternates pool tasks and window messages. Trace: with get_work_first_ true, a pool task is
  // taken and the flag goes false; the next call skips the pool, finds a message and sets the flag
  // true; the next takes a pool task again. If a message was found, it is run. If no message came,
  // a false flag leads to a pool task, while a true flag means the pool was already found empty,
  // so the worker is marked not awake.
  RegisteredSource GetWork(WorkerThread*) override {
    {
      AutoLock lock(lock_);
      // Marked awake for the whole pass, so pushes that arrive while messages are checked do not
      // issue extra wake-ups.
      worker_awake_ = true;
      if (get_work_first_) {
        RegisteredSource source =
            TakeWorkLockRequired(/*clear_awake_when_empty=*/false);
        if (source) {
          get_work_first_ = false;
          return source;
        }
      }
    }
    // Only this thread reads its message queue: no lock needed.
    RegisteredSource message_source = GetWorkFromWindowsMessageQueue();
    // Pool tasks and messages alternate, so neither starves the other.
    if (message_source) get_work_first_ = true;

    AutoLock lock(lock_);
    if (message_source) {
      message_source.BeginRun();
      return message_source;
    }
    // The flag is still true only when this pass already found the pool empty and no message came.
    if (get_work_first_) {
      worker_awake_ = false;
      return RegisteredSource();
    }
    return TakeWorkLockRequired(/*clear_awake_when_empty=*/true);
  }

  void WaitForWork() override {
    // GetSleepTimeout returns Max here, so the wait is INFINITE; otherwise a timeout of 2500
    // microseconds, for example, waits 2 ms, and the CHECK keeps the count below INFINITE.
    const TimeDelta timeout = GetSleepTimeout();
    DWORD milliseconds = INFINITE;
    if (!timeout.is_max()) {
      const int64_t ms = timeout.InMicroseconds() / 1000;
      CHECK(ms >= 0 && ms < static_cast<int64_t>(INFINITE));
      milliseconds = static_cast<DWORD>(ms);
    }
    // Any input or message wakes the thread as well as a pool task.
    constexpr DWORD kWakeMask = 0x1CFF;
    // The wait returns on the worker's wake-up event or on the message input selected by the mask.
    HANDLE event = wake_up_event_.handle();
    ::MsgWaitForMultipleObjectsEx(1, &event, milliseconds, kWakeMask, 0);
  }

  // COM is released on the same thread that initialized it.
  void OnMainExit(WorkerThread*) override { com_.reset(); }

 private:
  // Removes one message for any window of this thread and wraps its translate and dispatch into a
  // task on the message pump sequence.
  RegisteredSource GetWorkFromWindowsMessageQueue() {
    MSG message;
    // A null window and a 0..0 filter accept every message of the calling thread.
    if (!::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      return RegisteredSource();
    }
    PoolTask task(FROM_HERE,
                  BindOnce(
                      [](MSG message) {
                        ::TranslateMessage(&message);
                        ::DispatchMessageW(&message);
                      },
                      message),
                  TimeTicksNow(), TimeDelta());
    // Message tasks are admitted as skip-on-shutdown, so messages are no longer dispatched once
    // shutdown starts.
    if (!task_tracker_->AdmitPost(task,
                                  TaskShutdownBehavior::kSkipOnShutdown)) {
      KeepRefusedTaskForever(std::move(task));
      return RegisteredSource();
    }
    // The sequence is marked ready and registered before the task is pushed, all under one
    // transaction.
    SourceTransaction transaction = message_pump_sequence_->LockSource();
    transaction.MarkReady();
    RegisteredSource registered =
        task_tracker_->RegisterSource(message_pump_sequence_);
    // A failed registration returns no work, and the message's task is dropped with this scope.
    if (!registered) return RegisteredSource();
    message_pump_sequence_->PushTask(transaction, std::move(task));
    return registered;
  }

  // Read and written only from GetWork, on the worker thread. True means a pool task is tried
  // first.
  bool get_work_first_ = true;
  const RefPtr<PoolSequence> message_pump_sequence_;
  // Holds COM from OnMainEntry until OnMainExit.
  std::optional<win::ComInitializer> com_;
};

// Runner -------------------------------------------------------------------

class PooledSingleThreadTaskRunnerManager::Runner
    : public SingleThreadTaskRunner {
 public:
  // Each runner owns one single-thread sequence that names this runner; a shared worker hosts the
  // sequences of many runners.
  Runner(PooledSingleThreadTaskRunnerManager* manager, const TaskTraits& traits,
         WorkerThread* worker, SingleThreadTaskRunnerThreadMode mode)
      : manager_(manager),
        worker_(worker),
        mode_(mode),
        sequence_(MakeRefCounted<PoolSequence>(traits, this,
                                               ExecutionMode::kSingleThread)) {}

  bool PostDelayedTask(const Location& from_here, OnceClosure task,
                       TimeDelta delay) override {
    // Refused once another manager, or none, is the live one.
    if (!ManagerAlive()) return false;
    return PostTask(PoolTask(from_here, std::move(task), TimeTicksNow(), delay,
                             DefaultTaskLeeway()));
  }

  bool PostNonNestableDelayedTask(const Location& from_here, OnceClosure task,
                                  TimeDelta delay) override {
    // A worker never nests.
    return PostDelayedTask(from_here, std::move(task), delay);
  }

  bool PostDelayedTaskAt(DelayedTaskAccess, const Location& from_here,
                         OnceClosure task, TimeTicks delayed_run_time,
                         DelayPolicy policy) override {
    if (!ManagerAlive()) return false;
    return PostTask(PoolTask(from_here, std::move(task), TimeTicksNow(),
                             delayed_run_time, DefaultTaskLeeway(), policy));
  }

  // Answers true only on this runner's worker thread, so on a shared worker every runner sharing
  // it answers true there.
  bool RunsTasksInCurrentSequence() const override {
    return ManagerAlive() && delegate()->RunsTasksInCurrentThread();
  }

 private:
  ~Runner() override {
    // Only a dedicated runner gives its worker back; shared workers stay registered until the
    // manager releases them.
    if (mode_ == SingleThreadTaskRunnerThreadMode::kDedicated &&
        ManagerAlive()) {
      manager_->UnregisterWorkerThread(worker_);
    }
  }

  // A runner from an earlier manager compares unequal once its manager has been destroyed or a new
  // one has been constructed.
  bool ManagerAlive() const { return g_manager.load() == manager_; }

  WorkerDelegate* delegate() const {
    // The cast holds because CreateRunner gives every worker a WorkerDelegate or a
    // ComWorkerDelegate.
    return static_cast<WorkerDelegate*>(worker_->delegate());
  }

  // Admission uses the sequence's shutdown behavior, taken from the traits the runner was made
  // with.
  bool PostTask(PoolTask task) {
    TaskTracker* tracker = manager_->task_tracker_.get();
    if (!tracker->AdmitPost(task, sequence_->shutdown_behavior())) {
      KeepRefusedTaskForever(std::move(task));
      return false;
    }
    if (task.is_delayed()) {
      // The callback holds a RefPtr to this runner, so the runner outlives the wait and its task
      // is posted when ripe.
      manager_->delayed_task_manager_->AddDelayedTask(
          std::move(task),
          BindOnce([](RefPtr<Runner> runner,
                      PoolTask ripe) { runner->PostTaskNow(std::move(ripe)); },
                   RefPtr<Runner>(this)));
      return true;
    }
    return PostTaskNow(std::move(task));
  }

  bool PostTaskNow(PoolTask task) {
    // Checked again because a delayed task reaches here later, after the manager may have gone.
    if (!ManagerAlive()) return false;
    TaskTracker* tracker = manager_->task_tracker_.get();
    // Asked before the sequence is marked for queueing, so that a refusal
    // never leaves it marked with no queue holding it.
    if (!tracker->AdmitPostNow(task, sequence_->effective_priority())) {
      return false;
    }
    SourceTransaction transaction = sequence_->LockSource();
    RegisteredSource registered;
    // A source is registered only when MarkReady reports the sequence newly ready; otherwise the
    // task is only pushed and the sequence's existing queue entry or run picks it up.
    if (transaction.MarkReady()) {
      registered = tracker->RegisterSource(sequence_);
      if (!registered) return false;
    }
    // The task is pushed before PushAndWakeUp reads the sort key and ends the transaction, so the
    // key reflects this task and the worker cannot pop an empty sequence.
    sequence_->PushTask(transaction, std::move(task));
    if (registered) {
      delegate()->PushAndWakeUp(
          {std::move(registered), std::move(transaction)});
    }
    return true;
  }

  PooledSingleThreadTaskRunnerManager* const manager_;
  WorkerThread* const worker_;
  const SingleThreadTaskRunnerThreadMode mode_;
  const RefPtr<PoolSequence> sequence_;
};

// Manager ------------------------------------------------------------------

PooledSingleThreadTaskRunnerManager::PooledSingleThreadTaskRunnerManager(
    TrackedRef<TaskTracker> task_tracker,
    internal::DelayedTaskManager* delayed_task_manager)
    : task_tracker_(std::move(task_tracker)),
      delayed_task_manager_(delayed_task_manager) {
  // Publishing this pointer makes runners of any earlier manager fail ManagerAlive.
  g_manager.store(this);
}

PooledSingleThreadTaskRunnerManager::~PooledSingleThreadTaskRunnerManager() {
  PooledSingleThreadTaskRunnerManager* expected = this;
  // Clears the pointer only if it still names this manager, leaving a newer manager published.
  g_manager.compare_exchange_strong(expected, nullptr);
  g_use_utility_thread_type = false;
  std::vector<RefPtr<WorkerThread>> workers;
  {
    AutoLock lock(lock_);
    // Swapped out under the lock so Cleanup runs without lock_ held.
    workers.swap(workers_);
  }
  // Workers that were not joined leave their loop, so that the task
  // tracker they refer to can go.
  for (RefPtr<WorkerThread>& worker : workers) worker->Cleanup();
}

// `service_task_runner` is not used here.
void PooledSingleThreadTaskRunnerManager::Start(
    RefPtr<SingleThreadTaskRunner> /*service_task_runner*/,
    WorkerThreadObserver* observer) {
  observer_ = observer;
  // Read at Start, so runners created before Start never get a utility environment.
  g_use_utility_thread_type =
      FeatureList::IsFeatureEnabled(kUseUtilityThreadGroup);
  std::vector<RefPtr<WorkerThread>> workers;
  {
    AutoLock lock(lock_);
    // Set under the same lock as the copy: a worker made afterwards is started by CreateRunner and
    // is not in the copy, so no worker is started twice.
    started_ = true;
    workers = workers_;
  }
  for (RefPtr<WorkerThread>& worker : workers) {
    // Started outside lock_, as the manager's lock is never held while a worker starts.
    worker->Start(nullptr, observer_);
  }
}

RefPtr<SingleThreadTaskRunner>
PooledSingleThreadTaskRunnerManager::CreateSingleThreadTaskRunner(
    const TaskTraits& traits, SingleThreadTaskRunnerThreadMode mode) {
  return CreateRunner(traits, mode, /*com=*/false);
}

RefPtr<SingleThreadTaskRunner>
PooledSingleThreadTaskRunnerManager::CreateComStaTaskRunner(
    const TaskTraits& traits, SingleThreadTaskRunnerThreadMode mode) {
  return CreateRunner(traits, mode, /*com=*/true);
}

RefPtr<SingleThreadTaskRunner>
PooledSingleThreadTaskRunnerManager::CreateRunner(
    const TaskTraits& traits, SingleThreadTaskRunnerThreadMode mode, bool com) {
  // The ceiling comes from the calling thread, so the environment depends on the thread that
  // creates the runner.
  const ThreadType ceiling = GetCurrentThreadTypeCeiling();
  const bool shared = mode == SingleThreadTaskRunnerThreadMode::kShared;
  const size_t environment = GetEnvironmentIndex(traits, ceiling);
  // Column 0 holds continue-on-shutdown runners and column 1 all others, so those two kinds never
  // share a worker.
  const size_t shutdown_class =
      traits.shutdown_behavior() == TaskShutdownBehavior::kContinueOnShutdown
          ? 0
          : 1;
  WorkerThread* worker = nullptr;
  RefPtr<WorkerThread> to_start;
  {
    AutoLock lock(lock_);
    // Dedicated runners get no slot and always make a new worker.
    WorkerThread** slot =
        shared ? &(com ? shared_com_workers_
                       : shared_workers_)[environment][shutdown_class]
               : nullptr;
    if (slot && *slot) {
      worker = *slot;
    } else {
      std::string name =
          com ? "ThreadPoolSingleThreadCOMSTA" : "ThreadPoolSingleThread";
      if (shared) name += "Shared";
      name += kEnvironments[environment].name_suffix;
      // The counter grows for every worker made and is never reused. Traced: the first shared,
      // non-COM, environment 0 worker is named "ThreadPoolSingleThreadSharedForeground0".
      name += SignedIntToDecimalString(next_worker_id_++);
      WorkerThread::ThreadLabel label;
      std::unique_ptr<WorkerDelegate> delegate;
      if (com) {
        label = shared ? WorkerThread::ThreadLabel::kSharedCom
                       : WorkerThread::ThreadLabel::kDedicatedCom;
        delegate = std::make_unique<ComWorkerDelegate>(std::move(name), label,
                                                       task_tracker_);
      } else {
        label = shared ? WorkerThread::ThreadLabel::kShared
                       : WorkerThread::ThreadLabel::kDedicated;
        delegate = std::make_unique<WorkerDelegate>(std::move(name), label,
                                                    task_tracker_);
      }
      WorkerDelegate* raw_delegate = delegate.get();
      // The last argument is the worker's position in workers_ at creation.
      auto new_worker = MakeRefCounted<WorkerThread>(
          kEnvironments[environment].thread_type, std::move(delegate),
          task_tracker_, workers_.size());
      raw_delegate->set_worker(new_worker.get());
      worker = new_worker.get();
      workers_.push_back(new_worker);
      if (slot) *slot = worker;
      // Before Start, the worker waits in workers_ and Start launches it.
      if (started_) to_start = std::move(new_worker);
    }
  }
  if (to_start) to_start->Start(nullptr, observer_);
  // The runner keeps a raw worker pointer; workers_ holds the reference that keeps the worker
  // alive.
  return MakeRefCounted<Runner>(this, traits, worker, mode);
}

void PooledSingleThreadTaskRunnerManager::DidUpdateCanRunPolicy() {
  std::vector<RefPtr<WorkerThread>> workers;
  {
    AutoLock lock(lock_);
    // Before Start no worker runs, so there is nothing to wake.
    if (!started_) return;
    workers = workers_;
  }
  for (RefPtr<WorkerThread>& worker : workers) {
    // Woken outside lock_, over a copy of the list.
    static_cast<WorkerDelegate*>(worker->delegate())->WakeUpIfRunnable();
  }
}

// Called from a dedicated runner's destructor and from ReleaseSharedWorkers; the CHECK fails for a
// worker already removed.
void PooledSingleThreadTaskRunnerManager::UnregisterWorkerThread(
    WorkerThread* worker) {
  RefPtr<WorkerThread> removed;
  {
    AutoLock lock(lock_);
    auto it = std::find_if(
        workers_.begin(), workers_.end(),
        [worker](const RefPtr<WorkerThread>& w) { return w.get() == worker; });
    CHECK(it != workers_.end());
    removed = std::move(*it);
    workers_.erase(it);
  }
  // Exits when idle; its own reference keeps it alive until then.
  removed->Cleanup();
}

void PooledSingleThreadTaskRunnerManager::JoinForTesting() {
  // A copy: the workers stay registered while they are joined, so that a
  // dedicated runner whose last reference goes meanwhile (on its own
  // worker, as its sequence runs dry) still finds its worker.
  std::vector<RefPtr<WorkerThread>> workers;
  {
    AutoLock lock(lock_);
    workers = workers_;
  }
  for (RefPtr<WorkerThread>& worker : workers) {
    // Set before each join so queued sequences are flushed when the worker's queue is destroyed.
    static_cast<WorkerDelegate*>(worker->delegate())->EnableFlushOnDestroy();
    worker->JoinForTesting();
  }
  // Done after the join, so shared workers are unregistered only once idle.
  ReleaseSharedWorkers();
}

// Empties both shared tables under the lock, so later shared runners get new workers, then
// unregisters each old one outside it, since UnregisterWorkerThread takes lock_ itself.
void PooledSingleThreadTaskRunnerManager::ReleaseSharedWorkers() {
  SharedWorkers shared = {};
  SharedWorkers shared_com = {};
  {
    AutoLock lock(lock_);
    std::swap(shared, shared_workers_);
    std::swap(shared_com, shared_com_workers_);
  }
  for (SharedWorkers* table : {&shared, &shared_com}) {
    for (auto& row : *table) {
      for (WorkerThread* worker : row) {
        if (worker) UnregisterWorkerThread(worker);
      }
    }
  }
}

size_t PooledSingleThreadTaskRunnerManager::num_workers_for_testing() {
  AutoLock lock(lock_);
  return workers_.size();
}

}  // namespace base
