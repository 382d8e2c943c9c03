#ifndef UPDATER_POLICY_MANAGER_H_
#define UPDATER_POLICY_MANAGER_H_

// One source of enterprise policies (built-in defaults, a dictionary of the
// external constants, group policy, cloud policy) behind one interface.
//
// A manager answers a fixed set of questions; an empty optional means it
// has no opinion and the policy service asks the next manager. A present
// value is an answer, whatever it holds. Managers are immutable once built,
// so any sequence may query them; the reference count is atomic because
// references are taken and dropped on different sequences.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_ref_count.h"
#include "base/memory/ref_ptr.h"
#include "base/time/time.h"

namespace updater {

// Install policy values.
inline constexpr int32_t kPolicyDisabled = 0;
inline constexpr int32_t kPolicyEnabled = 1;
inline constexpr int32_t kPolicyEnabledMachineOnly = 4;
inline constexpr int32_t kPolicyForceInstallMachine = 5;
inline constexpr int32_t kPolicyForceInstallUser = 6;

// Update policy values (0 and 1 as above).
inline constexpr int32_t kPolicyManualUpdatesOnly = 2;
inline constexpr int32_t kPolicyAutomaticUpdatesOnly = 3;

// The daily window (local time) in which background updates are
// suppressed. A field never set holds -1. Fields are not held to their
// ranges.
struct UpdatesSuppressedTimes {
  int32_t start_hour_ = -1;
  int32_t start_minute_ = -1;
  int32_t duration_minute_ = -1;

  // None of the fields is -1.
  bool IsValid() const;
  // Whether `hour`:`minute` lies in the window; a window that starts late
  // in the evening runs past midnight.
  bool Contains(int32_t hour, int32_t minute) const;
  // "start_hour, start_minute, duration".
  std::string ToText() const;

  friend bool operator==(const UpdatesSuppressedTimes&,
                         const UpdatesSuppressedTimes&) = default;
};

class PolicyManagerInterface {
 public:
  PolicyManagerInterface(const PolicyManagerInterface&) = delete;
  PolicyManagerInterface& operator=(const PolicyManagerInterface&) = delete;

  // The name that labels this manager's values.
  virtual std::string GetSource() const = 0;
  // Whether this manager's values may take effect.
  virtual bool HasActivePolicies() const = 0;

  virtual std::optional<bool> GetCloudPolicyOverridesPlatformPolicy() const = 0;
  // The period between two periodic update checks.
  virtual std::optional<base::TimeDelta> GetLastCheckPeriod() const = 0;
  // Only when the source holds all three parts of the window.
  virtual std::optional<UpdatesSuppressedTimes> GetUpdatesSuppressedTimes()
      const = 0;
  virtual std::optional<std::string> GetDownloadPreference() const = 0;
  virtual std::optional<int32_t> GetPackageCacheSizeLimit() const = 0;
  virtual std::optional<int32_t> GetPackageCacheLifeLimit() const = 0;
  virtual std::optional<int32_t> GetAppInstallPolicy(
      const std::string& app_id) const = 0;
  virtual std::optional<int32_t> GetAppUpdatePolicy(
      const std::string& app_id) const = 0;
  virtual std::optional<std::string> GetTargetVersionPrefix(
      const std::string& app_id) const = 0;
  virtual std::optional<bool> GetRollbackToTargetVersionAllowed(
      const std::string& app_id) const = 0;
  virtual std::optional<int32_t> GetMajorVersionRollout(
      const std::string& app_id) const = 0;
  virtual std::optional<int32_t> GetMinorVersionRollout(
      const std::string& app_id) const = 0;
  virtual std::optional<std::string> GetProxyMode() const = 0;
  virtual std::optional<std::string> GetProxyPacUrl() const = 0;
  virtual std::optional<std::string> GetProxyServer() const = 0;
  virtual std::optional<std::string> GetTargetChannel(
      const std::string& app_id) const = 0;
  // The apps to install without a user's request.
  virtual std::optional<std::vector<std::string>> GetForceInstallApps()
      const = 0;
  // Every app id for which the source holds an app-specific policy.
  virtual std::optional<std::vector<std::string>> GetAppsWithPolicy() const = 0;

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 protected:
  PolicyManagerInterface() = default;
  virtual ~PolicyManagerInterface() = default;

 private:
  mutable base::AtomicRefCount ref_count_;
};

// Whether two app ids are the same, comparing ASCII letters without case
// (defined with the app ids, in updater/app_ids.cc).
bool AppIdsEqual(std::string_view a, std::string_view b);

// The built-in defaults: a check every 270 minutes, installs and updates
// enabled, no rollback; no opinion on anything else.
base::RefPtr<PolicyManagerInterface> CreateDefaultPolicyManager();

}  // namespace updater

#endif  // UPDATER_POLICY_MANAGER_H_
