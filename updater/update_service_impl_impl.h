#ifndef UPDATER_UPDATE_SERVICE_IMPL_IMPL_H_
#define UPDATER_UPDATE_SERVICE_IMPL_IMPL_H_

// The in-process update service behind the front: it registers apps and
// answers queries, drives the update engine for checks, updates and
// installs, runs offline installers, runs the periodic tasks one at a time
// from its queue and remembers how to cancel running installs.
//
// Made and used on the server's main sequence; every reply it posts to
// itself goes to that sequence. Nothing in it is locked. Shared by
// reference: posted replies and queued tasks hold it alive.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "base/version.h"
#include "components/update_client/update_client.h"
#include "updater/periodic_tasks.h"
#include "updater/update_service.h"
#include "updater/util/updater_scope.h"
#include "updater/win/installer_api.h"

namespace updater {

class Configurator;
class PersistedData;

// Whether an app id or a registration may be stored: nothing in it may
// later name another app's registry key (a backslash in the id) or a path
// outside its folder (a ".." component).
bool IsAppIdSafeToStore(const std::string& app_id);
bool IsRegistrationSafeToStore(const RegistrationRequest& request);

// Turns the engine's completion code into the service's result and runs
// `callback` with it.
update_client::CompletionCallback MakeEngineCallback(
    UpdateService::Callback callback);
UpdateService::Result ResultFromEngineError(update_client::Error error);

class UpdateServiceImplImpl : public UpdateService {
 public:
  // A periodic task: runs its argument exactly once when its work is over.
  using PeriodicTask = base::OnceCallback<void(base::OnceClosure)>;

  // Makes the engine client over `config` and takes the current sequence
  // as the main sequence.
  explicit UpdateServiceImplImpl(base::RefPtr<Configurator> config);
  // With the engine client given (tests script the engine) and an observer
  // of the periodic run's tasks, which may be null.
  UpdateServiceImplImpl(base::RefPtr<Configurator> config,
                        base::RefPtr<update_client::UpdateClient> update_client,
                        PeriodicTaskObserver periodic_task_observer);

  // UpdateService:
  void GetVersion(
      base::OnceCallback<void(const base::Version&)> callback) override;
  void FetchPolicies(int32_t reason,
                     base::OnceCallback<void(int32_t)> callback) override;
  void RegisterApp(const RegistrationRequest& request,
                   base::OnceCallback<void(int32_t)> callback) override;
  void GetAppStates(
      base::OnceCallback<void(const std::vector<AppState>&)> callback) override;
  void RunPeriodicTasks(base::OnceClosure callback) override;
  void CheckForUpdate(const std::string& app_id, Priority priority,
                      PolicySameVersionUpdate policy_same_version_update,
                      const std::string& language,
                      StateChangeCallback state_update,
                      Callback callback) override;
  void Update(const std::string& app_id, const std::string& install_data_index,
              Priority priority,
              PolicySameVersionUpdate policy_same_version_update,
              const std::string& language, StateChangeCallback state_update,
              Callback callback) override;
  void UpdateAll(StateChangeCallback state_update, Callback callback) override;
  void Install(const RegistrationRequest& registration,
               const std::string& client_install_data,
               const std::string& install_data_index, Priority priority,
               const std::string& language, StateChangeCallback state_update,
               Callback callback) override;
  void CancelInstalls(const std::string& app_id) override;
  void RunInstaller(
      const std::string& app_id, const base::FilePath& installer_path,
      const std::string& install_args, const std::string& install_data,
      const std::string& install_settings, const std::string& language,
      StateChangeCallback state_update, Callback callback) override;
  void GetUpdaterState(
      base::OnceCallback<void(const UpdaterStateSummary&)> callback) override;
  void GetPoliciesJson(
      base::OnceCallback<void(const std::string&)> callback) override;

  // Installs every app that policy forces and that is not registered yet;
  // one combined result.
  void ForceInstall(StateChangeCallback state_update, Callback callback);

  // True when policy disables the install (`is_install`) or the update of
  // `app_id` at `priority`; `policy` receives the deciding value (1 when
  // none is set).
  bool PolicyDisablesUpdate(const std::string& app_id, Priority priority,
                            bool is_install, int32_t& policy);
  // Posts one error state carrying the policy's legacy code, then
  // kUpdateCheckFailed, to the main sequence.
  void HandleUpdateDisabledByPolicy(const std::string& app_id, int32_t policy,
                                    bool is_install,
                                    const std::string& language,
                                    StateChangeCallback state_update,
                                    Callback callback);

  // Installs the enterprise companion over the air when `install`, then
  // runs `continuation`, whatever the install gave.
  void MaybeInstallEnterpriseCompanionAppOTA(base::OnceClosure continuation,
                                             bool install);

