#ifndef UPDATER_CHECK_FOR_UPDATES_TASK_H_
#define UPDATER_CHECK_FOR_UPDATES_TASK_H_

// The periodic update check: runs its work when the check period has
// passed since the last check and policy does not suppress updates now.
// The work itself records the new last check time.

#include <string>

#include "base/atomic_ref_count.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/time/time.h"
#include "updater/update_service.h"
#include "updater/util/updater_scope.h"

namespace updater {

class Configurator;

class CheckForUpdatesTask {
 public:
  // What the task runs when the check is due; it answers through the
  // result callback it is given.
  using Work = base::OnceCallback<void(UpdateService::Callback)>;

  // `task_name` names the task in log lines.
  CheckForUpdatesTask(base::RefPtr<Configurator> config, UpdaterScope scope,
                      const std::string& task_name, Work work);
  CheckForUpdatesTask(const CheckForUpdatesTask&) = delete;
  CheckForUpdatesTask& operator=(const CheckForUpdatesTask&) = delete;

  // Runs `done` once on the calling sequence, after the work has answered
  // or at once (posted) when the check is not due.
  void Run(base::OnceClosure done);

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 private:
  ~CheckForUpdatesTask();

  // True when the check is due; logs why not.
  bool ShouldCheck() const;

  base::RefPtr<Configurator> config_;
  const std::string task_name_;
  Work work_;
  mutable base::AtomicRefCount ref_count_;
};

// The period stretched by a fifth on one run in ten, so that machines that
// started together drift apart; saturated to whole microseconds.
base::TimeDelta MakeCheckDelay(base::TimeDelta check_period, double random);

}  // namespace updater

#endif  // UPDATER_CHECK_FOR_UPDATES_TASK_H_
