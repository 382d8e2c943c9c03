#ifndef UPDATER_POLICY_WIN_GROUP_POLICY_MANAGER_H_
#define UPDATER_POLICY_WIN_GROUP_POLICY_MANAGER_H_

// Group policy: the values of HKLM\Software\Policies\Norv\Update, read once
// into a dictionary policy manager. Its values take effect only on a
// managed machine (or when the managed-device override says so); elsewhere
// they are read and shown but never prevail.

#include <windows.h>

#include <optional>
#include <string>

#include "base/memory/ref_ptr.h"
#include "base/values.h"
#include "updater/policy/dict_manager.h"
#include "updater/util/updater_scope.h"

namespace updater {

inline constexpr wchar_t kGroupPolicyKey[] =
    L"Software\\Policies\\Norv\\Update\\";

class GroupPolicyManager : public DictValuePolicyManager {
 public:
  GroupPolicyManager(base::ValueDict policies, bool is_managed,
                     UpdaterScope scope);

  std::string GetSource() const override;
  bool HasActivePolicies() const override;

 private:
  ~GroupPolicyManager() override;

  const bool is_managed_;
};

// The values of `key` under `root`, in the process's own registry view:
// names lower-cased, REG_DWORD as a signed 32-bit integer, REG_SZ as UTF-8
// text; every other type skipped. A missing key gives an empty dictionary.
// On a domain-joined or device-managed machine the system's group-policy
// section is held (waited for at most 30 seconds) while the key is read.
base::ValueDict LoadGroupPolicies(HKEY root = HKEY_LOCAL_MACHINE,
                                  const wchar_t* key = kGroupPolicyKey);

// Always a manager, also without the key. `managed_override`, when set,
// decides whether the policies are active; else whether the machine is
// enterprise-managed. `root` and `key` are for tests.
base::RefPtr<PolicyManagerInterface> CreateGroupPolicyManager(
    std::optional<bool> managed_override, UpdaterScope scope,
    HKEY root = HKEY_LOCAL_MACHINE, const wchar_t* key = kGroupPolicyKey);

}  // namespace updater

#endif  // UPDATER_POLICY_WIN_GROUP_POLICY_MANAGER_H_
