#ifndef UPDATER_POLICY_SERVICE_H_
#define UPDATER_POLICY_SERVICE_H_

// The one place the updater learns its policies from. The service holds
// one manager per source and asks them in its order of precedence:
// dictionary policies of the external constants, then group policy and
// cloud (device-management) policy in the order CloudPolicyOverridesPlatform-
// Policy decides, then the defaults; managers whose policies are not active
// come last and never prevail. Each query resolves the answers into a
// PolicyStatus: the effective value, the first value that contradicts it
// and every value given.
//
// Lives on the sequence that made it; every query and every fetch runs
// there. Only a successful fetch replaces the cloud manager; group policy
// is read once, at construction.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/atomic_ref_count.h"
#include "base/check.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/time/time.h"
#include "base/values.h"
#include "updater/external_constants.h"
#include "updater/policy/manager.h"
#include "updater/policy/policy_fetcher.h"
#include "updater/util/updater_scope.h"

namespace enterprise_companion {
class DMStorage;
}  // namespace enterprise_companion

namespace updater {

class LoadPolicyEndEvent;
class PersistedData;

// The app id of the qualification check; no per-app policy applies to it.
inline constexpr char kQualificationAppId[] =
    "{43f3a046-04b3-4443-a770-d67dae90e440}";

// The resolution of one query.
template <typename T>
class PolicyStatus {
 public:
  struct Entry {
    std::string source;
    T value;
  };

  // Lists the value; makes it effective when the manager is active and
  // nothing is effective yet; else records the first differing value as
  // the conflict.
  void AddPolicyIfNeeded(bool is_managed, const std::string& source,
                         const T& value) {
    values_.push_back({source, value});
    if (conflict_) return;
    if (is_managed && !effective_) {
      effective_ = Entry{source, value};
    } else if (effective_ && !(effective_->value == value)) {
      conflict_ = Entry{source, value};
    }
  }

  bool has_effective() const { return effective_.has_value(); }
  // A status without an effective entry has neither (a broken invariant).
  const T& policy() const {
    CHECK(effective_);
    return effective_->value;
  }
  const std::string& source() const {
    CHECK(effective_);
    return effective_->source;
  }
  const std::optional<Entry>& effective() const { return effective_; }
  const std::optional<Entry>& conflict() const { return conflict_; }
  const std::vector<Entry>& values() const { return values_; }

 private:
  std::optional<Entry> effective_;
  std::optional<Entry> conflict_;
  std::vector<Entry> values_;
};

// The proxy settings policy imposes.
struct PolicyProxyConfiguration {
  bool auto_detect = false;
  std::optional<std::string> pac_url;
  std::optional<std::string> proxy_server;

  friend bool operator==(const PolicyProxyConfiguration&,
                         const PolicyProxyConfiguration&) = default;
};

class PolicyService {
 public:
  // The managers of each kind; any may be null.
  struct Managers {
    base::RefPtr<PolicyManagerInterface> device_management;
    base::RefPtr<PolicyManagerInterface> dictionary;
    base::RefPtr<PolicyManagerInterface> group_policy;
  };

  // Builds every manager (cloud policy from the cache, the external
  // constants' dictionary, group policy from the registry); with no
  // external constants only the defaults. `persisted_data` is passed to
  // every policy fetcher and must outlive the service.
  PolicyService(base::RefPtr<ExternalConstants> external_constants,
                PersistedData* persisted_data, UpdaterScope scope);
  // What decides whether the device is cloud managed, and what makes the
  // fetcher; each unset one is the device's own state or the companion's
  // fetcher.
  struct FetchHooks {
    base::RepeatingCallback<bool()> is_cloud_managed;
    base::RepeatingCallback<base::RefPtr<PolicyFetcher>()> create_fetcher;
  };

  // With the managers given; the defaults are added.
  PolicyService(Managers managers,
                base::RefPtr<ExternalConstants> external_constants,
                PersistedData* persisted_data, FetchHooks fetch_hooks = {});
  PolicyService(const PolicyService&) = delete;
  PolicyService& operator=(const PolicyService&) = delete;

  // Refreshes the cloud policies when the device is cloud managed; runs
  // `callback` once on this sequence with 0 (also when it is not managed)
  // or the fetch's error. Calls that come while a fetch runs share its
  // result.
  void FetchPolicies(int32_t reason,
                     base::OnceCallback<void(int32_t)> callback);

  // A usable DM token, or an enrollment token on a machine not
  // deregistered. Blocking.
  static bool IsCloudManaged();

  // The sources in the order every query walks.
  std::vector<std::string> GetManagerSources() const;

