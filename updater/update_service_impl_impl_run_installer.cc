#include "updater/update_service_impl_impl.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"

namespace updater {

// Offline installs are not served by this build yet.
void UpdateServiceImplImpl::RunInstallerImpl(
    const std::string& /*app_id*/, const base::FilePath& /*installer_path*/,
    const std::string& /*install_args*/, const std::string& /*install_data*/,
    const std::string& /*install_settings*/, const std::string& /*language*/,
    StateChangeCallback /*state_update*/, Callback callback) {
  main_task_runner_->PostTask(
      FROM_HERE, base::BindOnce(std::move(callback), Result::kInstallFailed));
}

}  // namespace updater
