#ifndef UPDATER_POLICY_DICT_MANAGER_H_
#define UPDATER_POLICY_DICT_MANAGER_H_

// Policies kept as a dictionary whose keys are lower-case policy names
// ("autoupdatecheckperiodminutes", "install" + app id, ...) and whose values
// are 32-bit integers or text. A value of another kind counts as absent; no
// range is checked here.

#include <optional>
#include <string>
#include <vector>

#include "base/memory/ref_ptr.h"
#include "base/values.h"
#include "updater/policy/manager.h"
#include "updater/util/updater_scope.h"

namespace updater {

class DictValuePolicyManager : public PolicyManagerInterface {
 public:
  // `scope` decides which install value marks a forced install: 5 for the
  // machine, 6 for a user.
  DictValuePolicyManager(base::ValueDict policies, UpdaterScope scope);

  std::string GetSource() const override;
  bool HasActivePolicies() const override;
  std::optional<bool> GetCloudPolicyOverridesPlatformPolicy() const override;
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
  // Per key and per matching app-policy prefix, the rest of the key; a
  // present list, duplicates kept.
  std::optional<std::vector<std::string>> GetAppsWithPolicy() const override;

 protected:
  ~DictValuePolicyManager() override;

 private:
  std::optional<int32_t> FindInt(std::string_view name) const;
  std::optional<std::string> FindString(std::string_view name) const;

  const base::ValueDict policies_;
  std::vector<std::string> force_install_apps_;
};

// No manager for an empty dictionary.
base::RefPtr<PolicyManagerInterface> CreateDictValuePolicyManager(
    base::ValueDict policies, UpdaterScope scope);

}  // namespace updater

#endif  // UPDATER_POLICY_DICT_MANAGER_H_
