/*
 * Answers legacy policy queries over COM from the server's policy service. Every query runs on the
 * main sequence through `RunOnMainSequenceAndWait`. A query comes back as E_FAIL when there is no
 * policy service, no answer in time, or no effective entry. The `IPolicyStatus` getters return the
 * plain effective value. The `IPolicyStatus2` to 4 getters wrap the whole status (source, value as
 * text and any conflict) in a `PolicyStatusValueImpl` that does not change after it is built.
 * Texts cross as UTF-8 internally and leave as new BSTRs.
 */
#include "updater/app/server/win/legacy_policy_status.h"

#include <oleauto.h>
#include <wrl/client.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/string_util.h"
#include "base/time/time.h"
#include "base/utf_string_conversions.h"
#include "base/win/com_server_module.h"
#include "updater/app/scope.h"
#include "updater/app/server/win/app_server_win.h"
#include "updater/app/server/win/com_arguments.h"
#include "updater/app/server/win/legacy_main_sequence.h"
#include "updater/configurator.h"
#include "updater/persisted_data.h"
#include "updater/policy/service.h"
#include "updater/updater_version.h"
#include "updater/util/win_util.h"

namespace updater {
namespace {

using Microsoft::WRL::ComPtr;

// The reason the policy service records for a refresh a client asked for.
constexpr int32_t kRefreshPoliciesReason = 21;

// A null `out` is refused here, so getters that pass their argument straight through need no check
// of their own. A failed allocation is E_OUTOFMEMORY.
HRESULT NewBstr(const std::wstring& text, BSTR* out) {
  if (!out) return E_INVALIDARG;
  *out = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

// The texts a `PolicyStatusValueImpl` shows for each policy type: numbers in decimal, booleans as
// true or false, and strings as they are.
std::string ValueText(int32_t value) { return std::to_string(value); }
std::string ValueText(bool value) { return value ? "true" : "false"; }
std::string ValueText(const std::string& value) { return value; }
std::string ValueText(const UpdatesSuppressedTimes& window) {
  // Hour, minute and duration, in that order: a window starting at 1:30 and lasting 120 minutes
  // reads "1, 30, 120". Three ints with their separators fit in 64 bytes.
  char text[64];
  std::snprintf(text, sizeof(text), "%d, %d, %d", window.start_hour_,
                window.start_minute_, window.duration_minute_);
  return text;
}
// The app ids of a list, comma separated.
std::string ValueText(const std::vector<std::string>& values) {
  // For {"a", "b"} this gives "a,b"; an empty list gives an empty text.
  return base::JoinStrings(values, ",");
}

// The whole answer of one query, when it has an effective entry.
template <typename T>
std::optional<PolicyStatus<T>> Query(
    const base::RefPtr<PolicyService>& service,
    std::function<PolicyStatus<T>(const PolicyService&)> query) {
  // There are three ways to get no answer, and callers report each as E_FAIL: no policy service,
  // no reply within the main-sequence wait, or a status without an effective entry.
  if (!service) return std::nullopt;
  return RunOnMainSequenceAndWait<PolicyStatus<T>>(base::BindOnce(
      [](base::RefPtr<PolicyService> service,
         std::function<PolicyStatus<T>(const PolicyService&)> query)
          -> std::optional<PolicyStatus<T>> {
        // Runs on the main sequence. The bound service reference keeps the service alive for this
        // task even after the waiting caller has given up.
        PolicyStatus<T> status = query(*service);
        if (!status.has_effective()) return std::nullopt;
        return status;
      },
      service, std::move(query)));
}

template <typename T>
HRESULT MakeValue(const PolicyStatus<T>& status, IPolicyStatusValue** value) {
  *value = nullptr;
  // Without a conflict both conflict texts are empty and the conflict flag is false.
  const auto& conflict = status.conflict();
  ComPtr<PolicyStatusValueImpl> made;
  const HRESULT hr = base::win::MakeAndInitialize<PolicyStatusValueImpl>(
      &made, status.source(), ValueText(status.policy()), conflict.has_value(),
      conflict ? conflict->source : std::string(),
      conflict ? ValueText(conflict->value) : std::string());
  if (FAILED(hr)) return hr;
  // `QueryInterface` takes its own reference for the caller. `made` drops its reference on return,
  // which leaves the caller's as the only one.
  return made->QueryInterface(__uuidof(IPolicyStatusValue),
                              reinterpret_cast<void**>(value));
}

template <typename T>
HRESULT QueryValue(const base::RefPtr<PolicyService>& service,
                   PolicyStatus<T> (PolicyService::*query)() const,
                   IPolicyStatusValue** value) {
  // The out pointer is checked before the query, so a null pointer never costs a main-sequence
  // trip.
  if (!value) return E_INVALIDARG;
  const std::optional<PolicyStatus<T>> status = Query<T>(
      service, [query](const PolicyService& s) { return (s.*query)(); });
  if (!status) return E_FAIL;
  return MakeValue(*status, value);
}

template <typename T>
HRESULT QueryAppValue(
    const base::RefPtr<PolicyService>& service,
    PolicyStatus<T> (PolicyService::*query)(const std::string&) const,
    BSTR app_id, IPolicyStatusValue** value) {
  // The id is converted and length-checked on the calling thread, then copied into the query, so
  // the main-sequence task owns its own string.
  const std::optional<std::string> id =
      ToRequiredUtf8(app_id, kMaxStringLength);
  if (!id || !value) return E_INVALIDARG;
  const std::optional<PolicyStatus<T>> status = Query<T>(
      service,
      [query, id = *id](const PolicyService& s) { return (s.*query)(id); });
  if (!status) return E_FAIL;
  return MakeValue(*status, value);
}

template <typename T>
std::optional<T> QueryPlain(const base::RefPtr<PolicyService>& service,
                            PolicyStatus<T> (PolicyService::*query)() const) {
  // Keeps only the effective value; the source and any conflict are dropped.
  const std::optional<PolicyStatus<T>> status = Query<T>(
      service, [query](const PolicyService& s) { return (s.*query)(); });
  if (!status) return std::nullopt;
  return status->policy();
}

template <typename T>
std::optional<T> QueryAppPlain(
    const base::RefPtr<PolicyService>& service,
    PolicyStatus<T> (PolicyService::*query)(const std::string&) const,
    const std::string& app_id) {
  const std::optional<PolicyStatus<T>> status = Query<T>(
      service,
      [query, app_id](const PolicyService& s) { return (s.*query)(app_id); });
  if (!status) return std::nullopt;
  return status->policy();
}

VARIANT_BOOL IsSuppressedNow(const UpdatesSuppressedTimes& window) {
  // Judged against the time of the call, so two calls can answer differently for the same window.
  return AreUpdatesSuppressed(window, base::TimeNow()) ? VARIANT_TRUE
                                                       : VARIANT_FALSE;
}

// Each pair maps a scope's interface id to its neutral one; the constructors pass the user and
// system tables to `IDispatchImpl`.
const IidPair kPolicyStatusValueUserIids[] = {
    {__uuidof(IPolicyStatusValueUser), __uuidof(IPolicyStatusValue)}};
const IidPair kPolicyStatusValueSystemIids[] = {
    {__uuidof(IPolicyStatusValueSystem), __uuidof(IPolicyStatusValue)}};

const IidPair kPolicyStatusUserIids[] = {
    {__uuidof(IPolicyStatusUser), __uuidof(IPolicyStatus)},
    {__uuidof(IPolicyStatus2User), __uuidof(IPolicyStatus2)},
    {__uuidof(IPolicyStatus3User), __uuidof(IPolicyStatus3)},
    {__uuidof(IPolicyStatus4User), __uuidof(IPolicyStatus4)}};
const IidPair kPolicyStatusSystemIids[] = {
    {__uuidof(IPolicyStatusSystem), __uuidof(IPolicyStatus)},
    {__uuidof(IPolicyStatus2System), __uuidof(IPolicyStatus2)},
    {__uuidof(IPolicyStatus3System), __uuidof(IPolicyStatus3)},
    {__uuidof(IPolicyStatus4System), __uuidof(IPolicyStatus4)}};

base::RefPtr<PolicyService> ServerPolicyService() {
  const base::RefPtr<Configurator>& config = GetAppServerSingleton()->config();
  // Null when the server has no configurator. Every policy-service query of the object then fails
  // with E_FAIL.
  return config ? config->GetPolicyService() : nullptr;
}

}  // namespace

PolicyStatusValueImpl::PolicyStatusValueImpl()
    : IDispatchImpl(kPolicyStatusValueUserIids, kPolicyStatusValueSystemIids) {}

HRESULT PolicyStatusValueImpl::RuntimeClassInitialize(
    const std::string& source, const std::string& value, bool has_conflict,
    const std::string& conflict_source, const std::string& conflict_value) {
  VLOG(2) << "RuntimeClassInitialize";
  // Every text is converted to UTF-16 once here. The getters only copy it, so the object never
  // changes afterwards.
  source_ = base::Utf8ToWide(source);
  value_ = base::Utf8ToWide(value);
  has_conflict_ = has_conflict ? VARIANT_TRUE : VARIANT_FALSE;
  conflict_source_ = base::Utf8ToWide(conflict_source);
  conflict_value_ = base::Utf8ToWide(conflict_value);
  return S_OK;
}

HRESULT PolicyStatusValueImpl::get_source(BSTR* source) {
  return NewBstr(source_, source);
}
HRESULT PolicyStatusValueImpl::get_value(BSTR* value) {
  return NewBstr(value_, value);
}
HRESULT PolicyStatusValueImpl::get_hasConflict(VARIANT_BOOL* has_conflict) {
  if (!has_conflict) return E_INVALIDARG;
  *has_conflict = has_conflict_;
  return S_OK;
}
HRESULT PolicyStatusValueImpl::get_conflictSource(BSTR* source) {
  return NewBstr(conflict_source_, source);
}
HRESULT PolicyStatusValueImpl::get_conflictValue(BSTR* value) {
  return NewBstr(conflict_value_, value);
}

PolicyStatusImpl::PolicyStatusImpl()
    : IDispatchImpl(kPolicyStatusUserIids, kPolicyStatusSystemIids),
      policy_service_(ServerPolicyService()) {}

PolicyStatusImpl::~PolicyStatusImpl() = default;

HRESULT PolicyStatusImpl::RuntimeClassInitialize() {
  VLOG(2) << "RuntimeClassInitialize";
  LogComCallerProcess("updater::PolicyStatusImpl::RuntimeClassInitialize");
  return S_OK;
}

void* PolicyStatusImpl::FaceForNeutralIid(const IID& iid) {
  // Resolves a neutral id to one interface pointer: `IPolicyStatus` maps to its own face, and
  // `IPolicyStatus2`, 3 and 4 all map to the `IPolicyStatus4` face. Any other id gets null.
  if (iid == __uuidof(IPolicyStatus)) return static_cast<IPolicyStatus*>(this);
  if (iid == __uuidof(IPolicyStatus2) || iid == __uuidof(IPolicyStatus3) ||
      iid == __uuidof(IPolicyStatus4)) {
    return static_cast<IPolicyStatus4*>(this);
  }
  return nullptr;
}

HRESULT PolicyStatusImpl::QueryInterface(REFIID iid, void** object) {
  // These overrides forward to `IDispatchImpl`, so the object keeps one reference count and one
  // interface lookup whichever face a call arrives on.
  return IDispatchImpl::QueryInterface(iid, object);
}
ULONG PolicyStatusImpl::AddRef() { return IDispatchImpl::AddRef(); }
ULONG PolicyStatusImpl::Release() { return IDispatchImpl::Release(); }
HRESULT PolicyStatusImpl::GetTypeInfoCount(UINT* count) {
  return IDispatchImpl::GetTypeInfoCount(count);
}
HRESULT PolicyStatusImpl::GetTypeInfo(UINT index, LCID lcid,
                                      ITypeInfo** type_info) {
  return IDispatchImpl::GetTypeInfo(index, lcid, type_info);
}
HRESULT PolicyStatusImpl::GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count,
                                        LCID lcid, DISPID* members) {
  return IDispatchImpl::GetIDsOfNames(iid, names, count, lcid, members);
}
HRESULT PolicyStatusImpl::Invoke(DISPID member, REFIID iid, LCID lcid,
                                 WORD flags, DISPPARAMS* parameters,
                                 VARIANT* result, EXCEPINFO* exception,
                                 UINT* argument_error) {
  return IDispatchImpl::Invoke(member, iid, lcid, flags, parameters, result,
                               exception, argument_error);
}

// IPolicyStatus.

HRESULT PolicyStatusImpl::get_lastCheckPeriodMinutes(DWORD* minutes) {
  if (!minutes) return E_INVALIDARG;
  const std::optional<base::TimeDelta> period =
      QueryPlain(policy_service_, &PolicyService::GetLastCheckPeriod);
  if (!period) return E_FAIL;
  // Whole minutes, truncated: 90 minutes 30 seconds is 5,430,000,000 microseconds, which gives 90.
  // The value is clamped to the int32 range before the DWORD cast.
  const int64_t whole = period->InMicroseconds() / 60'000'000;
  *minutes = static_cast<DWORD>(static_cast<int32_t>(
      std::clamp<int64_t>(whole, std::numeric_limits<int32_t>::min(),
                          std::numeric_limits<int32_t>::max())));
  return S_OK;
}

HRESULT PolicyStatusImpl::get_updatesSuppressedTimes(
    DWORD* start_hour, DWORD* start_min, DWORD* duration_min,
    VARIANT_BOOL* are_updates_suppressed) {
  if (!start_hour || !start_min || !duration_min || !are_updates_suppressed) {
    return E_INVALIDARG;
  }
  const std::optional<UpdatesSuppressedTimes> window =
      QueryPlain(policy_service_, &PolicyService::GetUpdatesSuppressedTimes);
  // An invalid window is treated like no window.
  if (!window || !window->IsValid()) return E_FAIL;
  *start_hour = static_cast<DWORD>(window->start_hour_);
  *start_min = static_cast<DWORD>(window->start_minute_);
  *duration_min = static_cast<DWORD>(window->duration_minute_);
  *are_updates_suppressed = IsSuppressedNow(*window);
  return S_OK;
}

HRESULT PolicyStatusImpl::get_downloadPreferenceGroupPolicy(BSTR* pref) {
  if (!pref) return E_INVALIDARG;
  const std::optional<std::string> value =
      QueryPlain(policy_service_, &PolicyService::GetDownloadPreference);
  // The preference arrives as UTF-8 and is converted for the BSTR.
  if (!value) return E_FAIL;
  return NewBstr(base::Utf8ToWide(*value), pref);
}

HRESULT PolicyStatusImpl::get_packageCacheSizeLimitMBytes(DWORD* limit) {
  if (!limit) return E_INVALIDARG;
  const std::optional<int32_t> value =
      QueryPlain(policy_service_, &PolicyService::GetPackageCacheSizeLimit);
  // The int32 policy value is handed out as a DWORD unchanged in width.
  if (!value) return E_FAIL;
  *limit = static_cast<DWORD>(*value);
  return S_OK;
}

HRESULT PolicyStatusImpl::get_packageCacheExpirationTimeDays(DWORD* days) {
  if (!days) return E_INVALIDARG;
  const std::optional<int32_t> value =
      QueryPlain(policy_service_, &PolicyService::GetPackageCacheLifeLimit);
  if (!value) return E_FAIL;
  *days = static_cast<DWORD>(*value);
  return S_OK;
}

HRESULT PolicyStatusImpl::get_effectivePolicyForAppInstalls(BSTR app_id,
                                                            DWORD* policy) {
  // Only an absent id is refused here: an empty one is asked about.
  if (!app_id || !policy) return E_INVALIDARG;
  const std::optional<int32_t> value =
      QueryAppPlain(policy_service_, &PolicyService::GetPolicyForAppInstalls,
                    base::WideToUtf8(app_id));
  if (!value) return E_FAIL;
  *policy = static_cast<DWORD>(*value);
  return S_OK;
}

HRESULT PolicyStatusImpl::get_effectivePolicyForAppUpdates(BSTR app_id,
                                                           DWORD* policy) {
  const std::optional<std::string> id =
      ToRequiredUtf8(app_id, kMaxStringLength);
  if (!id || !policy) return E_INVALIDARG;
  const std::optional<int32_t> value = QueryAppPlain(
      policy_service_, &PolicyService::GetPolicyForAppUpdates, *id);
  if (!value) return E_FAIL;
  *policy = static_cast<DWORD>(*value);
  return S_OK;
}

HRESULT PolicyStatusImpl::get_targetVersionPrefix(BSTR app_id, BSTR* prefix) {
  const std::optional<std::string> id =
      ToRequiredUtf8(app_id, kMaxStringLength);
  if (!id || !prefix) return E_INVALIDARG;
  const std::optional<std::string> value = QueryAppPlain(
      policy_service_, &PolicyService::GetTargetVersionPrefix, *id);
  if (!value) return E_FAIL;
  return NewBstr(base::Utf8ToWide(*value), prefix);
}

HRESULT PolicyStatusImpl::get_isRollbackToTargetVersionAllowed(
    BSTR app_id, VARIANT_BOOL* rollback_allowed) {
  const std::optional<std::string> id =
      ToRequiredUtf8(app_id, kMaxStringLength);
  if (!id || !rollback_allowed) return E_INVALIDARG;
  const std::optional<bool> value = QueryAppPlain(
      policy_service_, &PolicyService::IsRollbackToTargetVersionAllowed, *id);
  if (!value) return E_FAIL;
  *rollback_allowed = *value ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

// IPolicyStatus2.

HRESULT PolicyStatusImpl::get_updaterVersion(BSTR* version) {
  // No main-sequence trip is needed because the version is a constant. A null `version` is refused
  // by `NewBstr`.
  return NewBstr(base::Utf8ToWide(kUpdaterVersion), version);
}

HRESULT PolicyStatusImpl::get_lastCheckedTime(DATE* last_checked) {
  if (!last_checked) return E_INVALIDARG;
  const std::optional<DATE> date =
      RunOnMainSequenceAndWait<DATE>(base::BindOnce(
          [](ComPtr<PolicyStatusImpl>) -> std::optional<DATE> {
            const base::RefPtr<UpdaterPrefs>& prefs =
                GetAppServerSingleton()->prefs();
            if (!prefs) return std::nullopt;
            // A fresh `PersistedData` over the server's prefs, for the current process's scope, is
            // made just to read the last check time.
            const base::Time last = base::MakeRefCounted<PersistedData>(
                                        GetUpdaterScopeForCurrentProcess(),
                                        prefs->GetPrefService(), nullptr)
                                        ->GetLastChecked();
            if (last.is_null()) return std::nullopt;
            // The 64-bit file time is split into its low and high halves, then converted from UTC
            // to local time, to calendar fields and to an OLE DATE. A failure at any step, like a
            // null time that was never set, ends as E_FAIL.
            const uint64_t file_time = base::TimeToFileTime(last);
            FILETIME utc = {static_cast<DWORD>(file_time),
                            static_cast<DWORD>(file_time >> 32)};
            FILETIME local = {};
            SYSTEMTIME system = {};
            DATE date = 0;
            if (!::FileTimeToLocalFileTime(&utc, &local) ||
                !::FileTimeToSystemTime(&local, &system) ||
                !::SystemTimeToVariantTime(&system, &date)) {
              return std::nullopt;
            }
            return date;
          },
          ComPtr<PolicyStatusImpl>(this)));
  if (!date) return E_FAIL;
  *last_checked = *date;
  return S_OK;
}

HRESULT PolicyStatusImpl::refreshPolicies() {
  VLOG(2) << "refreshPolicies";
  // Posts the fetch and returns S_OK at once. The fetch's result is dropped, and with no update
  // service nothing is fetched, yet the call still succeeds.
  AppServerPostRpcTask(base::BindOnce(
      [](ComPtr<PolicyStatusImpl>) {
        base::RefPtr<UpdateService> service =
            GetAppServerSingleton()->update_service();
        if (!service) return;
        service->FetchPolicies(kRefreshPoliciesReason,
                               base::BindOnce([](int32_t) {}));
      },
      ComPtr<PolicyStatusImpl>(this)));
  return S_OK;
}

HRESULT PolicyStatusImpl::get_lastCheckPeriodMinutes(
    IPolicyStatusValue** value) {
  // The `IPolicyStatus2` and later getters hand back the whole status, with the value as text,
  // through `QueryValue` or `QueryAppValue`.
  return QueryValue(policy_service_, &PolicyService::GetLastCheckPeriodMinutes,
                    value);
}

HRESULT PolicyStatusImpl::get_updatesSuppressedTimes(
    IPolicyStatusValue** value, VARIANT_BOOL* are_updates_suppressed) {
  if (!value || !are_updates_suppressed) return E_INVALIDARG;
  const std::optional<PolicyStatus<UpdatesSuppressedTimes>> status =
      Query<UpdatesSuppressedTimes>(
          policy_service_, [](const PolicyService& service) {
            return service.GetUpdatesSuppressedTimes();
          });
  // One query feeds both outputs, so the flag and the value describe the same window. The flag is
  // written even if building the value then fails.
  if (!status || !status->policy().IsValid()) return E_FAIL;
  *are_updates_suppressed = IsSuppressedNow(status->policy());
  return MakeValue(*status, value);
}

HRESULT PolicyStatusImpl::get_downloadPreferenceGroupPolicy(
    IPolicyStatusValue** value) {
  return QueryValue(policy_service_, &PolicyService::GetDownloadPreference,
                    value);
}
HRESULT PolicyStatusImpl::get_packageCacheSizeLimitMBytes(
    IPolicyStatusValue** value) {
  return QueryValue(policy_service_, &PolicyService::GetPackageCacheSizeLimit,
                    value);
}
HRESULT PolicyStatusImpl::get_packageCacheExpirationTimeDays(
    IPolicyStatusValue** value) {
  return QueryValue(policy_service_, &PolicyService::GetPackageCacheLifeLimit,
                    value);
}
HRESULT PolicyStatusImpl::get_proxyMode(IPolicyStatusValue** value) {
  // Proxy mode, PAC URL and server each come back as their own value, each with its own source and
  // conflict.
  return QueryValue(policy_service_, &PolicyService::GetProxyMode, value);
}
HRESULT PolicyStatusImpl::get_proxyPacUrl(IPolicyStatusValue** value) {
  return QueryValue(policy_service_, &PolicyService::GetProxyPacUrl, value);
}
HRESULT PolicyStatusImpl::get_proxyServer(IPolicyStatusValue** value) {
  return QueryValue(policy_service_, &PolicyService::GetProxyServer, value);
}
HRESULT PolicyStatusImpl::get_effectivePolicyForAppInstalls(
    BSTR app_id, IPolicyStatusValue** value) {
  return QueryAppValue(policy_service_, &PolicyService::GetPolicyForAppInstalls,
                       app_id, value);
}
HRESULT PolicyStatusImpl::get_effectivePolicyForAppUpdates(
    BSTR app_id, IPolicyStatusValue** value) {
  return QueryAppValue(policy_service_, &PolicyService::GetPolicyForAppUpdates,
                       app_id, value);
}
HRESULT PolicyStatusImpl::get_targetVersionPrefix(BSTR app_id,
                                                  IPolicyStatusValue** value) {
  return QueryAppValue(policy_service_, &PolicyService::GetTargetVersionPrefix,
                       app_id, value);
}
HRESULT PolicyStatusImpl::get_isRollbackToTargetVersionAllowed(
    BSTR app_id, IPolicyStatusValue** value) {
  return QueryAppValue(policy_service_,
                       &PolicyService::IsRollbackToTargetVersionAllowed, app_id,
                       value);
}
HRESULT PolicyStatusImpl::get_targetChannel(BSTR app_id,
                                            IPolicyStatusValue** value) {
  // The per-app getters refuse a null or over-long id with E_INVALIDARG before any query.
  return QueryAppValue(policy_service_, &PolicyService::GetTargetChannel,
                       app_id, value);
}

HRESULT PolicyStatusImpl::get_forceInstallApps(VARIANT_BOOL,
                                               IPolicyStatusValue** value) {
  // The value's text is the app ids joined by commas, built by `ValueText`.
  return QueryValue(policy_service_, &PolicyService::GetForceInstallApps,
                    value);
}

HRESULT PolicyStatusImpl::get_cloudPolicyOverridesPlatformPolicy(
    IPolicyStatusValue** value) {
  return QueryValue(policy_service_,
                    &PolicyService::GetCloudPolicyOverridesPlatformPolicy,
                    value);
}

}  // namespace updater
