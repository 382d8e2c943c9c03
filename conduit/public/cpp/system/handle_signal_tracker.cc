#include "conduit/public/cpp/system/handle_signal_tracker.h"

#include <utility>

#include "base/functional/bind.h"

namespace conduit {

HandleSignalTracker::HandleSignalTracker(
    SystemHandle handle, uint32_t signals,
    base::RefPtr<base::SequencedTaskRunner> runner)
    : satisfied_watcher_(FROM_HERE, WatchArmMode::kManual, runner),
      not_satisfied_watcher_(FROM_HERE, WatchArmMode::kManual, runner) {
  const auto notify =
      base::BindRepeating(&HandleSignalTracker::OnWatcherNotify, this);
  satisfied_watcher_.WatchHandle(handle, signals, kSystemTriggerWhenSatisfied,
                                 notify);
  not_satisfied_watcher_.WatchHandle(handle, signals,
                                     kSystemTriggerWhenUnsatisfied, notify);
  QueryHandleSignals(handle, &last_known_state_);
  Arm();
}

HandleSignalTracker::~HandleSignalTracker() {
  not_satisfied_watcher_.CancelWatch();
  satisfied_watcher_.CancelWatch();
}

// Tries the two watchers in turn until one arms: arming fails (9) exactly
// when its condition already holds, and then the other's cannot. The loop
// also ends when the signals can never be satisfied again, and when both
// watchers have lost their triggers (the handle was closed).
void HandleSignalTracker::Arm() {
  SimpleWatcher* watcher = &not_satisfied_watcher_;
  int failures_in_a_row = 0;
  for (;;) {
    uint32_t ready_result = kSystemResultOk;
    const SystemResult result =
        watcher->ArmOnce(&ready_result, &last_known_state_);
    if (result == kSystemResultOk) return;
    if (watcher == &satisfied_watcher_ &&
        result == kSystemResultFailedPrecondition &&
        ready_result == kSystemResultFailedPrecondition) {
      return;
    }
    if (result != kSystemResultFailedPrecondition && ++failures_in_a_row == 2)
      return;
    if (result == kSystemResultFailedPrecondition) failures_in_a_row = 0;
    watcher = watcher == &satisfied_watcher_ ? &not_satisfied_watcher_
                                             : &satisfied_watcher_;
  }
}

void HandleSignalTracker::OnWatcherNotify(SystemResult /*result*/,
                                          const SystemSignalsState& state) {
  last_known_state_ = state;
  Arm();
  if (notification_callback_) notification_callback_.Run(state);
}

}  // namespace conduit
