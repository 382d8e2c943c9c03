#include "updater/update_service_impl_impl.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/string_util.h"
#include "updater/configurator.h"
#include "updater/force_install.h"
#include "updater/installer.h"
#include "updater/persisted_data.h"
#include "updater/policy/service.h"
#include "updater/update_policy_gate.h"
#include "updater/update_states.h"

namespace updater {
namespace {

constexpr char kForceInstallSource[] = "policy";

using Components = std::vector<std::optional<update_client::CrxComponent>>;

void MakeNextComponent(
    std::vector<base::RefPtr<Installer>> installers, size_t index,
    Components components,
    base::OnceCallback<void(const Components&)> callback) {
  if (index == installers.size()) {
    std::move(callback).Run(components);
    return;
  }
  base::RefPtr<Installer> installer = installers[index];
  installer->MakeCrxComponent(base::BindOnce(
      [](std::vector<base::RefPtr<Installer>> installers, size_t index,
         Components components,
         base::OnceCallback<void(const Components&)> callback,
         update_client::CrxComponent component) {
        components.push_back(std::move(component));
        MakeNextComponent(std::move(installers), index + 1,
                          std::move(components), std::move(callback));
      },
      std::move(installers), index, std::move(components),
      std::move(callback)));
}

// The engine's components of forced installs: one installer per app with
// the policy's install source, and updates off while a metered network
// blocks them. A stand-in until the service shares its component maker.
update_client::CrxDataCallback MakeComponentDataCallback(
    base::RefPtr<Configurator> config, UpdaterScope scope,
    bool update_blocked,
    UpdateService::PolicySameVersionUpdate policy_same_version_update) {
  return base::BindRepeating(
      [](base::RefPtr<Configurator> config, UpdaterScope scope,
         bool update_blocked,
         UpdateService::PolicySameVersionUpdate policy_same_version_update,
         const std::vector<std::string>& ids,
         base::OnceCallback<void(const Components&)> callback) {
        std::optional<std::vector<uint8_t>> public_key_hash;
        std::vector<base::RefPtr<Installer>> installers;
        for (const std::string& id : ids) {
          installers.push_back(base::MakeRefCounted<Installer>(
              scope, id, "", "", kForceInstallSource, "", "", false,
              std::nullopt, std::nullopt, update_blocked,
              policy_same_version_update, config->GetPersistedData(),
              config->GetCrxVerifierFormat(), public_key_hash));
        }
        MakeNextComponent(std::move(installers), 0, {}, std::move(callback));
      },
      std::move(config), scope, update_blocked, policy_same_version_update);
}

}  // namespace

void UpdateServiceImplImpl::ForceInstall(StateChangeCallback state_update,
                                         Callback callback) {
  VLOG(1) << "ForceInstall";
  const PolicyStatus<std::vector<std::string>> forced =
      config_->GetPolicyService()->GetForceInstallApps();
  if (!forced.has_effective()) {
    main_task_runner_->PostTask(
        FROM_HERE, base::BindOnce(std::move(callback), Result::kSuccess));
    return;
  }
  const std::vector<std::string> app_ids = GetAppsToForceInstall(
      forced.policy(), config_->GetPersistedData()->GetAppIds());
  if (app_ids.empty()) {
    main_task_runner_->PostTask(
        FROM_HERE, base::BindOnce(std::move(callback), Result::kSuccess));
    return;
  }
  VLOG(1) << "ForceInstall" << ": app_ids_to_install: "
          << base::JoinStrings(app_ids, " ");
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
    const std::map<std::string, std::string>& /*app_client_install_data*/,
    const std::map<std::string, std::string>& /*app_install_data_index*/,
    PolicySameVersionUpdate policy_same_version_update,
    StateChangeCallback state_update, Callback callback, bool update_blocked) {
  auto collector = base::MakeRefCounted<ResultCollector>(
      app_ids.size(),
      base::BindOnce(
          [](Callback callback, std::vector<Result> results) {
            std::move(callback).Run(CombineForceInstallResults(results));
          },
          std::move(callback)));
  for (const std::string& app_id : app_ids) {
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
                  MakeEngineCallback(base::BindOnce(&ResultCollector::Add,
                                                    collector)));
            },
            base::RefPtr<UpdateServiceImplImpl>(this), app_id,
            MakeComponentDataCallback(
                config_,
                config_->IsPerUserInstall() ? UpdaterScope::kUser
                                            : UpdaterScope::kSystem,
                update_blocked, policy_same_version_update),
            MakeEngineStateCallback(config_, config_->GetPersistedData(),
                                    /*new_install=*/false, /*language=*/"",
                                    state_update),
            collector));
  }
}

}  // namespace updater
