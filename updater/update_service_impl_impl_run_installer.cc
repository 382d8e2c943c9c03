/*
 * RunInstallerImpl runs an app's installer directly. It first checks the install policy, then
 * builds an AppInfo from persisted data and parses the caller's install settings JSON.
 * RunInstallerOnPool runs the installer on a blocking thread-pool sequence, writing the install
 * data into a temporary directory and reporting progress as kInstalling states. OnRunInstallerDone
 * then runs as the reply on the calling sequence. It is bound with explicit config, persisted data
 * and update client rather than with the service. There it stores the installed version or drops a
 * failed new install, commits prefs, and sends the final state. It also sends an install ping
 * unless a EULA is still required, and answers kSuccess or kInstallFailed.
 */
#include "updater/update_service_impl_impl.h"

#include <optional>
#include <string>
#include <utility>

#include "base/files/file_path.h"
#include "base/files/scoped_temp_dir.h"
#include "base/functional/bind.h"
#include "base/json/json_reader.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/thread_pool.h"
#include "base/values.h"
#include "base/version.h"
#include "components/prefs/pref_service.h"
#include "components/update_client/crx_component.h"
#include "components/update_client/protocol_definition.h"
#include "components/update_client/update_client.h"
#include "updater/app_ids.h"
#include "updater/configurator.h"
#include "updater/persisted_data.h"
#include "updater/update_states.h"
#include "updater/usage_stats_permissions.h"
#include "updater/util/util.h"
#include "updater/util/win_util.h"
#include "updater/win/installer_api.h"

