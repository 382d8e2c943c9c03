/*
 * Watches one handle through a trap that the watcher creates once and reuses, adding one trigger
 * per watch whose context is a ref-counted Context holding a weak pointer to the watcher, its
 * runner and the watch's number. The trap handler, on any thread, passes each event to
 * Context::Notify, which calls OnHandleReady in place or posts it to the runner. OnHandleReady
 * runs the callback and, in kAuto mode, re-arms through ArmOrNotify. The watch number and the weak
 * pointers, invalidated on cancellation, keep a notification from reaching a later watch or a
 * destroyed watcher.
 */
#include "conduit/public/cpp/system/simple_watcher.h"

#include <utility>

#include "base/atomic_ref_count.h"
#include "base/check.h"
#include "base/functional/bind.h"
#include "base/task/common/task_annotator.h"
#include "base/task/single_thread_task_runner.h"
#include "base/trace_event/trace_event.h"
#include "conduit/public/cpp/system/trap.h"

namespace conduit {

// One per watch; its address is the trigger context. One reference is the
// watcher's, one the trigger's until the trigger's cancellation has been
// handled. Fixed after creation, so trap handlers on any thread may read it.
class SimpleWatcher::Context {
 public:
  Context(base::WeakPointer<SimpleWatcher> watcher,
          base::RefPtr<base::SequencedTaskRunner> runner, int32_t watch_id,
          const char* handler_tag)
      : watcher_(std::move(watcher)),
        task_runner_(std::move(runner)),
        watch_id_(watch_id),
        handler_tag_(handler_tag) {}

  void AddRef() { ref_count_.Increment(); }
  void Release() {
    if (ref_count_.Decrement()) delete this;
  }

  // Runs on whatever thread raised the event. Cancellation is the trigger's last event, so only
  // then is the trigger's reference given back, after Notify has used the fields.
  static void OnTrapEvent(const SystemTrapEvent* event) {
    auto* context = reinterpret_cast<Context*>(event->trigger_context);
    context->Notify(event->result, SignalsStateOf(*event), event->flags);
    if (event->result == kSystemResultCancelled) context->Release();
  }

 private:
  ~Context() = default;

  // Calls OnHandleReady in place only when the event came from outside any call into the system,
  // on the watcher's sequence, the watcher still exists and its runner is the thread's default
  // one; every other case posts.
  void Notify(SystemResult result, const SystemSignalsState& state,
              uint32_t flags) {
    // The weak pointer may only be read on the watcher's sequence, hence
    // the order of the tests.
    if ((flags & kSystemTrapEventWithinApiCall) == 0 &&
        task_runner_->RunsTasksInCurrentSequence()) {
      SimpleWatcher* watcher = watcher_.Get();
      if (watcher && watcher->runs_on_default_runner_) {
        watcher->OnHandleReady(watch_id_, result, state);
        return;
      }
    }
    base::ScopedIpcContext annotation(handler_tag_);
    // Bound to the weak pointer, so the task does nothing once the watcher is gone or CancelWatch
    // has invalidated it.
    task_runner_->PostTask(
        FROM_HERE, base::BindOnce(&SimpleWatcher::OnHandleReady, watcher_,
                                  watch_id_, result, state));
  }

