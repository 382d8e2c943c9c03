/*
 * Keeps each registered app's record in a dictionary preference keyed by lower-case app id,
 * alongside a few top-level updater facts, and hands every engine operation to the engine's own
 * store, which reads and writes the same `PrefService`. Setters for the product version, cohort,
 * cohort name, brand, ap and lang also write the matching registry value. The brand, ap and lang
 * getters read the registry and may write back either to the record or to the registry. Because of
 * that, those getters are not const and touch the registry on every call.
 */
#include "updater/persisted_data.h"

#include <cstring>
#include <utility>

#include "base/base64.h"
#include "base/check.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/string_util.h"
#include "base/utf_string_conversions.h"
#include "base/values.h"
#include "base/win/registry.h"
#include "components/prefs/pref_registry.h"
#include "components/prefs/pref_service.h"
#include "components/prefs/scoped_user_pref_update.h"
#include "updater/activity.h"
#include "updater/util/system_util.h"

namespace updater {
namespace {

// The preference that holds the "apps" dictionary; the constants after it are top-level preference
// keys that RegisterUpdaterPersistedDataPrefs registers.
constexpr char kPersistedDataPreference[] = "updateclientdata";
constexpr char kHadApps[] = "had_apps";
constexpr char kEulaRequired[] = "eula_required";
constexpr char kLastChecked[] = "last_checked";
constexpr char kLastStarted[] = "last_started";
constexpr char kNextLoggingAttemptTime[] = "next_logging_attempt_time";
constexpr char kRemoteLoggingCookie[] = "remote_logging_cookie";
constexpr char kLastOSVersion[] = "last_os_version";
constexpr char kUsageStatsEnabled[] = "usage_stats_enabled";

// Pins the record size so that a stored blob of any other length fails the size check in
// GetLastOSVersion rather than being copied short or long.
static_assert(sizeof(OSVERSIONINFOEXW) == 284);

// Reads through the 32-bit registry view. A missing key and a missing or unreadable value both
// give an empty string, so callers cannot tell absence from an empty value.
std::string ReadRegistryString(HKEY root, const std::wstring& key_path,
                               const wchar_t* name) {
  base::win::RegistryKey key(root, key_path.c_str(),
                             KEY_QUERY_VALUE | KEY_WOW64_32KEY);
  std::wstring value;
  if (!key.Valid() || key.ReadValue(name, &value) != ERROR_SUCCESS) {
    return std::string();
  }
  return base::WideToUtf8(value);
}

// Opens the root itself with DELETE access in the 32-bit view and removes the whole subtree; the
// result of the delete is not checked.
void DeleteKeyTree(HKEY root, const std::wstring& key_path) {
  base::win::RegistryKey(root, L"", DELETE | KEY_WOW64_32KEY)
      .DeleteKey(key_path.c_str(), /*recursive=*/true);
}

}  // namespace

// The engine's store is given a callback that always returns this same `pref_service`, so both
// layers share one preference file and one sequence.
PersistedData::PersistedData(UpdaterScope scope,
                             prefs::PrefService* pref_service,
                             std::unique_ptr<ActivityStore> activity_store)
    : scope_(scope),
      pref_service_(pref_service),
      engine_(update_client::CreateEnginePersistedData(
          base::BindRepeating(
              [](prefs::PrefService* service) { return service; },
              pref_service),
          std::move(activity_store))) {
  CHECK(pref_service_);
}

PersistedData::~PersistedData() = default;

// Engine operations.

void PersistedData::SetLastUpdateCheckError(
    const update_client::CategorizedError& error) {
  engine_->SetLastUpdateCheckError(error);
}
int32_t PersistedData::GetDateLastCheck(const std::string& id) const {
  return engine_->GetDateLastCheck(id);
}
int32_t PersistedData::GetDateLastActive(const std::string& id) const {
  return engine_->GetDateLastActive(id);
}
std::string PersistedData::GetPingFreshness(const std::string& id) const {
  return engine_->GetPingFreshness(id);
}
void PersistedData::SetDateLastData(const std::vector<std::string>& ids,
                                    int32_t datenum,
                                    base::OnceClosure callback) {
  engine_->SetDateLastData(ids, datenum, std::move(callback));
}
void PersistedData::SetDateLastActive(const std::string& id, int32_t dla) {
  engine_->SetDateLastActive(id, dla);
}
void PersistedData::SetDateLastCheck(const std::string& id, int32_t dlrc) {
  engine_->SetDateLastCheck(id, dlrc);
}
int32_t PersistedData::GetInstallDate(const std::string& id) const {
  return engine_->GetInstallDate(id);
}
void PersistedData::SetInstallDate(const std::string& id, int32_t date) {
  engine_->SetInstallDate(id, date);
}
std::string PersistedData::GetInstallId(const std::string& id) const {
  return engine_->GetInstallId(id);
}
void PersistedData::SetInstallId(const std::string& id,
                                 const std::string& install_id) {
  engine_->SetInstallId(id, install_id);
}
std::string PersistedData::GetCohort(const std::string& id) const {
  return engine_->GetCohort(id);
}
std::string PersistedData::GetCohortHint(const std::string& id) const {
  return engine_->GetCohortHint(id);
}
std::string PersistedData::GetCohortName(const std::string& id) const {
  return engine_->GetCohortName(id);
}
void PersistedData::SetCohort(const std::string& id,
                              const std::string& cohort) {
  engine_->SetCohort(id, cohort);
  // Written after the engine call, into the unnamed default value of the app's cohort key.
  WriteRegistryString(ScopeToRegistryRoot(scope_), GetAppCohortKeyUtf8(id), L"",
                      base::Utf8ToWide(cohort));
}
void PersistedData::SetCohortHint(const std::string& id,
                                  const std::string& cohort_hint) {
  engine_->SetCohortHint(id, cohort_hint);
}
void PersistedData::SetCohortName(const std::string& id,
                                  const std::string& cohort_name) {
  engine_->SetCohortName(id, cohort_name);
  WriteRegistryString(ScopeToRegistryRoot(scope_), GetAppCohortKeyUtf8(id),
                      L"name", base::Utf8ToWide(cohort_name));
}
void PersistedData::GetActiveBits(
    const std::vector<std::string>& ids,
    update_client::ActivityDataService::ActiveBitsCallback callback) const {
  engine_->GetActiveBits(ids, std::move(callback));
}
int32_t PersistedData::GetDaysSinceLastCheck(const std::string& id) const {
  return engine_->GetDaysSinceLastCheck(id);
}
int32_t PersistedData::GetDaysSinceLastActive(const std::string& id) const {
  return engine_->GetDaysSinceLastActive(id);
}
base::Version PersistedData::GetProductVersion(const std::string& id) const {
  return engine_->GetProductVersion(id);
}
void PersistedData::SetProductVersion(const std::string& id,
                                      const base::Version& version) {
  // An invalid version crashes here rather than being stored. RegisterApp checks validity before
  // calling this.
  CHECK(version.IsValid());
  engine_->SetProductVersion(id, version);
  WriteRegistryString(ScopeToRegistryRoot(scope_), GetAppClientStateKeyUtf8(id),
                      L"pv", base::Utf8ToWide(version.GetString()));
}
base::Version PersistedData::GetMaxPreviousProductVersion(
    const std::string& id) const {
  return engine_->GetMaxPreviousProductVersion(id);
}
void PersistedData::SetMaxPreviousProductVersion(const std::string& id,
                                                 const base::Version& version) {
  CHECK(version.IsValid());
  engine_->SetMaxPreviousProductVersion(id, version);
}
std::string PersistedData::GetFingerprint(const std::string& id) const {
  return engine_->GetFingerprint(id);
}
void PersistedData::SetFingerprint(const std::string& id,
                                   const std::string& fingerprint) {
  engine_->SetFingerprint(id, fingerprint);
}
base::Time PersistedData::GetThrottleUpdatesUntil() const {
  return engine_->GetThrottleUpdatesUntil();
}
void PersistedData::SetThrottleUpdatesUntil(base::Time time) {
  engine_->SetThrottleUpdatesUntil(time);
}

// The updater's own operations.

std::string PersistedData::GetAppString(const std::string& id,
                                        std::string_view key) const {
  // Each missing level gives an empty string: the "apps" dictionary, the app's dictionary or the
  // key. The id is lower-cased first, so "{ABC}" and "{abc}" read the same record.
  const base::ValueDict* apps =
      pref_service_->GetDict(kPersistedDataPreference).FindDict("apps");
  const base::ValueDict* app =
      apps ? apps->FindDict(base::ToLowerAscii(id)) : nullptr;
  const std::string* value = app ? app->FindString(key) : nullptr;
  return value ? *value : std::string();
}

void PersistedData::SetAppString(const std::string& id, std::string_view key,
                                 const std::string& value) {
  // Creates the "apps" and per-app dictionaries on demand, so a first write for an unknown id
  // creates its record.
  prefs::ScopedDictPrefUpdate update(pref_service_, kPersistedDataPreference);
  update->EnsureDict("apps")
      .EnsureDict(base::ToLowerAscii(id))
      .SetStringView(key, value);
}

// Ids come back exactly as stored, which is already lower case because every write lower-cases the
// id.
std::vector<std::string> PersistedData::GetAppIds() const {
  std::vector<std::string> ids;
  const base::ValueDict* apps =
      pref_service_->GetDict(kPersistedDataPreference).FindDict("apps");
  if (!apps) return ids;
  // A record that exists without a valid product version, for example one holding only a brand, is
  // left out here although HasApp reports it.
  for (const auto [id, app] : *apps) {
    if (GetProductVersion(id).IsValid()) ids.push_back(id);
  }
  return ids;
}

bool PersistedData::HasApp(const std::string& id) const {
  const base::ValueDict* apps =
      pref_service_->GetDict(kPersistedDataPreference).FindDict("apps");
  return apps && apps->Contains(base::ToLowerAscii(id));
}

void PersistedData::RegisterApp(const RegistrationRequest& request) {
  const std::string& id = request.app_id;
  VLOG(2) << "RegisterApp"
          << ": Registering " << id;
  // A version string that does not parse is skipped, so re-registering with an empty version keeps
  // the stored one.
  const base::Version version =
      base::Version::ConstructFromString(request.version);
  if (version.IsValid()) {
    VLOG(2) << "RegisterApp"
            << ": app version " << request.version;
    SetProductVersion(id, version);
  }
  // Matches optional fields that are set and not empty; the plain string fields are tested with
  // empty() instead.
  auto present = [](const auto& field) { return field && !field->empty(); };
  if (present(request.version_path)) {
    SetProductVersionPath(id, *request.version_path);
  }
  if (present(request.version_key)) {
    SetAppString(id, "pv_key", *request.version_key);
  }
  if (!request.existence_checker_path.empty()) {
    SetExistenceCheckerPath(id, request.existence_checker_path);
  }
  if (present(request.lang)) SetLang(id, *request.lang);
  // Goes through SetBrandCode, so a brand already known from the record or the registry is kept.
  if (!request.brand_code.empty()) SetBrandCode(id, request.brand_code);
  if (!request.brand_path.empty()) SetBrandPath(id, request.brand_path);
  if (!request.ap.empty()) SetAP(id, request.ap);
  if (present(request.ap_path)) SetAPPath(id, *request.ap_path);
  if (present(request.ap_key)) SetAppString(id, "ap_key", *request.ap_key);
  // When the request carries no value and the engine reports -2 for the app, -1 is stored in its
  // place; any other stored value is left as is. The same holds for the last-check date below.
  if (request.dla) {
    SetDateLastActive(id, *request.dla);
  } else if (GetDateLastActive(id) == -2) {
    SetDateLastActive(id, -1);
  }
  if (request.dlrc) {
    SetDateLastCheck(id, *request.dlrc);
  } else if (GetDateLastCheck(id) == -2) {
    SetDateLastCheck(id, -1);
  }
  if (request.install_date) SetInstallDate(id, *request.install_date);
  if (present(request.cohort)) SetCohort(id, *request.cohort);
  if (present(request.cohort_name)) SetCohortName(id, *request.cohort_name);
  if (present(request.cohort_hint)) SetCohortHint(id, *request.cohort_hint);
  if (present(request.install_id)) SetInstallId(id, *request.install_id);
}

bool PersistedData::RemoveApp(const std::string& id) {
  // The registry keys are deleted whether or not a record exists. False is returned when there is
  // no "apps" dictionary or no entry under the lower-cased id.
  const HKEY root = ScopeToRegistryRoot(scope_);
  DeleteKeyTree(root, GetAppClientStateKeyUtf8(id));
  if (scope_ == UpdaterScope::kSystem) {
    DeleteKeyTree(root, GetAppClientStateMediumKey(id));
  }
  prefs::ScopedDictPrefUpdate update(pref_service_, kPersistedDataPreference);
  base::ValueDict* apps = update->FindDict("apps");
  return apps && apps->Remove(base::ToLowerAscii(id));
}

base::FilePath PersistedData::GetProductVersionPath(
    const std::string& id) const {
  return base::FilePath::FromUtf8(GetAppString(id, "pv_path"));
}
void PersistedData::SetProductVersionPath(const std::string& id,
                                          const base::FilePath& path) {
  SetAppString(id, "pv_path", path.AsUtf8());
}
std::string PersistedData::GetProductVersionKey(const std::string& id) const {
  return GetAppString(id, "pv_key");
}
base::FilePath PersistedData::GetExistenceCheckerPath(
    const std::string& id) const {
  return base::FilePath::FromUtf8(GetAppString(id, "ecp"));
}
void PersistedData::SetExistenceCheckerPath(const std::string& id,
                                            const base::FilePath& path) {
  SetAppString(id, "ecp", path.AsUtf8());
}

// Worked cases: with stored "AB" and registry "CD", "CD" is stored and returned; with stored "AB"
// and registry empty, "AB" is written to the registry and returned; with both empty, nothing is
// written and "" is returned.
std::string PersistedData::GetBrandCode(const std::string& id) {
  const std::string stored = GetAppString(id, "bc");
  const HKEY root = ScopeToRegistryRoot(scope_);
  const std::wstring key = GetAppClientStateKeyUtf8(id);
  const std::string registry = ReadRegistryString(root, key, L"brand");
  if (!registry.empty() && registry != stored) {
    SetAppString(id, "bc", registry);
    return registry;
  }
  if (stored.empty()) return std::string();
  WriteRegistryString(root, key, L"brand", base::Utf8ToWide(stored));
  return stored;
}

void PersistedData::SetBrandCode(const std::string& id,
                                 const std::string& brand) {
  // Checking through GetBrandCode first also syncs the record and the registry, so a brand present
  // in either place blocks the new one.
  if (!GetBrandCode(id).empty()) return;
  SetAppString(id, "bc", brand);
  WriteRegistryString(ScopeToRegistryRoot(scope_), GetAppClientStateKeyUtf8(id),
                      L"brand", base::Utf8ToWide(brand));
}

base::FilePath PersistedData::GetBrandPath(const std::string& id) const {
  return base::FilePath::FromUtf8(GetAppString(id, "bp"));
}
void PersistedData::SetBrandPath(const std::string& id,
                                 const base::FilePath& path) {
  SetAppString(id, "bp", path.AsUtf8());
}

std::string PersistedData::GetAP(const std::string& id) {
  // A non-empty registry value overwrites the stored one through SetAP, which also rewrites the
  // registry value with the same text.
  const std::string registry = GetAppApValue(scope_, id);
  if (registry.empty()) return GetAppString(id, "ap");
  SetAP(id, registry);
  return registry;
}

void PersistedData::SetAP(const std::string& id, const std::string& ap) {
  SetAppString(id, "ap", ap);
  WriteRegistryString(ScopeToRegistryRoot(scope_), GetAppClientStateKeyUtf8(id),
                      L"ap", base::Utf8ToWide(ap));
}

base::FilePath PersistedData::GetAPPath(const std::string& id) const {
  return base::FilePath::FromUtf8(GetAppString(id, "ap_path"));
}
void PersistedData::SetAPPath(const std::string& id,
                              const base::FilePath& path) {
  SetAppString(id, "ap_path", path.AsUtf8());
}
std::string PersistedData::GetAPKey(const std::string& id) const {
  return GetAppString(id, "ap_key");
}

std::string PersistedData::GetLang(const std::string& id) {
  const std::string stored = GetAppString(id, "lang");
  const HKEY root = ScopeToRegistryRoot(scope_);
  // The Clients key is checked before the ClientState key, and a key whose value equals the stored
  // one is passed over. For example, with stored "en", Clients "en" and ClientState "fr", the
  // result is "fr" and it is stored. Unlike the brand, the stored lang is never written back to
  // the registry.
  for (const std::wstring& key :
       {GetAppClientsKeyUtf8(id), GetAppClientStateKeyUtf8(id)}) {
    const std::string registry = ReadRegistryString(root, key, L"lang");
    if (!registry.empty() && registry != stored) {
      SetAppString(id, "lang", registry);
      return registry;
    }
  }
  return stored;
}

void PersistedData::SetLang(const std::string& id, const std::string& lang) {
  SetAppString(id, "lang", lang);
  WriteRegistryString(ScopeToRegistryRoot(scope_), GetAppClientStateKeyUtf8(id),
                      L"lang", base::Utf8ToWide(lang));
}

bool PersistedData::GetHadApps() const {
  return pref_service_->GetBool(kHadApps);
}
void PersistedData::SetHadApps() { pref_service_->SetBool(kHadApps, true); }

bool PersistedData::GetEulaRequired() const {
  return pref_service_->GetBool(kEulaRequired);
}
void PersistedData::SetEulaRequired(bool eula_required) {
  pref_service_->SetBool(kEulaRequired, eula_required);
  SetEulaAccepted(scope_, !eula_required);
}

base::Time PersistedData::GetLastChecked() const {
  return pref_service_->GetTime(kLastChecked);
}
void PersistedData::SetLastChecked(base::Time time) {
  pref_service_->SetTime(kLastChecked, time);
}
base::Time PersistedData::GetLastStarted() const {
  return pref_service_->GetTime(kLastStarted);
}
void PersistedData::SetLastStarted(base::Time time) {
  pref_service_->SetTime(kLastStarted, time);
}
base::Time PersistedData::GetNextLoggingAttemptTime() const {
  return pref_service_->GetTime(kNextLoggingAttemptTime);
}
void PersistedData::SetNextLoggingAttemptTime(base::Time time) {
  pref_service_->SetTime(kNextLoggingAttemptTime, time);
}

// Both fields must be present and the expiration must convert to int64; otherwise the cookie
// counts as absent.
std::optional<RemoteLoggingCookie> PersistedData::GetRemoteLoggingCookie()
    const {
  const base::ValueDict& cookie = pref_service_->GetDict(kRemoteLoggingCookie);
  const std::string* value = cookie.FindString("value");
  const std::optional<int64_t> expiration =
      base::ValueToInt64(cookie.Find("expiration"));
  if (!value || !expiration) return std::nullopt;
  return RemoteLoggingCookie{
      *value, base::Time::FromDeltaSinceWindowsEpoch(
                  base::TimeDelta::FromMicroseconds(*expiration))};
}

void PersistedData::SetRemoteLoggingCookie(const std::string& value,
                                           base::Time expiration) {
  base::ValueDict cookie;
  cookie.SetStringView("value", value);
  // The expiration is kept as microseconds since the Windows epoch in an int64 string value,
  // because a plain base::Value integer is 32-bit. For example, one second after that epoch is
  // stored as "1000000".
  cookie.SetValue("expiration",
                  base::MakeInt64StringValue(
                      expiration.ToDeltaSinceWindowsEpoch().InMicroseconds()));
  pref_service_->SetDict(kRemoteLoggingCookie, std::move(cookie));
}

void PersistedData::ClearRemoteLoggingCookie() {
  pref_service_->Clear(kRemoteLoggingCookie);
}

// The raw bytes of the struct are kept as base64. Text that is empty, that does not decode, or
// that decodes to any other length gives nullopt. The memcpy fills the whole struct.
std::optional<OSVERSIONINFOEXW> PersistedData::GetLastOSVersion() const {
  const std::string& text = pref_service_->GetString(kLastOSVersion);
  if (text.empty()) return std::nullopt;
  const std::optional<std::vector<uint8_t>> bytes = base::DecodeBase64(text);
  if (!bytes || bytes->size() != sizeof(OSVERSIONINFOEXW)) return std::nullopt;
  OSVERSIONINFOEXW info;
  std::memcpy(&info, bytes->data(), sizeof(info));
  return info;
}

void PersistedData::SetLastOSVersion() {
  const std::optional<OSVERSIONINFOEXW> info = GetOSVersion();
  // When the current version cannot be read, the previously stored version is kept.
  if (!info) return;
  pref_service_->SetString(
      kLastOSVersion,
      base::EncodeBase64(std::span<const uint8_t>(
          reinterpret_cast<const uint8_t*>(&*info), sizeof(*info))));
}

// These defaults make the getters return false, a null time, an empty cookie dictionary or, for
// the OS version, an empty string (hence nullopt) until the first write.
void RegisterUpdaterPersistedDataPrefs(prefs::PrefRegistry* registry) {
  registry->RegisterBool(kHadApps, false);
  registry->RegisterBool(kEulaRequired, false);
  registry->RegisterTime(kNextLoggingAttemptTime, base::Time());
  registry->RegisterTime(kLastChecked, base::Time());
  registry->RegisterTime(kLastStarted, base::Time());
  registry->RegisterString(kLastOSVersion, "");
  registry->RegisterDict(kRemoteLoggingCookie);
  registry->RegisterBool(kUsageStatsEnabled, false);
}

}  // namespace updater
