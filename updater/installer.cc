/*
 * Adapts one app to the update engine's installer interface. MakeCrxComponent reads the app's
 * stored settings, resolves version, ap and brand from their recorded paths and keys on a blocking
 * pool task, then fills a CrxComponent that points back at this installer and caches the resolved
 * AppInfo. Install runs on a user-blocking pool task. It confines the package's run path to the
 * unpacked directory, writes install data to a temp file and runs the installer with the cached
 * AppInfo. It dumps .log files on failure and converts the outcome to the engine's result.
 */
#include "updater/installer.h"

#include <utility>

#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/string_number_conversions.h"
#include "base/task/thread_pool.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/utf_string_conversions.h"
#include "base/version.h"
#include "updater/app_ids.h"
#include "updater/usage_stats_permissions.h"
#include "updater/util/util.h"
#include "updater/win/action_handler.h"

namespace updater {
namespace {

AppInfo MakeAppInfo(UpdaterScope scope, const std::string& app_id,
                    const base::Version& pv, const base::FilePath& pv_path,
                    const std::string& pv_key, const std::string& ap,
                    const base::FilePath& ap_path, const std::string& ap_key,
                    const std::string& lang, const std::string& brand,
                    const base::FilePath& brand_path,
                    const std::string& brand_key,
                    const base::FilePath& ec_path) {
  base::Version version = LookupAppVersion(scope, app_id, pv_path, pv_key, pv);
  if (!version.IsValid())
    version = base::Version::ConstructFromString("0.0.0.0");
  return AppInfo(scope, app_id, LookupAppString(ap_path, ap_key, ap), lang,
                 LookupAppString(brand_path, brand_key, brand), version,
                 ec_path);
}

// The installer inside the unpacked package that `run` names, or none when
// `run` could reach outside it: a parent component, a drive, a stream or a
// root.
std::optional<base::FilePath> InstallerPathInPackage(
    const base::FilePath& unpack_path, const std::string& run) {
  // A ':' anywhere rules out drive letters and streams, and a leading separator rules out rooted
  // paths. `run` must be non-empty because front() is read; InstallHelper checks this first.
  if (run.find(':') != std::string::npos ||
      base::FilePath::IsSeparator(static_cast<wchar_t>(run.front()))) {
    return std::nullopt;
  }
  const base::FilePath path = unpack_path.AppendUtf8(run);
  // ..\x.exe references the parent and is refused, while sub\setup.exe gives
  // unpack_path\sub\setup.exe, which lies below unpack_path and is returned.
  if (path.ReferencesParent() || !unpack_path.IsParentOf(path)) {
    return std::nullopt;
  }
  return path;
}

void LogInstallerLogFiles(const base::FilePath& unpack_path) {
  // Each collected file whose final extension is .log is written to the verbose log between begin
  // and end markers; a file that cannot be read gets only the markers.
  for (const base::FilePath& file : CollectFilesMatching(
           unpack_path, base::BindRepeating([](const base::FilePath& path) {
             return path.MatchesFinalExtension(L".log");
           }))) {
    VLOG(2) << "===== Begin log file: " << file;
    std::string contents;
    if (base::ReadFileToString(file, &contents)) VLOG(2) << contents;
    VLOG(2) << "===== End log file: " << file;
  }
}

}  // namespace

Installer::Installer(
    UpdaterScope scope, const std::string& app_id,
    const std::string& client_install_data,
    const std::string& install_data_index, const std::string& install_source,
    const std::string& target_channel, const std::string& target_version_prefix,
    bool rollback_allowed, std::optional<int32_t> major_version_rollout_policy,
    std::optional<int32_t> minor_version_rollout_policy, bool update_disabled,
    UpdateService::PolicySameVersionUpdate policy_same_version_update,
    base::RefPtr<PersistedData> persisted_data, int32_t crx_verifier_format,
    std::optional<std::vector<uint8_t>> public_key_hash)
    : scope_(scope),
      app_id_(app_id),
      client_install_data_(client_install_data),
      install_data_index_(install_data_index),
      install_source_(install_source),
      rollback_allowed_(rollback_allowed),
      major_version_rollout_policy_(major_version_rollout_policy),
      minor_version_rollout_policy_(minor_version_rollout_policy),
      target_channel_(target_channel),
      target_version_prefix_(target_version_prefix),
      update_disabled_(update_disabled),
      policy_same_version_update_(policy_same_version_update),
      persisted_data_(std::move(persisted_data)),
      crx_verifier_format_(crx_verifier_format),
      public_key_hash_(std::move(public_key_hash)),
      app_info_(scope, app_id) {}

Installer::~Installer() = default;

void Installer::MakeCrxComponent(
    base::OnceCallback<void(update_client::CrxComponent)> callback) {
  // Everything the pool task needs is read from persisted data here and bound by value, so the
  // blocking lookup works only on copies.
  PersistedData& data = *persisted_data_;
  const base::FilePath ec_path = data.GetExistenceCheckerPath(app_id_);
  const base::FilePath brand_path = data.GetBrandPath(app_id_);
  const std::string brand = data.GetBrandCode(app_id_);
  const std::string lang = data.GetLang(app_id_);
  const std::string ap_key = data.GetAPKey(app_id_);
  const base::FilePath ap_path = data.GetAPPath(app_id_);
  const std::string ap = data.GetAP(app_id_);
  const std::string pv_key = data.GetProductVersionKey(app_id_);
  const base::FilePath pv_path = data.GetProductVersionPath(app_id_);
  const base::Version pv = data.GetProductVersion(app_id_);
  base::PostPoolTaskAndReplyWithResult(
      FROM_HERE, base::TaskTraits().WithMayBlock(),
      base::BindOnce(&MakeAppInfo, scope_, app_id_, pv, pv_path, pv_key, ap,
                     ap_path, ap_key, lang, brand, brand_path,
                     std::string("WLBrandID"), ec_path),
      base::BindOnce(&Installer::MakeCrxComponentFromAppInfo,
                     base::RefPtr<Installer>(this), std::move(callback)));
}

void Installer::MakeCrxComponentFromAppInfo(
    base::OnceCallback<void(update_client::CrxComponent)> callback,
    const AppInfo& app_info) {
  VLOG(1) << "MakeCrxComponentFromAppInfo"
          << " for " << app_id_;
  // InstallHelper later uses this cached AppInfo; before this line runs, app_info_ holds only the
  // scope and id.
  app_info_ = app_info;

  update_client::CrxComponent component;
  // The component holds a reference back to this installer.
  component.installer = base::RefPtr<update_client::CrxInstaller>(this);
  component.action_handler = MakeCommandActionHandler();
  component.requires_secure_urls = false;
  component.verifier_format = crx_verifier_format_;
  if (public_key_hash_) component.public_key_hash = *public_key_hash_;
  component.app_id = app_id_;
  // install_data_index is sent only when the client gave no install data, which matches
  // InstallHelper preferring client data over the server's.
  if (client_install_data_.empty()) {
    component.install_data_index = install_data_index_;
  }
  component.ap = app_info_.ap;
  component.lang = app_info_.lang;
  component.brand = app_info_.brand;
  component.name = app_id_;
  component.version = app_info_.version;
  component.fingerprint = persisted_data_->GetFingerprint(app_id_);
  component.release_channel = target_channel_;
  component.rollback_allowed = rollback_allowed_;
  // Only kAllowed permits a same-version update; every other policy value turns it off.
  component.same_version_update_allowed =
      policy_same_version_update_ ==
      UpdateService::PolicySameVersionUpdate::kAllowed;
  component.target_version_prefix = target_version_prefix_;
  component.updates_allowed = !update_disabled_;
  component.install_source = install_source_;
  // Rollout policies are sent as decimal strings, so -1 becomes "-1"; an unset policy adds no
  // attribute.
  if (major_version_rollout_policy_) {
    component.installer_attributes["major_version_rollout_policy"] =
        base::SignedIntToDecimalString(*major_version_rollout_policy_);
  }
  if (minor_version_rollout_policy_) {
    component.installer_attributes["minor_version_rollout_policy"] =
        base::SignedIntToDecimalString(*minor_version_rollout_policy_);
  }
  std::move(callback).Run(std::move(component));
}

void Installer::Install(
    const base::FilePath& unpack_path, const std::string& /*public_key*/,
    std::unique_ptr<update_client::InstallerParams> install_params,
    ProgressCallback progress_callback, Callback callback) {
  // kSkipOnShutdown drops the task if shutdown begins before it starts, and `callback` then never
  // runs; WithBaseSyncPrimitives lets the installer run wait.
  base::PostPoolTask(
      FROM_HERE,
      base::TaskTraits()
          .WithMayBlock()
          .WithBaseSyncPrimitives()
          .WithPriority(base::TaskPriority::kUserBlocking)
          .WithShutdownBehavior(base::TaskShutdownBehavior::kSkipOnShutdown),
      base::BindOnce(&Installer::InstallWithSyncPrimitives,
                     base::RefPtr<Installer>(this), unpack_path,
                     std::move(install_params), std::move(progress_callback),
                     std::move(callback)));
}

void Installer::InstallWithSyncPrimitives(
    const base::FilePath& unpack_path,
    std::unique_ptr<update_client::InstallerParams> install_params,
    ProgressCallback progress_callback, Callback callback) {
  InstallerRunResult result;
  {
    // The blocking scope covers the installer run and, when the category is nonzero, the dump of
    // its .log files.
    base::ScopedBlockingCall blocking(FROM_HERE, base::BlockingKind::kMayBlock);
    result = InstallHelper(unpack_path, install_params.get(),
                           std::move(progress_callback));
    if (result.category != 0) LogInstallerLogFiles(unpack_path);
  }
  // The integer category is cast to the engine's ErrorCategory; code, extra, installer text and
  // command line pass through unchanged.
  update_client::InstallerResult engine_result(update_client::CategorizedError{
      static_cast<update_client::ErrorCategory>(result.category), result.code,
      result.extra});
  engine_result.installer_text = result.installer_text;
  engine_result.installer_cmd_line = result.installer_cmd_line;
  std::move(callback).Run(engine_result);
}

InstallerRunResult Installer::InstallHelper(
    const base::FilePath& unpack_path,
    const update_client::InstallerParams* install_params,
    ProgressCallback progress_callback, base::TimeDelta timeout) {
  VLOG(1) << "Installing update for " << app_id_;
  // Missing params or an empty run yields category 3; this check also keeps InstallerPathInPackage
  // from reading front() of an empty string.
  if (!install_params || install_params->run.empty()) {
    return {3, kErrorApplicationInstallerFailed, kExtraMissingInstallParams};
  }
  const std::optional<base::FilePath> installer_path =
      InstallerPathInPackage(unpack_path, install_params->run);
  if (!installer_path) {
    return {3, kErrorApplicationInstallerFailed,
            kExtraInstallerPathOutsidePackage};
  }
  const bool usage_stats_enabled =
      IsUpdaterFamilyAppId(app_id_) && AnyAppEnablesUsageStats(scope_);
  const std::optional<base::FilePath> installer_data_file =
      WriteInstallerDataToTempFile(unpack_path,
                                   client_install_data_.empty()
                                       ? install_params->server_install_data
                                       : client_install_data_);
  // app_info_ holds whatever the last MakeCrxComponentFromAppInfo run stored.
  return RunApplicationInstaller(app_info_, *installer_path,
                                 install_params->arguments, installer_data_file,
                                 usage_stats_enabled, timeout,
                                 std::move(progress_callback));
}

// Always reports that no installed file was found.
bool Installer::GetInstalledFile(const std::string& /*file*/,
                                 base::FilePath* /*installed_file*/) {
  return false;
}

// Always returns false, so an uninstall is never reported as done.
bool Installer::Uninstall() { return false; }

}  // namespace updater
