/*
 * ForceInstall reads the force-install policy, narrows its app list against the apps already in
 * persisted data, and for each app left posts one install to the update client. The early exits
 * post kSuccess to the main task runner instead of running the callback inline, so the caller
 * always hears back on a later task. A metered-network check comes between reading the policy and
 * starting the installs, and its verdict reaches every component callback as update_blocked. A
 * ResultCollector sized to the app count gathers the per-app results and folds them into the
 * single Result passed to the callback.
 */
#include "updater/update_service_impl_impl.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/string_util.h"
#include "updater/configurator.h"
#include "updater/force_install.h"
#include "updater/persisted_data.h"
#include "updater/policy/service.h"
#include "updater/update_policy_gate.h"
#include "updater/update_service_components.h"
#include "updater/update_states.h"

namespace updater {
namespace {

// Written as the install source of every component built for these installs; the unit test expects
// "policy".
constexpr char kForceInstallSource[] = "policy";

}  // namespace

void UpdateServiceImplImpl::ForceInstall(StateChangeCallback state_update,
                                         Callback callback) {
  VLOG(1) << "ForceInstall";
  const PolicyStatus<std::vector<std::string>> forced =
      config_->GetPolicyService()->GetForceInstallApps();
  // With no effective policy there is nothing to force, so this is a success rather than an error.
  if (!forced.has_effective()) {
    main_task_runner_->PostTask(
        FROM_HERE, base::BindOnce(std::move(callback), Result::kSuccess));
    return;
  }
  // Already registered apps drop out here: in the unit test, forcing {a}, {b} and {c} with {a}
  // registered leaves {b} and {c}.
  const std::vector<std::string> app_ids = GetAppsToForceInstall(
      forced.policy(), config_->GetPersistedData()->GetAppIds());
  if (app_ids.empty()) {
    main_task_runner_->PostTask(
        FROM_HERE, base::BindOnce(std::move(callback), Result::kSuccess));
    return;
  }
  VLOG(1) << "ForceInstall"
          << ": app_ids_to_install: " << base::JoinStrings(app_ids, " ");
  // The two empty maps mean no client install data and no install data index for any app, and
  // same-version updates are refused for forced installs.
  CheckMeteredNetworkBlock(
      Priority::kBackground,
      base::BindOnce(
          &UpdateServiceImplImpl::OnShouldBlockForceInstallForMeteredNetwork,
          base::RefPtr<UpdateServiceImplImpl>(this), app_ids,
          std::map<std::string, std::string>(),
          std::map<std::string, std::string>(),
          PolicySameVersionUpdate::kNotAllowed, std::move(state_update),
          std::move(callback)));
}

void UpdateServiceImplImpl::OnShouldBlockForceInstallForMeteredNetwork(
    const std::vector<std::string>& app_ids,
    const std::map<std::string, std::string>& app_client_install_data,
    const std::map<std::string, std::string>& app_install_data_index,
    PolicySameVersionUpdate policy_same_version_update,
    StateChangeCallback state_update, Callback callback, bool update_blocked) {
  // app_ids is never empty here, because ForceInstall returns early on an empty list, so the
  // collector always waits for at least one result.
  auto collector = base::MakeRefCounted<ResultCollector>(
      app_ids.size(),
      base::BindOnce(
          [](Callback callback, std::vector<Result> results) {
            std::move(callback).Run(CombineForceInstallResults(results));
          },
          std::move(callback)));
  for (const std::string& app_id : app_ids) {
    // Each install is its own task, and each holds a RefPtr to the service so the service outlives
    // every pending install.
    main_task_runner_->PostTask(
        FROM_HERE,
        base::BindOnce(
            [](base::RefPtr<UpdateServiceImplImpl> self,
               const std::string& app_id,
               update_client::CrxDataCallback crx_data,
               update_client::StateChangeCallback state_change,
               base::RefPtr<ResultCollector> collector) {
              // The installs run side by side; none is cancelled here.
              self->update_client()->Install(
                  app_id, std::move(crx_data), std::move(state_change),
                  MakeEngineCallback(
                      base::BindOnce(&ResultCollector::Add, collector)));
            },
            base::RefPtr<UpdateServiceImplImpl>(this), app_id,
            MakeComponentsCallback(*config_, app_client_install_data,
                                   app_install_data_index, kForceInstallSource,
                                   Priority::kBackground, update_blocked,
                                   policy_same_version_update),
            MakeEngineStateCallback(config_, config_->GetPersistedData(),
                                    /*new_install=*/false, /*language=*/"",
                                    state_update),
            collector));
  }
}

}  // namespace updater
