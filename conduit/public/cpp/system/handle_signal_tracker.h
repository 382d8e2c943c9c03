#ifndef CONDUIT_PUBLIC_CPP_SYSTEM_HANDLE_SIGNAL_TRACKER_H_
#define CONDUIT_PUBLIC_CPP_SYSTEM_HANDLE_SIGNAL_TRACKER_H_

// `HandleSignalTracker` keeps the last known signals state of one handle
// current without asking the system each time: of two manually armed
// watchers, one waiting for the signals to become satisfied and one for
// them to become unsatisfied, exactly one is armed while the handle lives,
// so every change produces one update (and one call of the notification
// callback, when set). Lives on one sequence, that of its task runner.

#include <cstdint>

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "conduit/public/c/system/thunks.h"
#include "conduit/public/cpp/system/simple_watcher.h"

namespace conduit {

class HandleSignalTracker {
 public:
  using NotificationCallback =
      base::RepeatingCallback<void(const SystemSignalsState&)>;

  HandleSignalTracker(SystemHandle handle, uint32_t signals,
                      base::RefPtr<base::SequencedTaskRunner> runner =
                          base::GetCurrentSequencedTaskRunner());
  HandleSignalTracker(const HandleSignalTracker&) = delete;
  HandleSignalTracker& operator=(const HandleSignalTracker&) = delete;
  ~HandleSignalTracker();

  const SystemSignalsState& last_known_state() const {
    return last_known_state_;
  }

  void set_notification_callback(NotificationCallback callback) {
    notification_callback_ = std::move(callback);
  }

 private:
  void Arm();
  void OnWatcherNotify(SystemResult result, const SystemSignalsState& state);

  NotificationCallback notification_callback_;
  SystemSignalsState last_known_state_ = {};
  SimpleWatcher satisfied_watcher_;
  SimpleWatcher not_satisfied_watcher_;
};

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_SYSTEM_HANDLE_SIGNAL_TRACKER_H_
