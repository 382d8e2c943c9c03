/*
 * Runs one pool thread: Start creates the OS thread, which enters RunThreadBody, takes an entry
 * routine chosen by label and background type, and loops in RunWorker, waiting on the delegate,
 * taking sources from it and running their tasks through the task tracker until exit, join or
 * completed shutdown. While sleeping, the delegate's WaitForWork purges the thread's allocator
 * caches after a delay that all workers of the process share: a minute from the process's first
 * worker sleep, then one second, rounded up to whole seconds. The worker is reference counted and
 * holds itself through self_ while its thread runs; thread_lock_ guards the handle, self_ and the
 * last-used time.
 */
#include "base/task/thread_pool/worker_thread.h"

#include <windows.h>

#include <algorithm>
#include <utility>

#include "base/check.h"
#include "base/check_op.h"
#include "base/memory/allocator/thread_cache.h"
#include "base/notreached.h"

namespace base {

namespace {

constexpr int64_t kMicrosecondsPerSecond = 1000000;
// Until a minute after the first worker sleep in the process, purges wait 60 s; afterwards 1 s,
// both before rounding.
constexpr TimeDelta kFirstMinute = TimeDelta::FromMinutes(1);
constexpr TimeDelta kPurgeDelayAfterFirstMinute = TimeDelta::FromSeconds(1);

// Microseconds on the tick clock of the first sleep of any worker; 0 while
// no worker has slept.
constinit std::atomic<int64_t> g_first_sleep_us{0};

TimeTicks FirstSleepTime(TimeTicks now, std::atomic<int64_t>& first_sleep_us) {
  int64_t first = first_sleep_us.load(std::memory_order_relaxed);
  if (first == 0) {
    // A tick reading of exactly 0 is stored as 1 µs so that it counts as
    // set; the difference does not matter to a 60-second window.
    const int64_t candidate =
        std::max<int64_t>(1, (now - TimeTicks()).InMicroseconds());
    // On failure compare_exchange_strong loads the stored value into `first`, so concurrent first
    // sleepers all return the value that won.
    if (first_sleep_us.compare_exchange_strong(first, candidate)) {
      first = candidate;
    }
  }
  return TimeTicks() + TimeDelta::FromMicroseconds(first);
}

// Distinct routines per label and background state, so that a stack trace
// shows what kind of worker a thread is. The volatile store keeps the
// compiler from folding them into one.
volatile int g_entry_marker = 0;

template <int kLabel, bool kBackground>
[[gnu::noinline]] void RunWorkerEntry(WorkerThread* worker) {
  // Each instantiation stores its own value, e.g. label 2 with background gives 5; cleared when
  // the loop returns.
  g_entry_marker = kLabel * 2 + (kBackground ? 1 : 0);
  worker->RunWorker();
  g_entry_marker = 0;
}

template <int kLabel>
void RunWorkerWithLabel(WorkerThread* worker, bool background) {
  if (background) {
    RunWorkerEntry<kLabel, true>(worker);
  } else {
    RunWorkerEntry<kLabel, false>(worker);
  }
}

}  // namespace

WorkerThread::Delegate::Delegate() {
  // Sleeping on it is idleness, not blocking.
  wake_up_event_.declare_only_used_while_idle();
}

WorkerThread::Delegate::~Delegate() = default;

void WorkerThread::Delegate::WaitForWork() {
  // With a Max sleep timeout and a 60.7 s purge delay: wait 60.7 s, purge if not woken, then wait
  // without limit. With a 5 ms timeout the single wait times out, the caches are purged and no
  // second wait follows.
  const TimeDelta sleep_time = GetSleepTimeout();
  const TimeDelta purge_delay = GetPurgeDelay(PlatformTicksNow());
  // A wake-up returns at once and skips the purge.
  if (TimedWait(std::min(sleep_time, purge_delay))) return;
  allocator::PurgeCurrentThreadCaches();
  if (purge_delay < sleep_time) {
    // The rest of the sleep timeout; Max stays Max.
    TimedWait(sleep_time.is_max() ? TimeDelta::Max()
                                  : sleep_time - purge_delay);
  }
}

bool WorkerThread::Delegate::TimedWait(TimeDelta wait_time) {
  return wake_up_event_.TimedWait(wait_time, FROM_HERE);
}

TimeDelta WorkerThread::Delegate::GetPurgeDelay(TimeTicks now) {
  return PurgeDelay(now, g_first_sleep_us);
}

// static
TimeDelta WorkerThread::Delegate::PurgeDelay(
    TimeTicks now, std::atomic<int64_t>& first_sleep_us) {
  const TimeTicks first_sleep = FirstSleepTime(now, first_sleep_us);
  // Strictly later: at exactly first sleep plus 60 s the first-minute delay still applies.
  const TimeDelta delay = now > first_sleep + kFirstMinute
                              ? kPurgeDelayAfterFirstMinute
                              : kFirstMinute;
  TimeTicks target = now + delay;
  // A target at the maximum cannot be rounded, so the unrounded delay is returned.
  if (target.is_max()) return delay;
  // Rounding up to a whole second makes workers that fall asleep at nearly
  // the same time purge together.
  const int64_t target_us = (target - TimeTicks()).InMicroseconds();
  int64_t remainder = target_us % kMicrosecondsPerSecond;
  // Keeps the remainder in [0, 1 s) for targets before the tick origin.
  if (remainder < 0) remainder += kMicrosecondsPerSecond;
  // E.g. first sleep 0.3 s, now 130.25 s: delay 1 s, target 131.25 s, remainder 0.25 s, target 132
  // s, result 1.75 s.
  if (remainder != 0) {
    target = target +
             TimeDelta::FromMicroseconds(kMicrosecondsPerSecond - remainder);
  }
  return target - now;
}

WorkerThread::WorkerThread(ThreadType thread_type_hint,
                           std::unique_ptr<Delegate> delegate,
                           TrackedRef<TaskTracker> task_tracker,
                           uint64_t sequence_num, const void* flow_id)
    : task_tracker_(std::move(task_tracker)),
      thread_type_hint_(thread_type_hint),
      current_thread_type_(thread_type_hint),
      sequence_num_(sequence_num),
      flow_id_(flow_id ? flow_id : this),
      delegate_(std::move(delegate)) {
  CHECK(task_tracker_);
  CHECK(delegate_);
  CHECK(thread_type_hint_ <= ThreadType::kAudioProcessing);
  // Lowered to kDefault when the tracker already reports shutdown started.
  current_thread_type_ = GetDesiredThreadType();
}

WorkerThread::~WorkerThread() {
  AutoLock lock(thread_lock_);
  // A worker that was never joined closes its handle; its thread ended
  // before the last reference (its own) went.
  if (thread_handle_) ::CloseHandle(thread_handle_);
}

void WorkerThread::AddRef() const {
  ref_count_.fetch_add(1, std::memory_order_relaxed);
}

void WorkerThread::Release() const {
  // acq_rel so the deleting thread sees every write made before the other releases.
  if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

bool WorkerThread::Start(RefPtr<SingleThreadTaskRunner> service_runner,
                         WorkerThreadObserver* observer) {
  // Only held for the call.
  service_runner = nullptr;
  AutoLock lock(thread_lock_);
  // With exit or join already asked for, success is reported without a thread, so a later join
  // returns at once.
  if (should_exit_.IsSet() || join_called_.IsSet()) return true;
  // A second Start on a started worker fails here.
  CHECK(!thread_handle_);
  observer_ = observer;
  // The running thread's reference to this worker; given up at the end of RunWorker, or below when
  // thread creation fails.
  self_ = this;
  if (!CreatePlatformThread(0, this, &thread_handle_, current_thread_type_)) {
    thread_handle_ = nullptr;
    self_ = nullptr;
    return false;
  }
  return true;
}

void WorkerThread::WakeUp() { delegate_->SignalWakeUp(); }

void WorkerThread::Cleanup() {
  should_exit_.Set();
  delegate_->SignalWakeUp();
}

void WorkerThread::JoinForTesting() {
  // The flag is set before the signal so the woken loop sees it in ShouldExit.
  join_called_.Set();
  delegate_->SignalWakeUp();
  PlatformThreadHandle handle = nullptr;
  {
    AutoLock lock(thread_lock_);
    // Taken under the lock so only one caller gets the handle and joins; the destructor then finds
    // none.
    handle = std::exchange(thread_handle_, nullptr);
  }
  if (!handle) return;
  Join(handle);
}

void WorkerThread::BeginUnusedPeriod() {
  AutoLock lock(thread_lock_);
  // EndUnusedPeriod stores a null time, which GetLastUsedTime reports while the worker is in use.
  last_used_time_ = PlatformTicksNow();
}

void WorkerThread::EndUnusedPeriod() {
  AutoLock lock(thread_lock_);
  last_used_time_ = TimeTicks();
}

TimeTicks WorkerThread::GetLastUsedTime() const {
  AutoLock lock(thread_lock_);
  return last_used_time_;
}

bool WorkerThread::ShouldExit() const {
  return should_exit_.IsSet() || join_called_.IsSet() ||
         task_tracker_->IsShutdownComplete();
}

ThreadType WorkerThread::GetDesiredThreadType() const {
  // Nothing may slow shutdown down.
  if (task_tracker_->HasShutdownStarted()) return ThreadType::kDefault;
  return thread_type_hint_;
}

void WorkerThread::UpdateThreadType() {
  const ThreadType desired = GetDesiredThreadType();
  // Skips the platform call when the type would not change.
  if (desired == current_thread_type_) return;
  SetCurrentThreadType(desired);
  current_thread_type_ = desired;
}

void WorkerThread::RunThreadBody() {
  // Only a kBackground hint counts; the type applied after shutdown starts does not change the
  // entry routine.
  const bool background = thread_type_hint_ == ThreadType::kBackground;
  switch (delegate_->GetThreadLabel()) {
    case ThreadLabel::kPooled:
      RunWorkerWithLabel<0>(this, background);
      break;
    case ThreadLabel::kShared:
      RunWorkerWithLabel<1>(this, background);
      break;
    case ThreadLabel::kDedicated:
      RunWorkerWithLabel<2>(this, background);
      break;
    case ThreadLabel::kSharedCom:
      RunWorkerWithLabel<3>(this, background);
      break;
    case ThreadLabel::kDedicatedCom:
      RunWorkerWithLabel<4>(this, background);
      break;
    default:
      NOTREACHED();
  }
}

void WorkerThread::RunWorker() {
  if (observer_) observer_->OnWorkerThreadMainEntry();
  delegate_->OnMainEntry(this);

  while (!ShouldExit()) {
    delegate_->WaitForWork();
    // A wake-up from Cleanup or JoinForTesting ends the loop here instead of asking for work.
    if (ShouldExit()) break;

    UpdateThreadType();
    RegisteredSource source = delegate_->GetWork(this);
    if (!source) {
      // Wake-ups that come from an exit request are not counted.
      if (!ShouldExit()) delegate_->RecordUnnecessaryWakeup();
      continue;
    }
    while (source) {
      RegisteredSource processed =
          task_tracker_->RunNextTask(std::move(source));
      // The delegate gets the processed source back and may answer the same or another source; the
      // worker keeps running tasks until it answers empty.
      source = delegate_->SwapProcessedTask(std::move(processed), this);
      // Checked after each task so a shutdown that starts mid-run lowers the type to kDefault
      // before the next task.
      UpdateThreadType();
    }
  }

  delegate_->OnMainExit(this);
  if (observer_) observer_->OnWorkerThreadMainExit();

  // May destroy this worker when its owner already let go.
  RefPtr<WorkerThread> self;
  {
    AutoLock lock(thread_lock_);
    // The local reference goes at the end of this block; when it is the last, the worker is
    // deleted, so nothing after it may touch members.
    self = std::move(self_);
  }
}

}  // namespace base
