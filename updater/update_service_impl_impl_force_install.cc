#include "updater/update_service_impl_impl.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"

namespace updater {

// Forced installs are not served by this build yet.
void UpdateServiceImplImpl::ForceInstall(StateChangeCallback /*state_update*/,
                                         Callback callback) {
  main_task_runner_->PostTask(
      FROM_HERE, base::BindOnce(std::move(callback), Result::kSuccess));
}

void UpdateServiceImplImpl::OnShouldBlockForceInstallForMeteredNetwork(
    const std::vector<std::string>& /*app_ids*/,
    const std::map<std::string, std::string>& /*app_client_install_data*/,
    const std::map<std::string, std::string>& /*app_install_data_index*/,
    PolicySameVersionUpdate /*policy_same_version_update*/,
    StateChangeCallback /*state_update*/, Callback callback,
    bool /*update_blocked*/) {
  main_task_runner_->PostTask(
      FROM_HERE, base::BindOnce(std::move(callback), Result::kSuccess));
}

}  // namespace updater