  // Appends tasks to the periodic-task queue, starting the front one when
  // the queue was empty. Each task's done closure must end with TaskDone.
  void AddPeriodicTasks(std::vector<base::OnceClosure> tasks);
  // Starts the front task after a random delay below the start delay.
  void TaskStart();
  // Drops the finished front task and starts the next one.
  void TaskDone();

  const base::RefPtr<Configurator>& config() const { return config_; }
  // The scope the configurator serves, the running process's.
  UpdaterScope scope() const;
  const base::RefPtr<update_client::UpdateClient>& update_client() const {
    return update_client_;
  }
  const base::RefPtr<base::SequencedTaskRunner>& main_task_runner() const {
    return main_task_runner_;
  }

 protected:
  ~UpdateServiceImplImpl() override;

 private:
  // Runs the inconsistent-apps task and, when `fetch_reason` is set, a
  // policy fetch whose failure is only logged, then `next`.
  void RunPreSteps(std::optional<int32_t> fetch_reason, base::OnceClosure next);

  // Answers a check or update of an app that is not registered
  // (kInvalidArgument) or whose updates policy disables; true when it did.
  bool AnswerUnregisteredOrDisabled(const char* operation,
                                    const std::string& app_id,
                                    Priority priority,
                                    const std::string& language,
                                    StateChangeCallback& state_update,
                                    Callback& callback);

  void GetAppStatesImpl(
      base::OnceCallback<void(const std::vector<AppState>&)> callback);

  void CheckForUpdateImpl(const std::string& app_id, Priority priority,
                          PolicySameVersionUpdate policy_same_version_update,
                          const std::string& language,
                          StateChangeCallback state_update, Callback callback);
  void OnShouldBlockCheckForUpdateForMeteredNetwork(
      const std::string& app_id, Priority priority,
      PolicySameVersionUpdate policy_same_version_update,
      const std::string& language, StateChangeCallback state_update,
      Callback callback, bool update_blocked);
  void UpdateImpl(const std::string& app_id,
                  const std::string& install_data_index, Priority priority,
                  PolicySameVersionUpdate policy_same_version_update,
                  const std::string& language, StateChangeCallback state_update,
                  Callback callback);
  void OnShouldBlockUpdateForMeteredNetwork(
      const std::vector<std::string>& app_ids,
      const std::map<std::string, std::string>& app_client_install_data,
      const std::map<std::string, std::string>& app_install_data_index,
      Priority priority, PolicySameVersionUpdate policy_same_version_update,
      const std::string& language, StateChangeCallback state_update,
      Callback callback, bool update_blocked);
  void InstallImpl(const RegistrationRequest& registration,
                   const std::string& client_install_data,
                   const std::string& install_data_index, Priority priority,
                   const std::string& language,
                   StateChangeCallback state_update, Callback callback);
  void OnShouldBlockForceInstallForMeteredNetwork(
      const std::vector<std::string>& app_ids,
      const std::map<std::string, std::string>& app_client_install_data,
      const std::map<std::string, std::string>& app_install_data_index,
      PolicySameVersionUpdate policy_same_version_update,
      StateChangeCallback state_update, Callback callback, bool update_blocked);

  // The offline install's second half, after the pre-steps.
  void RunInstallerImpl(const std::string& app_id,
                        const base::FilePath& installer_path,
                        const std::string& install_args,
                        const std::string& install_data,
                        const std::string& install_settings,
                        const std::string& language,
                        StateChangeCallback state_update, Callback callback);
  // Runs the installer in a temporary folder of its own; on a pool
  // sequence that may block.
  static InstallerRunResult RunInstallerOnPool(
      const AppInfo& app_info, const base::FilePath& installer_path,
      const std::string& install_args, const std::string& install_data,
      StateChangeCallback state_update);
  // One kInstalling state with the installer's progress.
  static void ReportRunInstallerProgress(StateChangeCallback state_update,
                                         const std::string& app_id,
                                         int progress);
  // The offline install's completion, on the main sequence.
  static void OnRunInstallerDone(
      base::RefPtr<Configurator> config,
      base::RefPtr<PersistedData> persisted_data,
      base::RefPtr<update_client::UpdateClient> update_client,
      base::Version installer_version, StateChangeCallback state_update,
      const std::string& app_id, const std::string& ap,
      const std::string& brand, const std::string& language,
      const std::string& install_source, bool is_new_install, Callback callback,
      const InstallerRunResult& result);

  using CancellationTable = std::multimap<std::string, base::RepeatingClosure>;

  const base::RefPtr<Configurator> config_;
  const base::RefPtr<base::SequencedTaskRunner> main_task_runner_;
  const base::RefPtr<update_client::UpdateClient> update_client_;
  const PeriodicTaskObserver periodic_task_observer_;
  // The front closure runs (emptied) until it reports done.
  std::deque<base::OnceClosure> tasks_;
  CancellationTable cancellation_callbacks_;
};

}  // namespace updater

#endif  // UPDATER_UPDATE_SERVICE_IMPL_IMPL_H_
