/*
 * Answers policy questions from a device-management settings message, as a PolicyManagerInterface.
 * Global policies come from fields of the message and are absent when the field is unset; per-app
 * policies come from the first application entry whose id matches, with install and update falling
 * back to message-wide defaults. Install and update values outside the accepted sets are mapped to
 * kPolicyEnabled. The factories read the message from DM storage and give no manager when storage,
 * policy data or the payload is missing or cannot be parsed.
 */
#include "updater/policy/dm_policy_manager.h"

#include <limits>
#include <utility>

#include "base/logging.h"

namespace updater {
namespace {

// Keeps disabled and machine-only installs, and the machine force value only when `allow_forced`
// is set; every other value, including one outside the known set, becomes kPolicyEnabled.
int32_t MapInstall(int32_t value, bool allow_forced) {
  if (value == kPolicyDisabled || value == kPolicyEnabledMachineOnly ||
      (allow_forced && value == kPolicyForceInstallMachine)) {
    return value;
  }
  return kPolicyEnabled;
}

// Values from kPolicyDisabled through kPolicyAutomaticUpdatesOnly pass through; anything outside
// that range becomes kPolicyEnabled.
int32_t MapUpdate(int32_t value) {
  return value >= kPolicyDisabled && value <= kPolicyAutomaticUpdatesOnly
             ? value
             : kPolicyEnabled;
}

}  // namespace

// `has_active_device_policies` is stored as given and is what HasActivePolicies reports, whatever
// the settings contain.
DMPolicyManager::DMPolicyManager(
    tavik_settings::TavikSettingsClientProto settings,
    bool has_active_device_policies)
    : has_active_device_policies_(has_active_device_policies),
      settings_(std::move(settings)) {}

DMPolicyManager::~DMPolicyManager() = default;

// Entries without an app id are skipped; the first entry whose id AppIdsEqual accepts wins, so
// later duplicates are never read.
const tavik_settings::ApplicationSettings* DMPolicyManager::FindApp(
    const std::string& app_id) const {
  for (const tavik_settings::ApplicationSettings& app :
       settings_.application_settings()) {
    if (app.has_app_id() && AppIdsEqual(app.app_id(), app_id)) return &app;
  }
  return nullptr;
}

std::string DMPolicyManager::GetSource() const { return "Device Management"; }

bool DMPolicyManager::HasActivePolicies() const {
  return has_active_device_policies_;
}

std::optional<bool> DMPolicyManager::GetCloudPolicyOverridesPlatformPolicy()
    const {
  if (!settings_.has_cloud_policy_overrides_platform_policy())
    return std::nullopt;
  return settings_.cloud_policy_overrides_platform_policy();
}

std::optional<base::TimeDelta> DMPolicyManager::GetLastCheckPeriod() const {
  // The field is widened to 64 bits before multiplying by microseconds per minute.
  if (!settings_.has_auto_update_check_period_minutes()) return std::nullopt;
  const int64_t minutes = settings_.auto_update_check_period_minutes();
  int64_t microseconds = 0;
  // On overflow the period saturates at the int64 limit of the same sign instead of wrapping.
  if (__builtin_mul_overflow(minutes, int64_t{60'000'000}, &microseconds)) {
    microseconds = minutes < 0 ? std::numeric_limits<int64_t>::min()
                               : std::numeric_limits<int64_t>::max();
  }
  return base::TimeDelta::FromMicroseconds(microseconds);
}

std::optional<UpdatesSuppressedTimes>
DMPolicyManager::GetUpdatesSuppressedTimes() const {
  if (!settings_.has_updates_suppressed()) return std::nullopt;
  const tavik_settings::UpdatesSuppressed& window =
      settings_.updates_suppressed();
  // All three window fields must be set, or there is no window.
  if (!window.has_start_hour() || !window.has_start_minute() ||
      !window.has_duration_minute()) {
    return std::nullopt;
  }
  return UpdatesSuppressedTimes{static_cast<int32_t>(window.start_hour()),
                                static_cast<int32_t>(window.start_minute()),
                                static_cast<int32_t>(window.duration_minute())};
}

std::optional<std::string> DMPolicyManager::GetDownloadPreference() const {
  if (!settings_.has_download_preference()) return std::nullopt;
  return settings_.download_preference();
}

// The message carries no package cache limits, so both getters always return nullopt.
std::optional<int32_t> DMPolicyManager::GetPackageCacheSizeLimit() const {
  return std::nullopt;
}

std::optional<int32_t> DMPolicyManager::GetPackageCacheLifeLimit() const {
  return std::nullopt;
}

std::optional<int32_t> DMPolicyManager::GetAppInstallPolicy(
    const std::string& app_id) const {
  const tavik_settings::ApplicationSettings* app = FindApp(app_id);
  // An app's own install value may keep the machine force value; the message-wide default may not
  // and maps it to kPolicyEnabled.
  if (app && app->has_install())
    return MapInstall(app->install(), /*allow_forced=*/true);
  // An app entry without an install field still falls back to the default.
  if (settings_.has_install_default())
    return MapInstall(settings_.install_default(), /*allow_forced=*/false);
  return std::nullopt;
}

std::optional<int32_t> DMPolicyManager::GetAppUpdatePolicy(
    const std::string& app_id) const {
  const tavik_settings::ApplicationSettings* app = FindApp(app_id);
  if (app && app->has_update()) return MapUpdate(app->update());
  if (settings_.has_update_default())
    return MapUpdate(settings_.update_default());
  return std::nullopt;
}

std::optional<std::string> DMPolicyManager::GetTargetVersionPrefix(
    const std::string& app_id) const {
  const tavik_settings::ApplicationSettings* app = FindApp(app_id);
  if (!app || !app->has_target_version_prefix()) return std::nullopt;
  return app->target_version_prefix();
}

std::optional<bool> DMPolicyManager::GetRollbackToTargetVersionAllowed(
    const std::string& app_id) const {
  const tavik_settings::ApplicationSettings* app = FindApp(app_id);
  if (!app || !app->has_rollback_to_target_version()) return std::nullopt;
  // Only ROLLBACK_ENABLED counts as allowed; any other set value reads as false.
  return app->rollback_to_target_version() == tavik_settings::ROLLBACK_ENABLED;
}

std::optional<int32_t> DMPolicyManager::GetMajorVersionRollout(
    const std::string& app_id) const {
  const tavik_settings::ApplicationSettings* app = FindApp(app_id);
  if (!app || !app->has_major_version_rollout_policy()) return std::nullopt;
  return app->major_version_rollout_policy();
}

std::optional<int32_t> DMPolicyManager::GetMinorVersionRollout(
    const std::string& app_id) const {
  const tavik_settings::ApplicationSettings* app = FindApp(app_id);
  if (!app || !app->has_minor_version_rollout_policy()) return std::nullopt;
  return app->minor_version_rollout_policy();
}

std::optional<std::string> DMPolicyManager::GetProxyMode() const {
  if (!settings_.has_proxy_mode()) return std::nullopt;
  return settings_.proxy_mode();
}

std::optional<std::string> DMPolicyManager::GetProxyPacUrl() const {
  if (!settings_.has_proxy_pac_url()) return std::nullopt;
  return settings_.proxy_pac_url();
}

std::optional<std::string> DMPolicyManager::GetProxyServer() const {
  if (!settings_.has_proxy_server()) return std::nullopt;
  return settings_.proxy_server();
}

std::optional<std::string> DMPolicyManager::GetTargetChannel(
    const std::string& app_id) const {
  const tavik_settings::ApplicationSettings* app = FindApp(app_id);
  if (!app || !app->has_target_channel()) return std::nullopt;
  return app->target_channel();
}

std::optional<std::vector<std::string>> DMPolicyManager::GetForceInstallApps()
    const {
  // The fields are read as they stand, set or not. The message never
  // accepts 5 as the default, so only an app's own value forces it.
  std::vector<std::string> apps;
  for (const tavik_settings::ApplicationSettings& app :
       settings_.application_settings()) {
    // Entries without an id are skipped.
    if (app.app_id().empty()) continue;
    if (app.install() == tavik_settings::INSTALL_FORCED ||
        static_cast<int32_t>(settings_.install_default()) ==
            kPolicyForceInstallMachine) {
      apps.push_back(app.app_id());
    }
  }
  if (apps.empty()) return std::nullopt;
  return apps;
}

std::optional<std::vector<std::string>> DMPolicyManager::GetAppsWithPolicy()
    const {
  // Every entry is listed, including one without an id, which contributes an empty string; the
  // result is always present.
  std::vector<std::string> apps;
  for (const tavik_settings::ApplicationSettings& app :
       settings_.application_settings()) {
    apps.push_back(app.app_id());
  }
  return apps;
}

std::optional<tavik_settings::TavikSettingsClientProto>
ReadDeviceManagementSettings(const enterprise_companion::DMStorage& storage) {
  std::optional<enterprise_management::PolicyData> policy_data =
      storage.GetPolicyData(kTavikPolicyType);
  // Missing policy data and policy data without a payload are treated alike.
  if (!policy_data || !policy_data->has_settings_payload()) return std::nullopt;
  tavik_settings::TavikSettingsClientProto settings;
  // A payload that fails to parse is logged at verbose level 1 and treated as no settings.
  if (!settings.ParseFromString(policy_data->settings_payload())) {
    VLOG(1) << "Failed to parse TavikSettingsClientProto";
    return std::nullopt;
  }
  return settings;
}

base::RefPtr<PolicyManagerInterface> CreateDMPolicyManager(
    const enterprise_companion::DMStorage& storage,
    std::optional<bool> managed_override) {
  std::optional<tavik_settings::TavikSettingsClientProto> settings =
      ReadDeviceManagementSettings(storage);
  // No settings means no manager, rather than a manager that reports nothing.
  if (!settings) return nullptr;
  return base::MakeRefCounted<DMPolicyManager>(std::move(*settings),
                                               managed_override.value_or(true));
}

base::RefPtr<PolicyManagerInterface> CreateDMPolicyManager(
    std::optional<bool> managed_override) {
  base::RefPtr<enterprise_companion::DMStorage> storage =
      enterprise_companion::GetDefaultDMStorage();
  // Without default DM storage there is no manager.
  if (!storage) return nullptr;
  return CreateDMPolicyManager(*storage, managed_override);
}

}  // namespace updater
