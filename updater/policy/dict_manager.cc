/*
 * Answers policy questions from a dictionary of policy names to values, as a
 * PolicyManagerInterface. Every lookup lower-cases the name it builds and then finds that key, so
 * only keys stored all in lower case are ever read by the getters, and a value of the wrong kind
 * counts as absent. App policies are found under a prefix joined to the app id, falling back for
 * install and update to a default key. The constructor scans the dictionary once to collect
 * force-installed apps for the given scope; GetAppsWithPolicy scans it again on each call. The
 * factory refuses an empty dictionary.
 */
#include "updater/policy/dict_manager.h"

#include <string_view>
#include <utility>

#include "base/logging.h"
#include "base/string_util.h"

namespace updater {
namespace {

// Global policy names in their camel-case form; FindInt and FindString lower-case them before the
// lookup, so "AutoUpdateCheckPeriodMinutes" is read from "autoupdatecheckperiodminutes".
constexpr char kCloudPolicyOverridesPlatformPolicy[] =
    "CloudPolicyOverridesPlatformPolicy";
constexpr char kCheckPeriodMinutes[] = "AutoUpdateCheckPeriodMinutes";
constexpr char kUpdatesSuppressedStartHour[] = "UpdatesSuppressedStartHour";
constexpr char kUpdatesSuppressedStartMin[] = "UpdatesSuppressedStartMin";
constexpr char kUpdatesSuppressedDurationMin[] = "UpdatesSuppressedDurationMin";
constexpr char kDownloadPreference[] = "DownloadPreference";
constexpr char kPackageCacheSizeLimit[] = "PackageCacheSizeLimit";
constexpr char kPackageCacheLifeLimit[] = "PackageCacheLifeLimit";
constexpr char kProxyMode[] = "ProxyMode";
constexpr char kProxyPacUrl[] = "ProxyPacUrl";
constexpr char kProxyServer[] = "ProxyServer";

// Per-app prefixes; the last three are camel-case too, but AppKey lower-cases the whole key, and
// GetAppsWithPolicy lower-cases them before matching.
constexpr char kInstallAppsDefault[] = "installdefault";
constexpr char kInstallAppPrefix[] = "install";
constexpr char kUpdateAppsDefault[] = "updatedefault";
constexpr char kUpdateAppPrefix[] = "update";
constexpr char kTargetVersionPrefix[] = "targetversionprefix";
constexpr char kTargetChannel[] = "targetchannel";
constexpr char kRollbackToTargetVersion[] = "RollbackToTargetVersion";
constexpr char kMajorVersionRollout[] = "MajorVersionRollout";
constexpr char kMinorVersionRollout[] = "MinorVersionRollout";

// Lower-cases prefix and id together, e.g. ("install", "{ABC}") gives "install{abc}", so ids match
// regardless of case.
std::string AppKey(std::string_view prefix, const std::string& app_id) {
  return base::ToLowerAscii(std::string(prefix) + app_id);
}

}  // namespace

DictValuePolicyManager::DictValuePolicyManager(base::ValueDict policies,
                                               UpdaterScope scope)
    : policies_(std::move(policies)) {
  // Only the force value of this manager's scope marks an app, so a key set to the other scope's
  // value is not collected.
  const int32_t force_install_value = scope == UpdaterScope::kSystem
                                          ? kPolicyForceInstallMachine
                                          : kPolicyForceInstallUser;
  // 7, the length of "install"; the app id is what follows it.
  const size_t prefix_length = std::string_view(kInstallAppPrefix).size();
  for (const auto& [key, value] : policies_) {
    // This only logs; the key is not skipped, and the check below still matches mixed-case keys.
    if (VLOG_IS_ON(1) && key != base::ToLowerAscii(key)) {
      VLOG(1) << "Policy [" << key
              << "] is ignored because it's not all lower-case.";
    }
    // The key must be longer than "install" (so a bare "install" is dropped), start with it in any
    // case, not be "installdefault", and hold an int equal to the force value.
    if (key.size() > prefix_length &&
        base::StringStartsWith(key, kInstallAppPrefix,
                               base::CaseMode::InsensitiveAscii) &&
        !base::StringStartsWith(key, kInstallAppsDefault,
                                base::CaseMode::InsensitiveAscii) &&
        value.is_int() && value.GetInt() == force_install_value) {
      // The id keeps the key's own case: "InstallABC" yields "ABC".
      force_install_apps_.push_back(key.substr(prefix_length));
    }
  }
}

DictValuePolicyManager::~DictValuePolicyManager() = default;

std::optional<int32_t> DictValuePolicyManager::FindInt(
    std::string_view name) const {
  // The dictionary lookup itself is case-sensitive, so a key stored with capitals, such as
  // "AutoUpdateCheckPeriodMinutes", is never found.
  return policies_.FindInt(base::ToLowerAscii(name));
}

std::optional<std::string> DictValuePolicyManager::FindString(
    std::string_view name) const {
  const std::string* value = policies_.FindString(base::ToLowerAscii(name));
  // Missing keys and values that are not strings both give nullopt.
  if (!value) return std::nullopt;
  return *value;
}

std::string DictValuePolicyManager::GetSource() const {
  return "DictValuePolicy";
}

bool DictValuePolicyManager::HasActivePolicies() const { return true; }

std::optional<bool>
DictValuePolicyManager::GetCloudPolicyOverridesPlatformPolicy() const {
  const std::optional<int32_t> value =
      FindInt(kCloudPolicyOverridesPlatformPolicy);
  if (!value) return std::nullopt;
  // Any nonzero integer means true, e.g. 2; a bool value is not an int and reads as absent.
  return *value != 0;
}

std::optional<base::TimeDelta> DictValuePolicyManager::GetLastCheckPeriod()
    const {
  // 90 minutes becomes 90 × 60,000,000 = 5,400,000,000 microseconds; no range is checked, so
  // negative periods pass through.
  const std::optional<int32_t> minutes = FindInt(kCheckPeriodMinutes);
  if (!minutes) return std::nullopt;
  // A 32-bit count of minutes fits 64-bit microseconds.
  return base::TimeDelta::FromMicroseconds(int64_t{*minutes} * 60'000'000);
}

std::optional<UpdatesSuppressedTimes>
DictValuePolicyManager::GetUpdatesSuppressedTimes() const {
  const std::optional<int32_t> hour = FindInt(kUpdatesSuppressedStartHour);
  const std::optional<int32_t> minute = FindInt(kUpdatesSuppressedStartMin);
  const std::optional<int32_t> duration =
      FindInt(kUpdatesSuppressedDurationMin);
  // The window exists only when all three are present integers; one string value drops the whole
  // window.
  if (!hour || !minute || !duration) return std::nullopt;
  return UpdatesSuppressedTimes{*hour, *minute, *duration};
}

std::optional<std::string> DictValuePolicyManager::GetDownloadPreference()
    const {
  return FindString(kDownloadPreference);
}

std::optional<int32_t> DictValuePolicyManager::GetPackageCacheSizeLimit()
    const {
  return FindInt(kPackageCacheSizeLimit);
}

std::optional<int32_t> DictValuePolicyManager::GetPackageCacheLifeLimit()
    const {
  return FindInt(kPackageCacheLifeLimit);
}

std::optional<int32_t> DictValuePolicyManager::GetAppInstallPolicy(
    const std::string& app_id) const {
  // The key is already lower-cased by AppKey, so the dictionary is searched directly; a per-app
  // value that is not an int falls through to the default.
  if (std::optional<int32_t> value =
          policies_.FindInt(AppKey(kInstallAppPrefix, app_id))) {
    return value;
  }
  return FindInt(kInstallAppsDefault);
}

std::optional<int32_t> DictValuePolicyManager::GetAppUpdatePolicy(
    const std::string& app_id) const {
  if (std::optional<int32_t> value =
          policies_.FindInt(AppKey(kUpdateAppPrefix, app_id))) {
    return value;
  }
  return FindInt(kUpdateAppsDefault);
}

std::optional<std::string> DictValuePolicyManager::GetTargetVersionPrefix(
    const std::string& app_id) const {
  // FindString lower-cases the already lower-case key again, which changes nothing.
  return FindString(AppKey(kTargetVersionPrefix, app_id));
}

std::optional<bool> DictValuePolicyManager::GetRollbackToTargetVersionAllowed(
    const std::string& app_id) const {
  const std::optional<int32_t> value =
      FindInt(AppKey(kRollbackToTargetVersion, app_id));
  if (!value) return std::nullopt;
  return *value != 0;
}

std::optional<int32_t> DictValuePolicyManager::GetMajorVersionRollout(
    const std::string& app_id) const {
  return FindInt(AppKey(kMajorVersionRollout, app_id));
}

std::optional<int32_t> DictValuePolicyManager::GetMinorVersionRollout(
    const std::string& app_id) const {
  return FindInt(AppKey(kMinorVersionRollout, app_id));
}

std::optional<std::string> DictValuePolicyManager::GetProxyMode() const {
  return FindString(kProxyMode);
}

std::optional<std::string> DictValuePolicyManager::GetProxyPacUrl() const {
  return FindString(kProxyPacUrl);
}

std::optional<std::string> DictValuePolicyManager::GetProxyServer() const {
  return FindString(kProxyServer);
}

std::optional<std::string> DictValuePolicyManager::GetTargetChannel(
    const std::string& app_id) const {
  return FindString(AppKey(kTargetChannel, app_id));
}

std::optional<std::vector<std::string>>
DictValuePolicyManager::GetForceInstallApps() const {
  // An empty list is reported as no policy rather than as an empty vector.
  if (force_install_apps_.empty()) return std::nullopt;
  return force_install_apps_;
}

std::optional<std::vector<std::string>>
DictValuePolicyManager::GetAppsWithPolicy() const {
  // Global policies that share the "update" prefix.
  const std::string excluded[] = {
      base::ToLowerAscii(kUpdatesSuppressedStartHour),
      base::ToLowerAscii(kUpdatesSuppressedStartMin),
      base::ToLowerAscii(kUpdatesSuppressedDurationMin),
  };
  // Stored lower case, since each is compared as a raw prefix of the keys.
  const std::string prefixes[] = {
      kInstallAppsDefault,
      kInstallAppPrefix,
      kUpdateAppsDefault,
      kUpdateAppPrefix,
      kTargetVersionPrefix,
      kTargetChannel,
      base::ToLowerAscii(kRollbackToTargetVersion),
      base::ToLowerAscii(kMajorVersionRollout),
      base::ToLowerAscii(kMinorVersionRollout),
  };
  std::vector<std::string> apps;
  for (const auto& [key, value] : policies_) {
    bool is_excluded = false;
    // These global keys start with "update" and would otherwise be reported as apps.
    for (const std::string& name : excluded) is_excluded |= key == name;
    if (is_excluded) continue;
    // Every prefix is tried and none stops the loop, so "installdefault" matches both
    // "installdefault" and "install", giving "" and then "default".
    for (const std::string& prefix : prefixes) {
      if (base::StringStartsWith(key, prefix))
        apps.push_back(key.substr(prefix.size()));
    }
  }
  // Always a present vector, empty when no key matches.
  return apps;
}

base::RefPtr<PolicyManagerInterface> CreateDictValuePolicyManager(
    base::ValueDict policies, UpdaterScope scope) {
  // nullptr here means callers get no manager at all, not one that reports no policies.
  if (policies.IsEmpty()) return nullptr;
  return base::MakeRefCounted<DictValuePolicyManager>(std::move(policies),
                                                      scope);
}

}  // namespace updater