  base::AtomicRefCount ref_count_;
  const base::WeakPointer<SimpleWatcher> watcher_;
  const base::RefPtr<base::SequencedTaskRunner> task_runner_;
  const int32_t watch_id_;
  const char* const handler_tag_;
};

namespace {

bool RunsOnDefaultRunner(
    const base::RefPtr<base::SequencedTaskRunner>& runner) {
  if (!base::HasCurrentSingleThreadTaskRunner()) return false;
  return static_cast<base::SequencedTaskRunner*>(
             base::GetCurrentSingleThreadTaskRunner().get()) == runner.get();
}

}  // namespace

SimpleWatcher::SimpleWatcher(const base::Location& from_here,
                             WatchArmMode arm_mode,
                             base::RefPtr<base::SequencedTaskRunner> runner,
                             const char* handler_tag)
    : arm_mode_(arm_mode),
      task_runner_(std::move(runner)),
      runs_on_default_runner_(RunsOnDefaultRunner(task_runner_)),
      handler_tag_(handler_tag ? handler_tag : from_here.file_name()) {
  CreateTrapForHandler(&Context::OnTrapEvent, &trap_);
}

// The order matters: cancelling removes the trigger, invalidating drops tasks already posted, and
// the trap is closed last, once nothing refers to it.
SimpleWatcher::~SimpleWatcher() {
  if (IsWatching()) CancelWatch();
  weak_factory_.InvalidateWeakPointers();
  callback_ = ReadyCallback();
  context_.reset();
  if (trap_ != 0) CloseConduitHandle(trap_);
}

SystemResult SimpleWatcher::WatchHandle(SystemHandle handle, uint32_t signals,
                                        uint32_t condition,
                                        ReadyCallback callback) {
  CHECK(!IsWatching());
  callback_ = std::move(callback);
  handle_ = handle;
  // Numbered before the Context is made, so the context carries the new number; e.g. a task posted
  // for watch 1 that runs after watch 2 began is ignored in OnHandleReady.
  ++watch_id_;

  base::RefPtr<Context> context = base::MakeRefCounted<Context>(
      weak_factory_.GetWeakPointer(), task_runner_, watch_id_, handler_tag_);
  context->AddRef();  // The trigger's.
  const SystemResult result =
      AddTrapTrigger(trap_, handle, signals, condition,
                     reinterpret_cast<uintptr_t>(context.get()), nullptr);
  if (result != kSystemResultOk) {
    // No trigger exists, so its reference is dropped here and the watcher goes back to idle; the
    // local pointer drops the rest.
    context->Release();
    handle_ = 0;
    callback_ = ReadyCallback();
    return result;
  }
  context_ = std::move(context);
  if (arm_mode_ == WatchArmMode::kAuto) ArmOrNotify();
  return kSystemResultOk;
}

void SimpleWatcher::CancelWatch() {
  if (!IsWatching()) return;
  handle_ = 0;
  callback_ = ReadyCallback();
  // Removing the trigger may run the trap handler at once: the field is
  // empty before that.
  base::RefPtr<Context> context = std::move(context_);
  RemoveTrapTrigger(trap_, reinterpret_cast<uintptr_t>(context.get()), nullptr);
  // Done after the removal, so a cancellation notification that the removal posted is dropped too.
  weak_factory_.InvalidateWeakPointers();
}

SystemResult SimpleWatcher::ArmOnce(uint32_t* ready_result,
                                    SystemSignalsState* ready_state) {
  uint32_t num_events = 1;
  SystemTrapEvent event = {};
  event.struct_size = sizeof(event);
  const SystemResult result = ArmTrap(trap_, nullptr, &num_events, &event);
  if (result == kSystemResultFailedPrecondition) {
    if (ready_result) *ready_result = event.result;
    if (ready_state) *ready_state = SignalsStateOf(event);
  }
  return result;
}

void SimpleWatcher::ArmOrNotify() {
  if (!IsWatching()) return;
  uint32_t ready_result = kSystemResultOk;
  SystemSignalsState ready_state = {};
  const SystemResult result = ArmOnce(&ready_result, &ready_state);
  // 5: no trigger any more; its cancellation is already on its way.
  if (result == kSystemResultOk || result == kSystemResultNotFound) return;
  // Any other arming error is reported as a success with an empty signals state.
  if (result != kSystemResultFailedPrecondition) {
    ready_result = kSystemResultOk;
    ready_state = {};
  }
  base::ScopedIpcContext annotation(handler_tag_);
  task_runner_->PostTask(
      FROM_HERE, base::BindOnce(&SimpleWatcher::OnHandleReady,
                                weak_factory_.GetWeakPointer(), watch_id_,
                                ready_result, ready_state));
}

void SimpleWatcher::OnHandleReady(int32_t watch_id, SystemResult result,
                                  SystemSignalsState state) {
  // A notification of an earlier watch.
  if (watch_id != watch_id_) return;

  // Copied first, because a cancellation clears the field yet its callback must still run once.
  ReadyCallback callback = callback_;
  if (result == kSystemResultCancelled) {
    context_.reset();
    handle_ = 0;
    callback_ = ReadyCallback();
  }
  if (!callback) return;

  TRACE_EVENT_BEGIN("conduit", "SimpleWatcher::OnHandleReady");
  // The callback may destroy the watcher; this pointer tells afterwards whether it still exists.
  base::WeakPointer<SimpleWatcher> self = weak_factory_.GetWeakPointer();
  callback.Run(result, state);
  // Re-arms only when the watcher survived, the result was not failed-precondition, the mode is
  // kAuto and the callback did not end the watch.
  if (self && result != kSystemResultFailedPrecondition &&
      arm_mode_ == WatchArmMode::kAuto && IsWatching()) {
    ArmOrNotify();
  }
  TRACE_EVENT_END("conduit");
}

}  // namespace conduit
