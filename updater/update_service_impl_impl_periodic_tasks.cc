/*
 * RunPeriodicTasks stamps the last-started time and re-registers the updater itself when its
 * stored version is missing or older than the running one. It then builds eight named tasks in a
 * fixed order, ending with cleanup. Each task is wrapped so the periodic task observer hears a
 * start before it runs and an end when it reports done. Each done closure also counts down toward
 * the caller's callback and calls TaskDone. The wrapped closures go to AddPeriodicTasks, which,
 * per the unit test, runs them one after another, a second run's tasks only after the first's.
 */
#include "updater/update_service_impl_impl.h"

#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/functional/callback_helpers.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/sequenced_task_runner.h"
#include "base/time/time.h"
#include "base/version.h"
#include "updater/auto_run_on_os_upgrade_task.h"
#include "updater/check_for_updates_task.h"
#include "updater/cleanup_task.h"
#include "updater/configurator.h"
#include "updater/inconsistent_apps_task.h"
#include "updater/periodic_tasks.h"
#include "updater/persisted_data.h"
#include "updater/remove_uninstalled_apps_task.h"
#include "updater/updater_version.h"
#include "updater/util/registry_util.h"

namespace updater {
namespace {

// Passed to FetchPolicies as the reason for the periodic fetch.
constexpr int32_t kPeriodicFetchReason = 18;

// A named task of the periodic run.
struct NamedTask {
  const char* name;
  UpdateServiceImplImpl::PeriodicTask task;
};

// Adapts any ref-counted task with a Run(OnceClosure) method to a PeriodicTask, and the bound
// RefPtr keeps the task alive until it runs.
template <typename Task>
UpdateServiceImplImpl::PeriodicTask RunTask(base::RefPtr<Task> task) {
  return base::BindOnce(&Task::Run, std::move(task));
}

}  // namespace

void UpdateServiceImplImpl::RunPeriodicTasks(base::OnceClosure callback) {
  VLOG(1) << "RunPeriodicTasks";
  const base::RefPtr<PersistedData> persisted_data =
      config_->GetPersistedData();
  persisted_data->SetLastStarted(base::TimeNowFromSystemTime());
  VLOG(1) << "last_started updated.";

  const base::Version registered =
      persisted_data->GetProductVersion(kUpdaterAppId);
  // The updater is registered when none is recorded or its own version is newer: a stored 1.0 is
  // raised to the current version, while a stored 99999.0 is left alone.
  if (!registered.IsValid() || GetUpdaterVersion().CompareTo(registered) > 0) {
    RegistrationRequest request;
    request.app_id = kUpdaterAppId;
    request.version = GetUpdaterVersion().GetString();
    // The registration result is dropped; the periodic run goes on whatever it is.
    RegisterApp(request, base::BindOnce([](int32_t) {}));
  }

  const UpdaterScope scope = this->scope();
  // Every closure below holds this RefPtr, so the service stays alive until the last queued task
  // has finished.
  const base::RefPtr<UpdateServiceImplImpl> self(this);
  std::vector<NamedTask> tasks;
  tasks.push_back({"inconsistent apps",
                   RunTask(base::MakeRefCounted<HandleInconsistentAppsTask>(
                       config_, scope))});
  tasks.push_back({"remove uninstalled apps",
                   RunTask(base::MakeRefCounted<RemoveUninstalledAppsTask>(
                       config_, scope))});
  // Other platforms have work of their own here; Windows has none.
  tasks.push_back({"platform", base::BindOnce([](base::OnceClosure done) {
                     std::move(done).Run();
                   })});
  tasks.push_back(
      {"fetch policies", base::BindOnce(
                             [](base::RefPtr<UpdateServiceImplImpl> self,
                                base::OnceClosure done) {
                               // The fetch result code is ignored, and done runs for any outcome,
                               // so a failed fetch never stalls the tasks after it.
                               self->FetchPolicies(
                                   kPeriodicFetchReason,
                                   base::BindOnce(
                                       [](base::OnceClosure done, int32_t) {
                                         std::move(done).Run();
                                       },
                                       std::move(done)));
                             },
                             self)});
  tasks.push_back(
      {"update all",
       RunTask(base::MakeRefCounted<CheckForUpdatesTask>(
           config_, scope, "UpdateAll",
           base::BindOnce(&UpdateServiceImplImpl::UpdateAll, self,
                          base::BindRepeating([](const UpdateState&) {}))))});
  tasks.push_back(
      {"force install",
       base::BindOnce(
           [](base::RefPtr<UpdateServiceImplImpl> self,
              base::OnceClosure done) {
             // ForceInstall is posted to the current sequence instead of being called inside the
             // task.
             base::GetCurrentSequencedTaskRunner()->PostTask(
                 FROM_HERE,
                 base::BindOnce(&UpdateServiceImplImpl::ForceInstall, self,
                                base::BindRepeating([](const UpdateState&) {}),
                                base::BindOnce(
                                    [](base::OnceClosure done, Result result) {
                                      VLOG(0) << "ForceInstall task complete: "
                                              << result;
                                      std::move(done).Run();
                                    },
                                    std::move(done))));
           },
           self)});
  tasks.push_back({"auto-run on OS upgrade",
                   RunTask(base::MakeRefCounted<AutoRunOnOsUpgradeTask>(
                       scope, persisted_data))});
  tasks.push_back(
      {"cleanup", RunTask(base::MakeRefCounted<CleanupTask>(scope, config_))});

  // Runs callback once it has been called tasks.size() times, that is, once every task has
  // reported done.
  const base::RepeatingClosure countdown =
      base::MakeCountdownClosure(tasks.size(), std::move(callback));
  std::vector<base::OnceClosure> queued;
  for (NamedTask& named : tasks) {
    const char* const name = named.name;
    // The countdown runs before TaskDone, so after the last task the caller's callback fires, then
    // TaskDone. The unit test shows "end cleanup" directly followed by the caller's callback.
    base::OnceClosure done = base::BindOnce(
        [](base::RefPtr<UpdateServiceImplImpl> self,
           base::RepeatingClosure countdown, const char* name) {
          const PeriodicTaskObserver& observer = self->periodic_task_observer_;
          if (!observer.is_null()) observer.Run(name, /*done=*/true);
          countdown.Run();
          self->TaskDone();
        },
        self, countdown, name);
    // The observer is bound by value into each closure, and the start event is reported just
    // before the task itself runs.
    queued.push_back(base::BindOnce(
        [](const PeriodicTaskObserver& observer,
           UpdateServiceImplImpl::PeriodicTask task, const char* name,
           base::OnceClosure done) {
          if (!observer.is_null()) observer.Run(name, /*done=*/false);
          std::move(task).Run(std::move(done));
        },
        periodic_task_observer_, std::move(named.task), name, std::move(done)));
  }
  AddPeriodicTasks(std::move(queued));
}

}  // namespace updater
