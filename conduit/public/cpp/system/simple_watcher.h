#ifndef CONDUIT_PUBLIC_CPP_SYSTEM_SIMPLE_WATCHER_H_
#define CONDUIT_PUBLIC_CPP_SYSTEM_SIMPLE_WATCHER_H_

// `SimpleWatcher` watches one handle of the message-pipe system for a signal
// condition and runs a ready callback on the sequence it belongs to.
//
//   SimpleWatcher watcher(FROM_HERE, WatchArmMode::kAuto, runner);
//   watcher.WatchHandle(pipe, kSignalReadable, kSystemTriggerWhenSatisfied,
//                       BindRepeating(&Reader::OnReadable, this));
//
// A condition that already holds when the watcher arms is reported by a
// posted task, never from inside the arming call. A notification raised by
// the system on another thread, or from inside a call into the system, is
// posted too; only a notification raised outside the system on the
// watcher's own thread (when that thread's default runner is the watcher's)
// runs the callback at once. `kAuto` re-arms after every callback except
// one reporting 9 (the condition can never hold); `kManual` leaves arming
// to the owner (`ArmOnce`, `ArmOrNotify`). The callback runs once with 1
// when the watched handle is closed, and the watch then ends.
//
// Every operation runs on the watcher's sequence; the callback may destroy
// the watcher.

#include <cstdint>

#include "base/functional/callback.h"
#include "base/location.h"
#include "base/memory/ref_ptr.h"
#include "base/memory/weak_pointer.h"
#include "base/task/sequenced_task_runner.h"
#include "conduit/public/c/system/thunks.h"

namespace conduit {

enum class WatchArmMode : int32_t { kAuto = 0, kManual = 1 };

class SimpleWatcher {
 public:
  using ReadyCallback =
      base::RepeatingCallback<void(SystemResult, const SystemSignalsState&)>;

  // `handler_tag` names the watcher in task annotations and traces; the
  // file of `from_here` when null.
  SimpleWatcher(const base::Location& from_here, WatchArmMode arm_mode,
                base::RefPtr<base::SequencedTaskRunner> runner =
                    base::GetCurrentSequencedTaskRunner(),
                const char* handler_tag = nullptr);
  SimpleWatcher(const SimpleWatcher&) = delete;
  SimpleWatcher& operator=(const SimpleWatcher&) = delete;
  ~SimpleWatcher();

  bool IsWatching() const { return context_ != nullptr; }
  SystemHandle handle() const { return handle_; }

  // Starts watching `handle` (not while watching). 0, or the system's error
  // (3 for an invalid handle); the watcher then stays idle.
  SystemResult WatchHandle(SystemHandle handle, uint32_t signals,
                           uint32_t condition, ReadyCallback callback);

  // Ends the current watch; notifications already posted are dropped.
  void CancelWatch();

  // Arms the trap once. On 9 (the condition already holds, or never can)
  // the blocking event's result and signals go to the outputs given.
  SystemResult ArmOnce(uint32_t* ready_result = nullptr,
                       SystemSignalsState* ready_state = nullptr);

  // Arms the trap, or posts a notification when the condition already
  // holds. Nothing when not watching.
  void ArmOrNotify();

 private:
  class Context;

  void OnHandleReady(int32_t watch_id, SystemResult result,
                     SystemSignalsState state);
  void PostReady(const base::Location& from_here, int32_t watch_id,
                 SystemResult result, const SystemSignalsState& state);

  const WatchArmMode arm_mode_;
  const base::RefPtr<base::SequencedTaskRunner> task_runner_;
  const bool runs_on_default_runner_;
  SystemHandle trap_ = 0;
  base::RefPtr<Context> context_;
  SystemHandle handle_ = 0;
  int32_t watch_id_ = 0;
  ReadyCallback callback_;
  const char* const handler_tag_;
  base::WeakPointerFactory<SimpleWatcher> weak_factory_{this};
};

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_SYSTEM_SIMPLE_WATCHER_H_
