#ifndef UPDATER_INSTALLER_H_
#define UPDATER_INSTALLER_H_

// The update service's installer of one app, handed to the update engine
// inside the app's component. It describes the app to the engine
// (`MakeCrxComponent`) and, once the engine has unpacked the app's package,
// runs the app's own installer from the unpacked folder and answers with
// the installer's error triple, text and post-install command line.
//
// Reference counted with a thread-safe count; shared by the service's
// sequence, the thread pool and the engine. Its settings are fixed at
// construction; the app info is replaced once by `MakeCrxComponent`, on
// the service's sequence, before the engine can install.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/time/time.h"
#include "components/update_client/crx_component.h"
#include "components/update_client/crx_installer.h"
#include "updater/persisted_data.h"
#include "updater/update_service.h"
#include "updater/util/updater_scope.h"
#include "updater/win/installer_api.h"

namespace updater {

class Installer final : public update_client::CrxInstaller {
 public:
  // How long an app's installer may run.
  static constexpr base::TimeDelta kInstallerTimeout =
      base::TimeDelta::FromMinutes(15);

  // `scope` is the running process's. `client_install_data` (may be empty)
  // wins over the server's install data named by `install_data_index`.
  Installer(UpdaterScope scope, const std::string& app_id,
            const std::string& client_install_data,
            const std::string& install_data_index,
            const std::string& install_source,
            const std::string& target_channel,
            const std::string& target_version_prefix, bool rollback_allowed,
            std::optional<int32_t> major_version_rollout_policy,
            std::optional<int32_t> minor_version_rollout_policy,
            bool update_disabled,
            UpdateService::PolicySameVersionUpdate policy_same_version_update,
            base::RefPtr<PersistedData> persisted_data,
            int32_t crx_verifier_format,
            std::optional<std::vector<uint8_t>> public_key_hash);
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;

  // Reads the app's registration, and its installed version on a blocking
  // thread, then answers on the calling sequence.
  void MakeCrxComponent(
      base::OnceCallback<void(update_client::CrxComponent)> callback);

  // update_client::CrxInstaller. `Install` returns at once; the install
  // runs on a blocking pool thread, where both callbacks run.
  void Install(const base::FilePath& unpack_path, const std::string& public_key,
               std::unique_ptr<update_client::InstallerParams> install_params,
               ProgressCallback progress_callback, Callback callback) override;
  // Never has one.
  bool GetInstalledFile(const std::string& file,
                        base::FilePath* installed_file) override;
  // An app is never uninstalled through its installer: always false.
  bool Uninstall();

  // The run itself, on the calling thread; for the pool task and tests.
  InstallerRunResult InstallHelper(
      const base::FilePath& unpack_path,
      const update_client::InstallerParams* install_params,
      ProgressCallback progress_callback,
      base::TimeDelta timeout = kInstallerTimeout);

 private:
  ~Installer() override;

  void MakeCrxComponentFromAppInfo(
      base::OnceCallback<void(update_client::CrxComponent)> callback,
      const AppInfo& app_info);
  void InstallWithSyncPrimitives(
      const base::FilePath& unpack_path,
      std::unique_ptr<update_client::InstallerParams> install_params,
      ProgressCallback progress_callback, Callback callback);

  const UpdaterScope scope_;
  const std::string app_id_;
  const std::string client_install_data_;
  const std::string install_data_index_;
  const std::string install_source_;
  const bool rollback_allowed_;
  const std::optional<int32_t> major_version_rollout_policy_;
  const std::optional<int32_t> minor_version_rollout_policy_;
  const std::string target_channel_;
  const std::string target_version_prefix_;
  const bool update_disabled_;
  const UpdateService::PolicySameVersionUpdate policy_same_version_update_;
  const base::RefPtr<PersistedData> persisted_data_;
  const int32_t crx_verifier_format_;
  const std::optional<std::vector<uint8_t>> public_key_hash_;
  AppInfo app_info_;
};

}  // namespace updater

#endif  // UPDATER_INSTALLER_H_
