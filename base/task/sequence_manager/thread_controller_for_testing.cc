/*
 * Drives a sequence manager's task source on the calling thread without a message pump.
 * ScheduleWork and Quit signal an auto-reset event that Run sleeps on. A shared WorkRequestGate
 * decides which work requests get a signal, and each pass of Run or RunUntilIdle tells the gate
 * when work starts and whether more is ready now. RunOneTask selects and runs tasks one at a time.
 * SetSequencedTaskSource has to come before either run method, because both call into the source.
 */
#include "base/task/sequence_manager/thread_controller_for_testing.h"

#include <utility>

#include "base/task/sequence_manager/sequenced_task_source.h"
#include "base/threading/thread_restrictions.h"

namespace base::sequence_manager::internal {

ThreadControllerForTesting::ThreadControllerForTesting(const TickClock* clock)
    : associated_thread_(AssociatedThreadId::CreateUnbound()),
      clock_(clock),
      gate_(associated_thread_),
      wake_up_(WaitableEvent::ResetPolicy::kAutomatic,
               WaitableEvent::InitialState::kNotSignaled) {}

ThreadControllerForTesting::~ThreadControllerForTesting() = default;

void ThreadControllerForTesting::Bind() {
  {
    AutoLock hold(runner_lock_);
    // A runner stored before Bind is installed here. If no runner was stored, no handle is made.
    if (default_runner_) handle_.emplace(default_runner_);
  }
  // When the gate answers kScheduleWork, the event is signalled so that the request is not lost.
  // The next wait in Run then returns at once.
  if (gate_.Bind() == WorkRequestGate::Answer::kScheduleWork) {
    wake_up_.Signal();
  }
}

void ThreadControllerForTesting::ScheduleWork() {
  if (gate_.OnWorkRequested() != WorkRequestGate::Answer::kScheduleWork) {
    return;
  }
  // Only requests that passed the gate are counted, so schedule_work_count() reports wake-ups, not
  // calls. Relaxed order is enough for a plain counter.
  schedule_work_count_.fetch_add(1, std::memory_order_relaxed);
  wake_up_.Signal();
}

void ThreadControllerForTesting::SetNextDelayedDoWork(
    LazyNow*, std::optional<WakeUp> wake_up) {
  if (wake_up) {
    next_delayed_run_time_ = wake_up->earliest_time();
  } else {
    next_delayed_run_time_.reset();
  }
}

void ThreadControllerForTesting::SetSequencedTaskSource(
    SequencedTaskSource* source) {
  source_ = source;
}

void ThreadControllerForTesting::SetDefaultTaskRunner(
    RefPtr<SingleThreadTaskRunner> runner) {
  AutoLock hold(runner_lock_);
  default_runner_ = std::move(runner);
  // Only the bound thread swaps the handle. The old handle is destroyed before the new one is
  // made, because the optional holds one at a time.
  if (associated_thread_->IsBound() &&
      associated_thread_->IsBoundToCurrentThread()) {
    handle_.reset();
    handle_.emplace(default_runner_);
  }
}

bool ThreadControllerForTesting::RunsTasksInCurrentSequence() {
  return associated_thread_->IsBoundToCurrentThread();
}

RefPtr<SingleThreadTaskRunner>
ThreadControllerForTesting::GetDefaultTaskRunner() {
  AutoLock hold(runner_lock_);
  return default_runner_;
}

void ThreadControllerForTesting::AddNestingObserver(NestingObserver* observer) {
  nesting_observer_ = observer;
}

void ThreadControllerForTesting::RemoveNestingObserver(NestingObserver*) {
  nesting_observer_ = nullptr;
}

void ThreadControllerForTesting::EnterNestedLoop() {
  if (nesting_observer_) nesting_observer_->OnBeginNestedRunLoop();
}

void ThreadControllerForTesting::ExitNestedLoop() {
  if (nesting_observer_) nesting_observer_->OnExitNestedRunLoop();
}

bool ThreadControllerForTesting::RunOneTask() {
  LazyNow lazy_now(clock_);
  std::optional<SequencedTaskSource::SelectedTask> selected =
      source_->SelectNextTask(lazy_now);
  if (!selected) return false;
  // The task callback is moved out and run once. DidRunTask gets a fresh LazyNow, so it sees the
  // time after the task rather than the selection time.
  std::move(selected->task.task).Run();
  LazyNow after(clock_);
  source_->DidRunTask(after);
  return true;
}

int ThreadControllerForTesting::RunUntilIdle() {
  int ran = 0;
  gate_.OnWorkStarted();
  source_->OnBeginWork();
  while (RunOneTask()) ++ran;
  LazyNow lazy_now(clock_);
  const std::optional<WakeUp> next = source_->GetPendingWakeUp(&lazy_now);
  // The gate learns whether a task is ready now. Its answer is not used, since RunUntilIdle
  // returns instead of waiting.
  gate_.DidCheckForMoreWork(next && next->is_immediate());
  // OnIdle runs only when nothing is immediately ready.
  if (!next || !next->is_immediate()) source_->OnIdle();
  return ran;
}

void ThreadControllerForTesting::Run() {
  while (!quit_.load()) {
    gate_.OnWorkStarted();
    source_->OnBeginWork();
    // Quit is checked between tasks, so a task that calls Quit ends the pass and the remaining
    // tasks stay queued.
    while (!quit_.load() && RunOneTask()) {
    }
    if (quit_.load()) break;
    LazyNow lazy_now(clock_);
    const std::optional<WakeUp> next = source_->GetPendingWakeUp(&lazy_now);
    const bool immediate = next && next->is_immediate();
    // Loop again without sleeping when the gate asks for work, for example after a request that
    // arrived during this pass, or when a task is ready now.
    if (gate_.DidCheckForMoreWork(immediate) ==
            WorkRequestGate::Answer::kScheduleWork ||
        immediate) {
      continue;
    }
    // A true answer means idle work ran and may have made tasks ready, so the loop checks again.
    if (source_->OnIdle()) continue;
    ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow(FROM_HERE);
    if (next) {
      // Sleeps until the next delayed task's earliest time, or until ScheduleWork or Quit signals.
      // For example, an earliest time 50 ms after NowTicks waits at most 50 ms.
      wake_up_.TimedWait(next->earliest_time() - clock_->NowTicks());
    } else {
      wake_up_.Wait();
    }
  }
  // Cleared so that a later Run does not exit at once.
  quit_.store(false);
}

void ThreadControllerForTesting::Quit() {
  // quit_ is stored before Signal so that the woken loop sees it.
  quit_.store(true);
  wake_up_.Signal();
}

}  // namespace base::sequence_manager::internal
