/*
 * Drives nested loops on top of the thread's registered delegate: each Run pushes the loop onto
 * the delegate's stack of active loops, hands control to the delegate, and pops the loop on
 * return. Quit stops the delegate only when the loop is the innermost running one; an outer loop
 * that was quit is stopped from AfterRun once the loops above it return. Calls from other
 * sequences are posted to the loop's origin runner, and quit closures go through a weak pointer.
 */
#include "base/task/run_loop.h"

#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/task/single_thread_task_runner.h"
#include "base/trace_event/trace_event.h"

namespace base {

namespace {

// The delegate registered on this thread; loops copy it when constructed, so a loop made before
// registration keeps null and fails the check in BeforeRun.
constinit thread_local RunLoop::Delegate* g_current_delegate = nullptr;

constexpr char kFlowCategory[] = "toplevel.flow";

// An instant event of the loop's flow.
void TraceFlowInstant(const char* name, const RunLoop* loop) {
  TRACE_EVENT_FLOW_BEGIN(kFlowCategory, name, loop);
}

}  // namespace

RunLoop::Delegate::Delegate() = default;

RunLoop::Delegate::~Delegate() {
  // Clearing the thread-local lets a later delegate register on the same thread.
  if (bound_ && g_current_delegate == this) g_current_delegate = nullptr;
}

bool RunLoop::Delegate::ShouldQuitWhenIdle() {
  CHECK(!active_run_loops_.empty()) << "no run loop is running";
  const RunLoop* const innermost = active_run_loops_.back();
  // Only the innermost loop is asked: an outer loop that asked to quit when idle waits until it is
  // innermost again.
  if (!innermost->quit_when_idle_) return false;
  TraceFlowInstant("RunLoop_ExitedOnIdle", innermost);
  return true;
}

// static
void RunLoop::Delegate::RegisterForCurrentThread(Delegate* delegate) {
  CHECK(!delegate->bound_) << "a run-loop delegate is bound only once";
  CHECK(!g_current_delegate) << "the thread already has a run-loop delegate";
  delegate->bound_ = true;
  g_current_delegate = delegate;
}

RunLoop::RunLoop(RunLoopType type)
    : delegate_(g_current_delegate),
      type_(type),
      origin_task_runner_(GetCurrentSingleThreadTaskRunner()) {}

RunLoop::~RunLoop() {
  // Quit closures still in flight become no-ops.
  weak_factory_.InvalidateWeakPointers();
}

void RunLoop::Run(const Location& location) {
  const bool traced = trace_event::TraceCategoryEnabled("test");
  if (traced) trace_event::AddBeginEvent("test", "RunLoop::Run", location);
  if (BeforeRun()) {
    // The outermost loop (stack size 1) always allows application tasks; a nested loop (size 2 or
    // more) passes true only when it is of the nestable type.
    const bool application_tasks_allowed =
        delegate_->active_run_loops_.size() == 1 ||
        type_ == RunLoopType::kNestableTasksAllowed;
    delegate_->Run(application_tasks_allowed, TimeDelta::Max());
    AfterRun();
  }
  if (traced) trace_event::AddEndEvent("test");
}

bool RunLoop::BeforeRun() {
  CHECK(delegate_) << "RunLoop on a thread that runs no tasks";
  // A loop whose Quit came before Run returns without touching the stack; quit_called_ stays set,
  // so a second Run of a quit loop also returns at once.
  if (quit_called_) {
    TraceFlowInstant("RunLoop_ExitedEarly", this);
    return false;
  }
  delegate_->active_run_loops_.push_back(this);
  if (delegate_->active_run_loops_.size() > 1) {
    for (NestingObserver& observer : delegate_->nesting_observers_) {
      observer.OnBeginNestedRunLoop();
    }
    // Queued application tasks get their chance in the nested loop.
    if (type_ == RunLoopType::kNestableTasksAllowed) {
      delegate_->EnsureWorkScheduled();
    }
  }
  running_ = true;
  return true;
}

void RunLoop::AfterRun() {
  running_ = false;
  TraceFlowInstant("RunLoop_Exited", this);
  std::vector<RunLoop*>& active = delegate_->active_run_loops_;
  CHECK(!active.empty()) << "run-loop stack out of order";
  active.pop_back();
  if (active.empty()) return;
  for (NestingObserver& observer : delegate_->nesting_observers_) {
    observer.OnExitNestedRunLoop();
  }
  // An outer loop that was told to quit while this one ran quits now.
  if (active.back()->quit_called_) delegate_->Quit();
}

bool RunLoop::IsInnermost() const {
  return !delegate_->active_run_loops_.empty() &&
         delegate_->active_run_loops_.back() == this;
}

void RunLoop::Quit() {
  if (!origin_task_runner_->RunsTasksInCurrentSequence()) {
    origin_task_runner_->PostTask(
        FROM_HERE, BindOnce([](RunLoop* loop) { loop->Quit(); }, this));
    return;
  }
  TraceFlowInstant("RunLoop::Quit", this);
  quit_called_ = true;
  // Off the innermost loop only the flag is set; the AfterRun of the loop above sees it and stops
  // the delegate then.
  if (running_ && IsInnermost()) delegate_->Quit();
}

void RunLoop::QuitWhenIdle() {
  if (!origin_task_runner_->RunsTasksInCurrentSequence()) {
    origin_task_runner_->PostTask(
        FROM_HERE, BindOnce([](RunLoop* loop) { loop->QuitWhenIdle(); }, this));
    return;
  }
  TraceFlowInstant("RunLoop::QuitWhenIdle", this);
  quit_when_idle_ = true;
}

RepeatingClosure RunLoop::MakeQuitClosure() {
  // The weak pointer turns the quit into a no-op once the loop is destroyed, and the proxy runs it
  // at once on the origin sequence or posts it there from any other.
  return BindRepeating(
      &ProxyToTaskRunner, origin_task_runner_,
      BindRepeating(&RunLoop::Quit, weak_factory_.GetWeakPointer()));
}

RepeatingClosure RunLoop::MakeQuitWhenIdleClosure() {
  return BindRepeating(
      &ProxyToTaskRunner, origin_task_runner_,
      BindRepeating(&RunLoop::QuitWhenIdle, weak_factory_.GetWeakPointer()));
}

// static
bool RunLoop::IsNestedOnCurrentThread() {
  return g_current_delegate && g_current_delegate->active_run_loops_.size() > 1;
}

// static
void RunLoop::AddNestingObserverOnCurrentThread(NestingObserver* observer) {
  CHECK(g_current_delegate);
  g_current_delegate->nesting_observers_.AddObserver(observer);
}

// static
void RunLoop::RemoveNestingObserverOnCurrentThread(NestingObserver* observer) {
  CHECK(g_current_delegate);
  g_current_delegate->nesting_observers_.RemoveObserver(observer);
}

void ProxyToTaskRunner(const RefPtr<SingleThreadTaskRunner>& runner,
                       OnceClosure closure) {
  if (runner->RunsTasksInCurrentSequence()) {
    std::move(closure).Run();
    return;
  }
  runner->PostTask(FROM_HERE, std::move(closure));
}

}  // namespace base
