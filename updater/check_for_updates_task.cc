/*
 * Decides whether a periodic update check is due and, when it is, posts the task's work with a
 * callback that logs the result and then finishes the task. ShouldCheck reads the check period and
 * the persisted last-check time from the configurator, and asks the policy service whether updates
 * are suppressed at this moment. Each path ends `done` with a posted task. Because the work is
 * moved out, a task's work can run only once.
 */
#include "updater/check_for_updates_task.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/rand_util.h"
#include "base/task/sequenced_task_runner.h"
#include "updater/configurator.h"
#include "updater/persisted_data.h"
#include "updater/policy/service.h"

namespace updater {

// For example, a 5-hour period with random 0.05 gives 6 hours; random 0.1 or above keeps 5 hours.
base::TimeDelta MakeCheckDelay(base::TimeDelta check_period, double random) {
  return check_period * (random < 0.1 ? 1.2 : 1.0);
}

// The scope is accepted but not stored.
CheckForUpdatesTask::CheckForUpdatesTask(base::RefPtr<Configurator> config,
                                         UpdaterScope /*scope*/,
                                         const std::string& task_name,
                                         Work work)
    : config_(std::move(config)),
      task_name_(task_name),
      work_(std::move(work)) {}

CheckForUpdatesTask::~CheckForUpdatesTask() = default;

bool CheckForUpdatesTask::ShouldCheck() const {
  // A zero period stays zero after stretching, and zero means periodic checks are off.
  const base::TimeDelta check_delay =
      MakeCheckDelay(config_->GetCheckPeriod(), base::RandomDouble());
  if (check_delay.is_zero()) {
    VLOG(0) << "Skipping " << task_name_ << ": NextCheckDelay is 0.";
    return false;
  }
  const base::Time now = base::TimeNowFromSystemTime();
  // A never-checked app has a null last-check time, so now minus that time is huge and the check
  // is due.
  const base::Time last_checked = config_->GetPersistedData()->GetLastChecked();
  // A last check in the future means the clock was set back: check now.
  if (last_checked < now && now - last_checked < check_delay) {
    VLOG(0) << "Skipping " << task_name_ << ": last update was "
            << (now - last_checked).InSeconds() / 60
            << " minutes ago. check_delay == " << check_delay.InSeconds() / 60;
    return false;
  }
  // Even when the check is due, policy can suppress updates at this moment.
  return !config_->GetPolicyService()->AreUpdatesSuppressedNow(now);
}

void CheckForUpdatesTask::Run(base::OnceClosure done) {
  if (!ShouldCheck()) {
    // `done` is posted rather than called, so the caller never sees it run before Run returns.
    base::GetCurrentSequencedTaskRunner()->PostTask(FROM_HERE, std::move(done));
    return;
  }
  // `work_` is moved into the task, so a second Run would have no work left to run.
  base::GetCurrentSequencedTaskRunner()->PostTask(
      FROM_HERE,
      base::BindOnce(
          std::move(work_),
          base::BindOnce(
              [](const std::string& task_name, base::OnceClosure done,
                 UpdateService::Result result) {
                VLOG(0) << task_name << " task complete: " << result;
                std::move(done).Run();
              },
              task_name_, std::move(done))));
}

}  // namespace updater