  PolicyStatus<bool> GetCloudPolicyOverridesPlatformPolicy() const;
  PolicyStatus<base::TimeDelta> GetLastCheckPeriod() const;
  // Whole minutes, saturated to 32 bits.
  PolicyStatus<int32_t> GetLastCheckPeriodMinutes() const;
  PolicyStatus<UpdatesSuppressedTimes> GetUpdatesSuppressedTimes() const;
  // Only "cacheable" (any ASCII case) passes.
  PolicyStatus<std::string> GetDownloadPreference() const;
  PolicyStatus<int32_t> GetPackageCacheSizeLimit() const;
  PolicyStatus<int32_t> GetPackageCacheLifeLimit() const;
  // Only the five modes (any ASCII case) pass.
  PolicyStatus<std::string> GetProxyMode() const;
  PolicyStatus<std::string> GetProxyPacUrl() const;
  PolicyStatus<std::string> GetProxyServer() const;
  PolicyStatus<std::vector<std::string>> GetForceInstallApps() const;
  // Per app: empty for the updater's own family and the qualification app.
  PolicyStatus<int32_t> GetPolicyForAppInstalls(
      const std::string& app_id) const;
  PolicyStatus<int32_t> GetPolicyForAppUpdates(const std::string& app_id) const;
  PolicyStatus<std::string> GetTargetChannel(const std::string& app_id) const;
  PolicyStatus<std::string> GetTargetVersionPrefix(
      const std::string& app_id) const;
  PolicyStatus<bool> IsRollbackToTargetVersionAllowed(
      const std::string& app_id) const;
  PolicyStatus<int32_t> GetMajorVersionRolloutPolicy(
      const std::string& app_id) const;
  PolicyStatus<int32_t> GetMinorVersionRolloutPolicy(
      const std::string& app_id) const;
  // The union over every manager, sorted.
  std::set<std::string> GetAppsWithPolicy() const;

  // Whether `now` (local time) lies in the effective suppression window.
  bool AreUpdatesSuppressedNow(base::Time now) const;

  // {"policiesByAppId": {...}, "policiesByName": {...}}: for every policy
  // with an effective value, its prevailing source and every source's
  // value.
  base::ValueDict GetAllPoliciesAsDict() const;
  // The effective values, one line each, for the log.
  std::string GetAllPoliciesAsString() const;

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 protected:
  virtual ~PolicyService();

 private:
  template <typename T>
  PolicyStatus<T> QueryPolicy(
      std::optional<T> (PolicyManagerInterface::*getter)() const,
      std::optional<T> (*filter)(std::optional<T>) = nullptr) const;
  template <typename T>
  PolicyStatus<T> QueryAppPolicy(
      std::optional<T> (PolicyManagerInterface::*getter)(const std::string&)
          const,
      const std::string& app_id) const;

  // Orders the managers; at construction and after every successful fetch.
  void InitializeManagersVector();
  // Writes the end of a load with the policies now in force.
  void RecordLoad(LoadPolicyEndEvent end_event);
  void OnCloudManagedChecked(int32_t reason,
                             base::OnceCallback<void(int32_t)> callback,
                             bool is_cloud_managed);
  void FetchPoliciesDone(base::RefPtr<PolicyFetcher> fetcher,
                         LoadPolicyEndEvent end_event, int32_t result,
                         base::RefPtr<PolicyManagerInterface> manager);

  Managers managers_;
  base::RefPtr<PolicyManagerInterface> default_manager_;
  std::vector<base::RefPtr<PolicyManagerInterface>> ordered_managers_;
  base::RefPtr<ExternalConstants> external_constants_;
  base::OnceCallback<void(int32_t)> pending_callback_;
  PersistedData* const persisted_data_;
  const base::RepeatingCallback<bool()> is_cloud_managed_;
  const base::RepeatingCallback<base::RefPtr<PolicyFetcher>()> create_fetcher_;
  mutable base::AtomicRefCount ref_count_;
};

// IsCloudManaged over a chosen storage; false without one.
bool IsCloudManagedBy(const enterprise_companion::DMStorage* storage);

// The window test on local time; an invalid window suppresses nothing.
bool AreUpdatesSuppressed(const UpdatesSuppressedTimes& window,
                          base::Time time);

// The proxy settings of the effective proxy policies; none when policy sets
// no proxy, asks for the system's, or is invalid.
std::optional<PolicyProxyConfiguration> GetProxyConfiguration(
    const PolicyService& policy_service);

}  // namespace updater

#endif  // UPDATER_POLICY_SERVICE_H_
