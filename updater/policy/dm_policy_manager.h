#ifndef UPDATER_POLICY_DM_POLICY_MANAGER_H_
#define UPDATER_POLICY_DM_POLICY_MANAGER_H_

// Cloud policy: the updater's settings message from the cached
// device-management policy of type "pendra/machine-level-tavik". Per-app
// answers come from the first application entry whose app id matches,
// ignoring ASCII case; install and update values fall back to the
// message's defaults.

#include <optional>
#include <string>
#include <vector>

#include "base/memory/ref_ptr.h"
#include "enterprise_companion/device_management_storage/dm_storage.h"
#include "enterprise_companion/proto/tavik_settings.pb.h"
#include "updater/policy/manager.h"

namespace updater {

inline constexpr char kTavikPolicyType[] = "pendra/machine-level-tavik";

class DMPolicyManager : public PolicyManagerInterface {
 public:
  DMPolicyManager(tavik_settings::TavikSettingsClientProto settings,
                  bool has_active_device_policies);

  std::string GetSource() const override;
  bool HasActivePolicies() const override;
  std::optional<bool> GetCloudPolicyOverridesPlatformPolicy() const override;
  // Minutes times 60,000,000 microseconds, clamped to 64 bits.
  std::optional<base::TimeDelta> GetLastCheckPeriod() const override;
  std::optional<UpdatesSuppressedTimes> GetUpdatesSuppressedTimes()
      const override;
  std::optional<std::string> GetDownloadPreference() const override;
  std::optional<int32_t> GetPackageCacheSizeLimit() const override;
  std::optional<int32_t> GetPackageCacheLifeLimit() const override;
  std::optional<int32_t> GetAppInstallPolicy(
      const std::string& app_id) const override;
  std::optional<int32_t> GetAppUpdatePolicy(
      const std::string& app_id) const override;
  std::optional<std::string> GetTargetVersionPrefix(
      const std::string& app_id) const override;
  std::optional<bool> GetRollbackToTargetVersionAllowed(
      const std::string& app_id) const override;
  std::optional<int32_t> GetMajorVersionRollout(
      const std::string& app_id) const override;
  std::optional<int32_t> GetMinorVersionRollout(
      const std::string& app_id) const override;
  std::optional<std::string> GetProxyMode() const override;
  std::optional<std::string> GetProxyPacUrl() const override;
  std::optional<std::string> GetProxyServer() const override;
  std::optional<std::string> GetTargetChannel(
      const std::string& app_id) const override;
  std::optional<std::vector<std::string>> GetForceInstallApps() const override;
  std::optional<std::vector<std::string>> GetAppsWithPolicy() const override;

 private:
  ~DMPolicyManager() override;

  const tavik_settings::ApplicationSettings* FindApp(
      const std::string& app_id) const;

  const bool has_active_device_policies_;
  const tavik_settings::TavikSettingsClientProto settings_;
};

// The settings message of the cached policy; nothing without a valid DM
// token, a readable cached response, a payload, or a payload that parses.
std::optional<tavik_settings::TavikSettingsClientProto>
ReadDeviceManagementSettings(const enterprise_companion::DMStorage& storage);

// A manager over the settings that `storage` holds; none without settings.
// `managed_override`, when set, decides whether the policies are active.
// Blocking.
base::RefPtr<PolicyManagerInterface> CreateDMPolicyManager(
    const enterprise_companion::DMStorage& storage,
    std::optional<bool> managed_override);

// The same over the default storage; none without one.
base::RefPtr<PolicyManagerInterface> CreateDMPolicyManager(
    std::optional<bool> managed_override);

}  // namespace updater

#endif  // UPDATER_POLICY_DM_POLICY_MANAGER_H_