namespace updater {
namespace {

// Install settings are read as leniently as the engine's other texts:
// comments, hex-byte escapes and raw line breaks in strings pass.
constexpr int kInstallSettingsParseOptions = base::AllowComments |
                                             base::AllowHexByteEscapes |
                                             base::AllowNewlinesInStrings;

// The timeout handed to RunApplicationInstaller for the installer run.
constexpr base::TimeDelta kInstallerTimeout = base::TimeDelta::FromMinutes(15);
// Reported as the install-category error code when the temporary directory cannot be made, with
// the last system error as extra.
constexpr int32_t kErrorCreatingTempDir = 75060;
// Used as the ping's install source when the settings gave none.
constexpr char kDefaultInstallSource[] = "offline";

struct InstallSettings {
  base::Version installer_version;
  std::string install_source;
};

// Text that is not a JSON object gives empty settings.
InstallSettings ParseInstallSettings(const std::string& text) {
  InstallSettings settings;
  const std::optional<base::ValueDict> dict =
      base::ReadJsonDict(text, kInstallSettingsParseOptions);
  if (!dict) return settings;
  // A missing or non-string key leaves its field empty, and an unparsable version string gives an
  // invalid Version, which never becomes the stored version unless the registry supplies one.
  if (const std::string* version = dict->FindString("installer_version")) {
    settings.installer_version = base::Version::ConstructFromString(*version);
  }
  if (const std::string* source = dict->FindString("installsource")) {
    settings.install_source = *source;
  }
  return settings;
}

// The completion has no service object to ask.
UpdaterScope ScopeOf(const Configurator& config) {
  return config.IsPerUserInstall() ? UpdaterScope::kUser
                                   : UpdaterScope::kSystem;
}

}  // namespace

void UpdateServiceImplImpl::RunInstallerImpl(
    const std::string& app_id, const base::FilePath& installer_path,
    const std::string& install_args, const std::string& install_data,
    const std::string& install_settings, const std::string& language,
    StateChangeCallback state_update, Callback callback) {
  VLOG(1) << "RunInstallerImpl: " << app_id << ": " << installer_path << ": "
          << install_args << ": " << install_data << ": " << install_settings;
  // Set by PolicyDisablesUpdate to the policy value that decided, and passed on to
  // HandleUpdateDisabledByPolicy.
  int32_t policy = 0;
  // An offline install is always judged as one the user asked for.
  if (PolicyDisablesUpdate(app_id, Priority::kForeground,
                           /*is_install=*/true, policy)) {
    HandleUpdateDisabledByPolicy(app_id, policy, /*is_install=*/true, language,
                                 std::move(state_update), std::move(callback));
    return;
  }
  const base::RefPtr<PersistedData> persisted_data =
      config_->GetPersistedData();
  // SetHadApps is recorded only for apps outside the updater's own family.
  if (!IsUpdaterFamilyAppId(app_id)) persisted_data->SetHadApps();
  const base::Version registered_version =
      persisted_data->GetProductVersion(app_id);
  // A new install is one with no valid stored version, and only a new install is removed from
  // persisted data when it fails.
  const bool is_new_install = !registered_version.IsValid();
  const std::string stored_lang = persisted_data->GetLang(app_id);
  // A non-empty language from the caller wins over the language stored for the app.
  const AppInfo app_info(scope(), app_id, persisted_data->GetAP(app_id),
                         language.empty() ? stored_lang : language,
                         persisted_data->GetBrandCode(app_id),
                         registered_version,
                         persisted_data->GetExistenceCheckerPath(app_id));
  const InstallSettings settings = ParseInstallSettings(install_settings);

  // The installer blocks, so it runs on a may-block pool sequence, and a task not yet started at
  // shutdown is skipped.
  base::RefPtr<base::SequencedTaskRunner> pool =
      base::CreatePoolSequencedTaskRunner(
          base::TaskTraits()
              .WithMayBlock()
              .WithBaseSyncPrimitives()
              .WithShutdownBehavior(
                  base::TaskShutdownBehavior::kSkipOnShutdown));
  // The InstallerRunResult from the pool task becomes the last argument of OnRunInstallerDone on
  // this sequence.
  base::PostTaskAndReplyWithResult(
      pool.get(), FROM_HERE,
      base::BindOnce(&UpdateServiceImplImpl::RunInstallerOnPool, app_info,
                     installer_path, install_args, install_data, state_update),
      base::BindOnce(&UpdateServiceImplImpl::OnRunInstallerDone, config_,
                     persisted_data, update_client_, settings.installer_version,
                     state_update, app_id, app_info.ap, app_info.brand,
                     language, settings.install_source, is_new_install,
                     std::move(callback)));
}

InstallerRunResult UpdateServiceImplImpl::RunInstallerOnPool(
    const AppInfo& app_info, const base::FilePath& installer_path,
    const std::string& install_args, const std::string& install_data,
    StateChangeCallback state_update) {
  // The temporary directory, and the install data file written into it, are deleted when temp_dir
  // goes out of scope after the installer returns.
  base::ScopedTempDir temp_dir;
  if (!temp_dir.CreateUniqueTempDir()) {
    InstallerRunResult result;
    result.category = static_cast<int32_t>(ErrorCategory::kInstall);
    result.code = kErrorCreatingTempDir;
    result.extra = HResultFromLastError();
    return result;
  }
  // Usage stats are passed as enabled only for updater-family apps, and only when some app in this
  // scope enables them.
  const bool usage_stats_enabled = IsUpdaterFamilyAppId(app_info.app_id) &&
                                   AnyAppEnablesUsageStats(app_info.scope);
  return RunApplicationInstaller(
      app_info, installer_path, install_args,
      WriteInstallerDataToTempFile(temp_dir.GetPath(), install_data),
      usage_stats_enabled, kInstallerTimeout,
      base::BindRepeating(&UpdateServiceImplImpl::ReportRunInstallerProgress,
                          state_update, app_info.app_id));
}

void UpdateServiceImplImpl::ReportRunInstallerProgress(
    StateChangeCallback state_update, const std::string& app_id, int progress) {
  VLOG(4) << "Install progress: " << progress;
  UpdateState state;
  state.app_id = app_id;
  state.state = UpdateState::State::kInstalling;
  state.install_progress = static_cast<int8_t>(progress);
  state_update.Run(state);
}

void UpdateServiceImplImpl::OnRunInstallerDone(
    base::RefPtr<Configurator> config,
    base::RefPtr<PersistedData> persisted_data,
    base::RefPtr<update_client::UpdateClient> update_client,
    base::Version installer_version, StateChangeCallback state_update,
    const std::string& app_id, const std::string& ap, const std::string& brand,
    const std::string& language, const std::string& install_source,
    bool is_new_install, Callback callback, const InstallerRunResult& result) {
  // Success means only ErrorCategory::kNone; any other category is a failure whatever the code.
  const bool succeeded =
      result.category == static_cast<int32_t>(ErrorCategory::kNone);
  UpdateState state;
  state.app_id = app_id;
  state.state = succeeded ? UpdateState::State::kUpdated
                          : UpdateState::State::kUpdateError;

  // What the installer registered wins over what the caller announced.
  const base::Version registered_version =
      LookupAppVersion(ScopeOf(*config), app_id, {}, {}, base::Version());
  // For example, if the settings said 1.0 but the registry now shows 1.2, 1.2 is the version
  // stored and pinged.
  if (registered_version.IsValid()) {
    VLOG(1) << app_id << " registered_version " << registered_version
            << " overrides the original installer_version "
            << installer_version;
    installer_version = registered_version;
  }
  // A success with a valid version stores it. Otherwise a new install is removed, even a
  // successful one with no valid version from either source. A failed update of an existing app
  // keeps its old version.
  if (succeeded && installer_version.IsValid()) {
    persisted_data->SetProductVersion(app_id, installer_version);
  } else if (is_new_install) {
    persisted_data->RemoveApp(app_id);
  }
  // The prefs are committed right away so the version change or removal is written out.
  config->GetPrefs()->CommitPendingWrite();

  state.error_category = static_cast<ErrorCategory>(result.category);
  state.error_code = result.code;
  state.extra_code1 = result.extra;
  // The installer's own text is preferred; without it a text is built from the category, code and
  // extra in the given language.
  state.installer_text = result.installer_text.empty()
                             ? BuildInstallerText(result.category, result.code,
                                                  result.extra, language)
                             : result.installer_text;
  state.installer_cmd_line = result.installer_cmd_line;
  state_update.Run(state);
  VLOG(1) << app_id << " installation completed: " << result.code;

  // While a EULA is still required, no install ping is sent.
  if (!persisted_data->GetEulaRequired()) {
    update_client::CrxComponent component;
    component.app_id = app_id;
    component.ap = ap;
    component.brand = brand;
    component.lang = language;
    component.version = installer_version;
    component.install_source =
        install_source.empty() ? kDefaultInstallSource : install_source;
    update_client::PingEventParams ping;
    ping.event_type = update_client::kEventInstall;
    ping.result = succeeded ? update_client::kEventResultSuccess
                            : update_client::kEventResultError;
    ping.error_category = result.category;
    ping.error_code = result.code;
    ping.extra_code1 = result.extra;
    update_client->SendPing(component, ping,
                            base::BindOnce([](update_client::Error) {}));
  }
  // Every failure maps to kInstallFailed; the detailed error travels only in the state update and
  // the ping.
  std::move(callback).Run(succeeded ? Result::kSuccess
                                    : Result::kInstallFailed);
}

}  // namespace updater
