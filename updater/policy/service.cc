/*
 * Combines several policy managers (dictionary, group policy, device management and a default)
 * into one ordered list, and answers each query by walking that list for the prevailing value and
 * its source. Both constructors end in InitializeManagersVector, which sets precedence, and
 * RecordLoad, which logs and records the effective set. FetchPolicies checks cloud management on
 * the pool, then runs one PolicyFetcher at a time and joins later callers to it. On success,
 * FetchPoliciesDone swaps in the new device-management manager and reorders. JSON and text
 * renderings, the proxy configuration and the update-suppression check are derived from the same
 * queries.
 */
#include "updater/policy/service.h"

#include <algorithm>
#include <limits>
#include <map>
#include <sstream>
#include <utility>

#include "base/debug/crash_logging.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/string_util.h"
#include "base/task/thread_pool.h"
#include "enterprise_companion/device_management_storage/dm_storage.h"
#include "updater/event_history.h"
#include "updater/policy/dict_manager.h"
#include "updater/policy/dm_policy_manager.h"
#include "updater/policy/win/group_policy_manager.h"
#include "updater/update_service.h"
#include "updater/util/registry_util.h"

namespace updater {
namespace {

// The updater's own family answers to no per-app policy, nor does the
// qualification app (its id compared exactly).
bool IsExcludedFromAppPolicies(const std::string& app_id) {
  for (std::string_view id :
       {std::string_view(kUpdaterAppId), std::string_view(kLegacyUpdaterAppId),
        std::string_view(kEnterpriseCompanionAppId)}) {
    if (AppIdsEqual(app_id, id)) return true;
  }
  return app_id == kQualificationAppId;
}

// Keeps the value only when it equals "cacheable" ignoring ASCII case, and returns it unchanged:
// "CacheABLE" is kept, "none" is treated as unset.
std::optional<std::string> FilterDownloadPreference(
    std::optional<std::string> value) {
  if (value && base::ToLowerAscii(*value) == "cacheable") return value;
  return std::nullopt;
}

// The five known modes are matched case-insensitively, but the original casing is returned, so
// "Direct" passes as "Direct".
std::optional<std::string> FilterProxyMode(std::optional<std::string> value) {
  if (!value) return std::nullopt;
  const std::string mode = base::ToLowerAscii(*value);
  for (std::string_view known :
       {"direct", "system", "fixed_servers", "pac_script", "auto_detect"}) {
    if (mode == known) return value;
  }
  return std::nullopt;
}

// The value texts of the log rendering.
std::string ValueText(bool value) { return value ? "true" : "false"; }
std::string ValueText(int32_t value) { return std::to_string(value); }
std::string ValueText(const std::string& value) { return value; }
std::string ValueText(base::TimeDelta value) {
  std::ostringstream text;
  base::WriteTimeDeltaToStream(text, value);
  return text.str();
}
std::string ValueText(const UpdatesSuppressedTimes& value) {
  return value.ToText();
}

// The values of the JSON rendering.
base::Value JsonValue(bool value) { return base::Value(value); }
base::Value JsonValue(int32_t value) { return base::Value(value); }
base::Value JsonValue(const std::string& value) { return base::Value(value); }
// Microseconds as a decimal string: a 90-minute period becomes "5400000000", which exceeds the
// 32-bit int range.
base::Value JsonValue(base::TimeDelta value) {
  return base::Value(std::to_string(value.InMicroseconds()));
}
// The start hour, start minute and duration in minutes, as three ints.
base::Value JsonValue(const UpdatesSuppressedTimes& value) {
  base::ValueDict window;
  window.SetInt("StartHour", value.start_hour_);
  window.SetInt("StartMinute", value.start_minute_);
  window.SetInt("Duration", value.duration_minute_);
  return base::Value(std::move(window));
}

// Adds `name` = the status object of `status` when it has an effective
// value.
template <typename T>
void AddStatus(base::ValueDict& dict, std::string_view name,
               const PolicyStatus<T>& status) {
  // Values are keyed by source name, so a later entry with the same source replaces an earlier
  // one.
  if (!status.has_effective()) return;
  base::ValueDict values_by_source;
  for (const typename PolicyStatus<T>::Entry& entry : status.values())
    values_by_source.SetValue(entry.source, JsonValue(entry.value));
  base::ValueDict object;
  object.SetStringView("prevailingSource", status.source());
  object.SetDict("valuesBySource", std::move(values_by_source));
  dict.SetDict(name, std::move(object));
}

// Name -> "value (source)", sorted by name.
using PolicyLines = std::map<std::string, std::string>;

template <typename T>
void AddLine(PolicyLines& lines, const std::string& name,
             const PolicyStatus<T>& status) {
  // A line reads e.g. "ProxyMode = direct (src)", with src the prevailing source. The map keeps
  // lines sorted by name whatever order they are added in.
  if (!status.has_effective()) return;
  lines[name] =
      name + " = " + ValueText(status.policy()) + " (" + status.source() + ")";
}

std::vector<std::string> LineTexts(const PolicyLines& lines) {
  std::vector<std::string> texts;
  for (const auto& [name, line] : lines) texts.push_back(line);
  return texts;
}

// Allocated once on first use; function-local static initialization is thread-safe.
base::debug::CrashKey* CloudManagedCrashKey() {
  static base::debug::CrashKey* key =
      base::debug::AllocateCrashKey("qbcm", base::debug::CrashKeySize::Size32);
  return key;
}

}  // namespace

// Without external constants only the default manager exists. The load event started here is
// completed by RecordLoad with the effective policies.
PolicyService::PolicyService(base::RefPtr<ExternalConstants> external_constants,
                             PersistedData* persisted_data, UpdaterScope scope)
    : external_constants_(std::move(external_constants)),
      persisted_data_(persisted_data) {
  LoadPolicyEndEvent end_event =
      LoadPolicyStartEvent().WriteAsyncAndReturnEnd();
  default_manager_ = CreateDefaultPolicyManager();
  if (external_constants_) {
    const std::optional<bool> managed_override =
        external_constants_->ManagedDeviceOverride();
    managers_.device_management = CreateDMPolicyManager(managed_override);
    managers_.dictionary = CreateDictValuePolicyManager(
        external_constants_->PolicyDictionary(), scope);
    managers_.group_policy = CreateGroupPolicyManager(managed_override, scope);
  }
  InitializeManagersVector();
  RecordLoad(std::move(end_event));
}

// Takes the managers and fetch hooks as given. A null hook falls back to IsCloudManaged or
// CreatePolicyFetcher at fetch time.
PolicyService::PolicyService(Managers managers,
                             base::RefPtr<ExternalConstants> external_constants,
                             PersistedData* persisted_data,
                             FetchHooks fetch_hooks)
    : managers_(std::move(managers)),
      default_manager_(CreateDefaultPolicyManager()),
      external_constants_(std::move(external_constants)),
      persisted_data_(persisted_data),
      is_cloud_managed_(std::move(fetch_hooks.is_cloud_managed)),
      create_fetcher_(std::move(fetch_hooks.create_fetcher)) {
  LoadPolicyEndEvent end_event =
      LoadPolicyStartEvent().WriteAsyncAndReturnEnd();
  InitializeManagersVector();
  RecordLoad(std::move(end_event));
}

PolicyService::~PolicyService() = default;

// Dictionary first, then group policy before device management unless
// CloudPolicyOverridesPlatformPolicy is set, with the default last. stable_partition then moves
// managers with active policies ahead, keeping order within each group. E.g. with dictionary
// inactive, group policy and DM active, no override and default inactive, [dict, gp, dm, default]
// becomes [gp, dm, dict, default].
void PolicyService::InitializeManagersVector() {
  std::vector<base::RefPtr<PolicyManagerInterface>> ordered;
  if (managers_.device_management)
    ordered.push_back(managers_.device_management);
  if (managers_.group_policy) {
    // The first manager among DM, group policy and dictionary that has this setting decides, even
    // when its value is false.
    bool cloud_overrides = false;
    for (const base::RefPtr<PolicyManagerInterface>& manager :
         {managers_.device_management, managers_.group_policy,
          managers_.dictionary}) {
      if (!manager) continue;
      if (std::optional<bool> value =
              manager->GetCloudPolicyOverridesPlatformPolicy()) {
        cloud_overrides = *value;
        break;
      }
    }
    if (cloud_overrides) {
      VLOG(1) << "InitializeManagersVector: "
                 "CloudPolicyOverridesPlatformPolicy=1";
      ordered.push_back(managers_.group_policy);
    } else {
      ordered.insert(ordered.begin(), managers_.group_policy);
    }
  }
  if (managers_.dictionary)
    ordered.insert(ordered.begin(), managers_.dictionary);
  ordered.push_back(default_manager_);
  std::stable_partition(ordered.begin(), ordered.end(),
                        [](const base::RefPtr<PolicyManagerInterface>& m) {
                          return m->HasActivePolicies();
                        });
  ordered_managers_ = std::move(ordered);
}

// Both the event and the log read ordered_managers_, so this must follow InitializeManagersVector.
void PolicyService::RecordLoad(LoadPolicyEndEvent end_event) {
  end_event.SetPolicySet(GetAllPoliciesAsDict()).WriteAsync();
  VLOG(1) << "Current effective policies:\n" << GetAllPoliciesAsString();
}

std::vector<std::string> PolicyService::GetManagerSources() const {
  std::vector<std::string> sources;
  for (const base::RefPtr<PolicyManagerInterface>& manager : ordered_managers_)
    sources.push_back(manager->GetSource());
  return sources;
}

// Reads the default DM storage, which can block, so FetchPolicies calls it on the pool.
bool PolicyService::IsCloudManaged() {
  return IsCloudManagedBy(enterprise_companion::GetDefaultDMStorage().get());
}

// Managed when the DM token is valid, or when an enrollment token is present and the device is not
// deregistered. A null storage is not managed.
bool IsCloudManagedBy(const enterprise_companion::DMStorage* storage) {
  if (!storage) return false;
  return storage->IsValidDMToken() || (!storage->GetEnrollmentToken().empty() &&
                                       !storage->IsDeviceDeregistered());
}

void PolicyService::FetchPolicies(int32_t reason,
                                  base::OnceCallback<void(int32_t)> callback) {
  // The injected hook, when set, replaces the storage check. Either runs on the pool, and the
  // reply returns to this sequence holding a reference to the service.
  base::OnceCallback<bool()> is_cloud_managed =
      is_cloud_managed_ ? base::BindOnce(is_cloud_managed_)
                        : base::BindOnce(&PolicyService::IsCloudManaged);
  base::PostPoolTaskAndReplyWithResult(
      FROM_HERE, base::TaskTraits().WithMayBlock().WithBaseSyncPrimitives(),
      std::move(is_cloud_managed),
      base::BindOnce(
          [](base::RefPtr<PolicyService> self, int32_t reason,
             base::OnceCallback<void(int32_t)> callback,
             bool is_cloud_managed) {
            self->OnCloudManagedChecked(reason, std::move(callback),
                                        is_cloud_managed);
          },
          base::RefPtr<PolicyService>(this), reason, std::move(callback)));
}

void PolicyService::OnCloudManagedChecked(
    int32_t reason, base::OnceCallback<void(int32_t)> callback,
    bool is_cloud_managed) {
  base::debug::SetCrashKey(CloudManagedCrashKey(),
                           is_cloud_managed ? "true" : "false");
  // A request arriving while a fetch is pending is chained: both callbacks run, in arrival order,
  // with the same result, and no new fetcher starts.
  if (pending_callback_) {
    // Joins the fetch under way.
    pending_callback_ = base::BindOnce(
        [](base::OnceCallback<void(int32_t)> first,
           base::OnceCallback<void(int32_t)> second, int32_t result) {
          std::move(first).Run(result);
          std::move(second).Run(result);
        },
        std::move(pending_callback_), std::move(callback));
    return;
  }
  pending_callback_ = std::move(callback);
  // Not managed: answers 0 at once without touching any manager.
  if (!is_cloud_managed) {
    VLOG(2) << "Device is not QBCM managed, skipped policy fetch.";
    std::move(pending_callback_).Run(0);
    return;
  }
  // A service without external constants holds only the defaults and is
  // never asked to fetch.
  CHECK(create_fetcher_ || external_constants_);
  // A hook supplies the fetcher when set; otherwise the time-out and the managed override come
  // from external constants.
  base::RefPtr<PolicyFetcher> fetcher =
      create_fetcher_
          ? create_fetcher_.Run()
          : CreatePolicyFetcher(persisted_data_,
                                external_constants_->ManagedDeviceOverride(),
                                external_constants_->CompanionFetchTimeout());
  LoadPolicyEndEvent end_event =
      LoadPolicyStartEvent().WriteAsyncAndReturnEnd();
  // The callback holds both the fetcher and the service, so both live until FetchPoliciesDone.
  fetcher->FetchPolicies(
      reason,
      base::BindOnce(
          [](base::RefPtr<PolicyService> self,
             base::RefPtr<PolicyFetcher> fetcher, LoadPolicyEndEvent end_event,
             int32_t result, base::RefPtr<PolicyManagerInterface> manager) {
            self->FetchPoliciesDone(std::move(fetcher), std::move(end_event),
                                    result, std::move(manager));
          },
          base::RefPtr<PolicyService>(this), fetcher, std::move(end_event)));
}

void PolicyService::FetchPoliciesDone(
    base::RefPtr<PolicyFetcher> fetcher, LoadPolicyEndEvent end_event,
    int32_t result, base::RefPtr<PolicyManagerInterface> manager) {
  VLOG(1) << "FetchPoliciesDone: " << result;
  // A failed fetch keeps the existing managers and only records the error. Success replaces the DM
  // manager, possibly with none, which drops it from the order, and recomputes precedence.
  if (result != 0) {
    end_event.AddError(
        {static_cast<int32_t>(UpdateService::ErrorCategory::kService), result,
         0});
    VLOG(1) << "Failed to refresh policies: " << result;
  } else {
    managers_.device_management = std::move(manager);
    InitializeManagersVector();
    VLOG(1) << "Policies after refresh:\n" << GetAllPoliciesAsString();
  }
  end_event.SetPolicySet(GetAllPoliciesAsDict()).WriteAsync();
  // Runs every joined caller through the chained callback; a later FetchPolicies starts a new
  // fetcher.
  if (pending_callback_) std::move(pending_callback_).Run(result);
  fetcher.reset();
}

template <typename T>
PolicyStatus<T> PolicyService::QueryPolicy(
    std::optional<T> (PolicyManagerInterface::*getter)() const,
    std::optional<T> (*filter)(std::optional<T>)) const {
  // Managers are asked in precedence order, and a value removed by `filter` counts as unset.
  // AddPolicyIfNeeded decides which offered value prevails, given each manager's activeness and
  // source.
  PolicyStatus<T> status;
  // Own references: a completion may replace a manager meanwhile.
  const std::vector<base::RefPtr<PolicyManagerInterface>> managers =
      ordered_managers_;
  for (const base::RefPtr<PolicyManagerInterface>& manager : managers) {
    std::optional<T> value = ((*manager).*getter)();
    if (filter) value = filter(std::move(value));
    if (!value) continue;
    status.AddPolicyIfNeeded(manager->HasActivePolicies(), manager->GetSource(),
                             *value);
  }
  return status;
}

template <typename T>
PolicyStatus<T> PolicyService::QueryAppPolicy(
    std::optional<T> (PolicyManagerInterface::*getter)(const std::string&)
        const,
    const std::string& app_id) const {
  PolicyStatus<T> status;
  // Excluded apps get an empty status, so no manager's per-app value applies to them.
  if (IsExcludedFromAppPolicies(app_id)) return status;
  const std::vector<base::RefPtr<PolicyManagerInterface>> managers =
      ordered_managers_;
  for (const base::RefPtr<PolicyManagerInterface>& manager : managers) {
    std::optional<T> value = ((*manager).*getter)(app_id);
    if (!value) continue;
    status.AddPolicyIfNeeded(manager->HasActivePolicies(), manager->GetSource(),
                             *value);
  }
  return status;
}

PolicyStatus<bool> PolicyService::GetCloudPolicyOverridesPlatformPolicy()
    const {
  return QueryPolicy(
      &PolicyManagerInterface::GetCloudPolicyOverridesPlatformPolicy);
}

PolicyStatus<base::TimeDelta> PolicyService::GetLastCheckPeriod() const {
  return QueryPolicy(&PolicyManagerInterface::GetLastCheckPeriod);
}

PolicyStatus<int32_t> PolicyService::GetLastCheckPeriodMinutes() const {
  PolicyStatus<int32_t> status;
  const std::vector<base::RefPtr<PolicyManagerInterface>> managers =
      ordered_managers_;
  for (const base::RefPtr<PolicyManagerInterface>& manager : managers) {
    const std::optional<base::TimeDelta> period = manager->GetLastCheckPeriod();
    if (!period) continue;
    // Integer division truncates toward zero: 90 s is 90,000,000 µs, giving 1 minute, and −90 s
    // gives −1. Huge periods are clamped to the int32 range rather than wrapping.
    const int64_t minutes = period->InMicroseconds() / 60'000'000;
    const int32_t clamped = static_cast<int32_t>(
        std::clamp<int64_t>(minutes, std::numeric_limits<int32_t>::min(),
                            std::numeric_limits<int32_t>::max()));
    status.AddPolicyIfNeeded(manager->HasActivePolicies(), manager->GetSource(),
                             clamped);
  }
  return status;
}

PolicyStatus<UpdatesSuppressedTimes> PolicyService::GetUpdatesSuppressedTimes()
    const {
  return QueryPolicy(&PolicyManagerInterface::GetUpdatesSuppressedTimes);
}

PolicyStatus<std::string> PolicyService::GetDownloadPreference() const {
  return QueryPolicy(&PolicyManagerInterface::GetDownloadPreference,
                     &FilterDownloadPreference);
}

PolicyStatus<int32_t> PolicyService::GetPackageCacheSizeLimit() const {
  return QueryPolicy(&PolicyManagerInterface::GetPackageCacheSizeLimit);
}

PolicyStatus<int32_t> PolicyService::GetPackageCacheLifeLimit() const {
  return QueryPolicy(&PolicyManagerInterface::GetPackageCacheLifeLimit);
}

PolicyStatus<std::string> PolicyService::GetProxyMode() const {
  return QueryPolicy(&PolicyManagerInterface::GetProxyMode, &FilterProxyMode);
}

PolicyStatus<std::string> PolicyService::GetProxyPacUrl() const {
  return QueryPolicy(&PolicyManagerInterface::GetProxyPacUrl);
}

PolicyStatus<std::string> PolicyService::GetProxyServer() const {
  return QueryPolicy(&PolicyManagerInterface::GetProxyServer);
}

PolicyStatus<std::vector<std::string>> PolicyService::GetForceInstallApps()
    const {
  return QueryPolicy(&PolicyManagerInterface::GetForceInstallApps);
}

PolicyStatus<int32_t> PolicyService::GetPolicyForAppInstalls(
    const std::string& app_id) const {
  return QueryAppPolicy(&PolicyManagerInterface::GetAppInstallPolicy, app_id);
}

PolicyStatus<int32_t> PolicyService::GetPolicyForAppUpdates(
    const std::string& app_id) const {
  return QueryAppPolicy(&PolicyManagerInterface::GetAppUpdatePolicy, app_id);
}

PolicyStatus<std::string> PolicyService::GetTargetChannel(
    const std::string& app_id) const {
  return QueryAppPolicy(&PolicyManagerInterface::GetTargetChannel, app_id);
}

PolicyStatus<std::string> PolicyService::GetTargetVersionPrefix(
    const std::string& app_id) const {
  return QueryAppPolicy(&PolicyManagerInterface::GetTargetVersionPrefix,
                        app_id);
}

PolicyStatus<bool> PolicyService::IsRollbackToTargetVersionAllowed(
    const std::string& app_id) const {
  return QueryAppPolicy(
      &PolicyManagerInterface::GetRollbackToTargetVersionAllowed, app_id);
}

PolicyStatus<int32_t> PolicyService::GetMajorVersionRolloutPolicy(
    const std::string& app_id) const {
  return QueryAppPolicy(&PolicyManagerInterface::GetMajorVersionRollout,
                        app_id);
}

PolicyStatus<int32_t> PolicyService::GetMinorVersionRolloutPolicy(
    const std::string& app_id) const {
  return QueryAppPolicy(&PolicyManagerInterface::GetMinorVersionRollout,
                        app_id);
}

// The union of every manager's app list, deduplicated and sorted by the set. Managers without
// active policies contribute too.
std::set<std::string> PolicyService::GetAppsWithPolicy() const {
  std::set<std::string> apps;
  for (const base::RefPtr<PolicyManagerInterface>& manager :
       ordered_managers_) {
    if (std::optional<std::vector<std::string>> list =
            manager->GetAppsWithPolicy()) {
      apps.insert(list->begin(), list->end());
    }
  }
  return apps;
}

// False when no source sets a window; otherwise the prevailing window is tested against `now` in
// local time.
bool PolicyService::AreUpdatesSuppressedNow(base::Time now) const {
  const PolicyStatus<UpdatesSuppressedTimes> window =
      GetUpdatesSuppressedTimes();
  return window.has_effective() && AreUpdatesSuppressed(window.policy(), now);
}

base::ValueDict PolicyService::GetAllPoliciesAsDict() const {
  base::ValueDict by_name;
  AddStatus(by_name, "CloudPolicyOverridesPlatformPolicy",
            GetCloudPolicyOverridesPlatformPolicy());
  AddStatus(by_name, "LastCheckPeriod", GetLastCheckPeriod());
  AddStatus(by_name, "UpdatesSuppressed", GetUpdatesSuppressedTimes());
  AddStatus(by_name, "DownloadPreference", GetDownloadPreference());
  AddStatus(by_name, "PackageCacheSizeLimit", GetPackageCacheSizeLimit());
  AddStatus(by_name, "PackageCacheExpires", GetPackageCacheLifeLimit());
  AddStatus(by_name, "ProxyMode", GetProxyMode());
  AddStatus(by_name, "ProxyPacURL", GetProxyPacUrl());
  AddStatus(by_name, "ProxyServer", GetProxyServer());

  base::ValueDict by_app_id;
  for (const std::string& app_id : GetAppsWithPolicy()) {
    base::ValueDict app;
    AddStatus(app, "Install", GetPolicyForAppInstalls(app_id));
    AddStatus(app, "Update", GetPolicyForAppUpdates(app_id));
    AddStatus(app, "TargetChannel", GetTargetChannel(app_id));
    AddStatus(app, "TargetVersionPrefix", GetTargetVersionPrefix(app_id));
    AddStatus(app, "RollbackToTargetVersionAllowed",
              IsRollbackToTargetVersionAllowed(app_id));
    // Apps whose statuses are all empty are left out of policiesByAppId.
    if (!app.IsEmpty()) by_app_id.SetDict(app_id, std::move(app));
  }

  base::ValueDict policies;
  policies.SetDict("policiesByName", std::move(by_name));
  policies.SetDict("policiesByAppId", std::move(by_app_id));
  return policies;
}

// Sorted global lines come first, then one quoted block per app, e.g. "{\n  ProxyMode = direct
// (src)\n  \"app\": {\n    Install = 1 (src)\n  }\n}\n". Unlike the dictionary rendering, an app
// without effective values still gets an empty block.
std::string PolicyService::GetAllPoliciesAsString() const {
  PolicyLines global;
  AddLine(global, "CloudPolicyOverridesPlatformPolicy",
          GetCloudPolicyOverridesPlatformPolicy());
  AddLine(global, "LastCheckPeriod", GetLastCheckPeriod());
  AddLine(global, "UpdatesSuppressed", GetUpdatesSuppressedTimes());
  AddLine(global, "DownloadPreference", GetDownloadPreference());
  AddLine(global, "PackageCacheSizeLimit", GetPackageCacheSizeLimit());
  AddLine(global, "PackageCacheExpires", GetPackageCacheLifeLimit());
  AddLine(global, "ProxyMode", GetProxyMode());
  AddLine(global, "ProxyPacURL", GetProxyPacUrl());
  AddLine(global, "ProxyServer", GetProxyServer());

  std::vector<std::string> parts = LineTexts(global);
  for (const std::string& app_id : GetAppsWithPolicy()) {
    PolicyLines app;
    AddLine(app, "Install", GetPolicyForAppInstalls(app_id));
    AddLine(app, "Update", GetPolicyForAppUpdates(app_id));
    AddLine(app, "TargetChannel", GetTargetChannel(app_id));
    AddLine(app, "TargetVersionPrefix", GetTargetVersionPrefix(app_id));
    AddLine(app, "RollbackToTargetVersionAllowed",
            IsRollbackToTargetVersionAllowed(app_id));
    parts.push_back("\"" + app_id + "\": {\n    " +
                    base::JoinStrings(LineTexts(app), "\n    ") + "\n  }");
  }
  return "{\n  " + base::JoinStrings(parts, "\n  ") + "\n}\n";
}

bool AreUpdatesSuppressed(const UpdatesSuppressedTimes& window,
                          base::Time time) {
  // An invalid window never suppresses.
  if (!window.IsValid()) return false;
  // A time that cannot be converted explodes to zeros: midnight.
  const base::ExplodedTime local = base::ExplodeTime(time, /*is_local=*/true);
  // Only the local hour and minute are tested, so the same window applies every day.
  const bool suppressed = window.Contains(local.hour, local.minute);
  VLOG(0) << "AreUpdatesSuppressed: Updates are " << (suppressed ? "" : "not ")
          << "suppressed: time=" << time
          << ": UpdatesSuppressedTimes: start_hour_:" << window.start_hour_
          << ": start_minute_:" << window.start_minute_
          << ": duration_minute_:" << window.duration_minute_;
  return suppressed;
}

std::optional<PolicyProxyConfiguration> GetProxyConfiguration(
    const PolicyService& policy_service) {
  const PolicyStatus<std::string> mode = policy_service.GetProxyMode();
  // No effective mode, or the mode "system", returns nullopt.
  if (!mode.has_effective() || mode.policy() == "system") return std::nullopt;
  VLOG(2) << "Using policy proxy " << mode.policy();
  PolicyProxyConfiguration configuration;
  bool valid = true;
  // fixed_servers needs ProxyServer and pac_script needs ProxyPacURL; auto_detect sets only the
  // flag, and direct yields a configuration with nothing set. Any other mode, or a missing
  // required value, makes the result nullopt.
  if (mode.policy() == "fixed_servers") {
    const PolicyStatus<std::string> server = policy_service.GetProxyServer();
    if (server.has_effective()) {
      configuration.proxy_server = server.policy();
    } else {
      VLOG(1) << "Fixed server mode proxy has no URL specified.";
      valid = false;
    }
  } else if (mode.policy() == "pac_script") {
    const PolicyStatus<std::string> pac_url = policy_service.GetProxyPacUrl();
    if (pac_url.has_effective()) {
      configuration.pac_url = pac_url.policy();
    } else {
      VLOG(1) << "PAC proxy policy has no PAC URL specified.";
      valid = false;
    }
  } else if (mode.policy() == "auto_detect") {
    configuration.auto_detect = true;
  } else if (mode.policy() != "direct") {
    valid = false;
  }
  if (!valid) {
    VLOG(1) << "Configuration set by policy was invalid.";
    return std::nullopt;
  }
  return configuration;
}

}  // namespace updater
