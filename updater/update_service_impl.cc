/*
 * Puts a gate in front of the update service implementation. Update work is refused while the
 * licence is still required and no app has accepted it, or while a system-scope updater is in OEM
 * mode; calls without a gate pass straight to impl_. Install accepts the licence first and never
 * consults the gate. With the gate closed, RunPeriodicTasks still runs the removal of uninstalled
 * apps. The gate is evaluated anew on each gated call, through a fresh view of the persisted data
 * each time.
 */
#include "updater/update_service_impl.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/sequenced_task_runner.h"
#include "updater/configurator.h"
#include "updater/persisted_data.h"
#include "updater/remove_uninstalled_apps_task.h"
#include "updater/update_service_impl_impl.h"
#include "updater/util/registry_util.h"
#include "updater/util/system_util.h"

namespace updater {
namespace {

// Reason passed to the policy fetch that CheckForUpdate runs before the check.
constexpr int32_t kFetchReasonOnDemand =
    static_cast<int32_t>(PolicyFetchReason::kOnDemand);

base::RefPtr<PersistedData> MakePersistedDataView(UpdaterScope scope,
                                                  Configurator& config) {
  // A fresh view over the configurator's prefs for this scope, used here only for the licence
  // flag; the third argument is null.
  return base::MakeRefCounted<PersistedData>(scope, config.GetPrefs(), nullptr);
}

bool IsEulaAccepted(UpdaterScope scope, Configurator& config) {
  base::RefPtr<PersistedData> persisted_data =
      MakePersistedDataView(scope, config);
  // With no licence requirement recorded, the gate passes without reading the apps.
  if (!persisted_data->GetEulaRequired()) return true;
  // If any registered app has accepted the licence, the requirement flag is cleared in prefs, so
  // later checks return at the first test.
  if (!IsEulaAcceptedForAnyApp(persisted_data->GetAppIds())) return false;
  persisted_data->SetEulaRequired(false);
  return true;
}

void AcceptEula(UpdaterScope scope, Configurator& config) {
  MakePersistedDataView(scope, config)->SetEulaRequired(false);
}

void LogRejected(const char* operation) {
  VLOG(1) << operation << " rejected (EULA required or OEM mode).";
}

}  // namespace

UpdateServiceImpl::UpdateServiceImpl(UpdaterScope scope,
                                     base::RefPtr<Configurator> config)
    : scope_(scope),
      config_(config),
      impl_(base::MakeRefCounted<UpdateServiceImplImpl>(std::move(config))) {}

// Shares impl's configurator, so the gate and the implementation read the same prefs.
UpdateServiceImpl::UpdateServiceImpl(UpdaterScope scope,
                                     base::RefPtr<UpdateServiceImplImpl> impl)
    : scope_(scope), config_(impl->config()), impl_(std::move(impl)) {}

UpdateServiceImpl::~UpdateServiceImpl() = default;

bool UpdateServiceImpl::IsGateOpen() {
  if (!IsEulaAccepted(scope_, *config_)) return false;
  // OEM mode closes the gate only for the system scope; for a user-scope updater, an accepted
  // licence alone opens it.
  return !(scope_ == UpdaterScope::kSystem && IsOemInstalling());
}

void UpdateServiceImpl::GetVersion(
    base::OnceCallback<void(const base::Version&)> callback) {
  impl_->GetVersion(std::move(callback));
}

void UpdateServiceImpl::FetchPolicies(
    int32_t reason, base::OnceCallback<void(int32_t)> callback) {
  impl_->FetchPolicies(reason, std::move(callback));
}

void UpdateServiceImpl::RegisterApp(
    const RegistrationRequest& request,
    base::OnceCallback<void(int32_t)> callback) {
  impl_->RegisterApp(request, std::move(callback));
}

void UpdateServiceImpl::GetAppStates(
    base::OnceCallback<void(const std::vector<AppState>&)> callback) {
  impl_->GetAppStates(std::move(callback));
}

void UpdateServiceImpl::RunPeriodicTasks(base::OnceClosure callback) {
  if (IsGateOpen()) {
    impl_->RunPeriodicTasks(std::move(callback));
    return;
  }
  LogRejected("RunPeriodicTasks");
  // With the gate closed, the periodic work is replaced by removing uninstalled apps, and that
  // task completes `callback`.
  base::MakeRefCounted<RemoveUninstalledAppsTask>(config_, scope_)
      ->Run(std::move(callback));
}

void UpdateServiceImpl::CheckForUpdate(
    const std::string& app_id, Priority priority,
    PolicySameVersionUpdate policy_same_version_update,
    const std::string& language, StateChangeCallback state_update,
    Callback callback) {
  if (!IsGateOpen()) {
    LogRejected("CheckForUpdate");
    // Rejected calls answer synchronously with kEulaRequiredOrOemMode, before any engine work.
    std::move(callback).Run(Result::kEulaRequiredOrOemMode);
    return;
  }
  // Policies are fetched on demand first; the fetch result is only logged, and the check then
  // proceeds whatever it was.
  impl_->FetchPolicies(
      kFetchReasonOnDemand,
      base::BindOnce(
          [](base::RefPtr<base::SequencedTaskRunner> runner,
             base::OnceCallback<void(int32_t)> reply, int32_t result) {
            // The fetch's reply is posted back to the sequence that called CheckForUpdate, so
            // impl_->CheckForUpdate runs there rather than where the fetch completed.
            runner->PostTask(FROM_HERE,
                             base::BindOnce(std::move(reply), result));
          },
          base::GetCurrentSequencedTaskRunner(),
          base::BindOnce(
              [](base::RefPtr<UpdateServiceImplImpl> impl, std::string app_id,
                 Priority priority,
                 PolicySameVersionUpdate policy_same_version_update,
                 std::string language, StateChangeCallback state_update,
                 Callback callback, int32_t result) {
                VLOG(1) << "Policy fetch result: " << result;
                // impl_ is bound as a counted reference, so it stays alive until the posted reply
                // runs.
                impl->CheckForUpdate(
                    app_id, priority, policy_same_version_update, language,
                    std::move(state_update), std::move(callback));
              },
              impl_, app_id, priority, policy_same_version_update, language,
              std::move(state_update), std::move(callback))));
}

void UpdateServiceImpl::Update(
    const std::string& app_id, const std::string& install_data_index,
    Priority priority, PolicySameVersionUpdate policy_same_version_update,
    const std::string& language, StateChangeCallback state_update,
    Callback callback) {
  if (!IsGateOpen()) {
    LogRejected("Update");
    std::move(callback).Run(Result::kEulaRequiredOrOemMode);
    return;
  }
  impl_->Update(app_id, install_data_index, priority,
                policy_same_version_update, language, std::move(state_update),
                std::move(callback));
}

void UpdateServiceImpl::UpdateAll(StateChangeCallback state_update,
                                  Callback callback) {
  if (!IsGateOpen()) {
    LogRejected("UpdateAll");
    std::move(callback).Run(Result::kEulaRequiredOrOemMode);
    return;
  }
  impl_->UpdateAll(std::move(state_update), std::move(callback));
}

void UpdateServiceImpl::Install(const RegistrationRequest& registration,
                                const std::string& client_install_data,
                                const std::string& install_data_index,
                                Priority priority, const std::string& language,
                                StateChangeCallback state_update,
                                Callback callback) {
  // The licence is recorded as accepted before forwarding, so an install also opens the gate for
  // later update calls; OEM mode is not checked here.
  AcceptEula(scope_, *config_);
  impl_->Install(registration, client_install_data, install_data_index,
                 priority, language, std::move(state_update),
                 std::move(callback));
}

void UpdateServiceImpl::CancelInstalls(const std::string& app_id) {
  impl_->CancelInstalls(app_id);
}

void UpdateServiceImpl::RunInstaller(
    const std::string& app_id, const base::FilePath& installer_path,
    const std::string& install_args, const std::string& install_data,
    const std::string& install_settings, const std::string& language,
    StateChangeCallback state_update, Callback callback) {
  impl_->RunInstaller(app_id, installer_path, install_args, install_data,
                      install_settings, language, std::move(state_update),
                      std::move(callback));
}

void UpdateServiceImpl::GetUpdaterState(
    base::OnceCallback<void(const UpdaterStateSummary&)> callback) {
  impl_->GetUpdaterState(std::move(callback));
}

void UpdateServiceImpl::GetPoliciesJson(
    base::OnceCallback<void(const std::string&)> callback) {
  impl_->GetPoliciesJson(std::move(callback));
}

}  // namespace updater
