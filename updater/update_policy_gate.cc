/*
 * Decides whether administrator policy blocks checking, updating or installing one app, and builds
 * the client's reply when it does. PolicyDisablesUpdate reads the install or update policy for the
 * app from the policy service and compares it with the request's scope and priority. When it
 * returns true, the caller hands the deciding value to HandleUpdateDisabledByPolicy, which posts
 * one error state and then a failed result to the main sequence. CheckMeteredNetworkBlock is a
 * gate that answers at once. The UpdateServiceImplImpl members only fill in the policy service,
 * scope and task runner from the service's own fields.
 */
#include "updater/update_policy_gate.h"

#include <optional>
#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "updater/configurator.h"
#include "updater/policy/manager.h"
#include "updater/policy/service.h"
#include "updater/update_service_impl_impl.h"

namespace updater {
bool PolicyDisablesUpdate(const PolicyService& policy_service,
                          bool is_user_scope, const std::string& app_id,
                          UpdateService::Priority priority, bool is_install,
                          int32_t& policy) {
  // Set before any return, so the caller always gets a value, kPolicyEnabled when no policy
  // decides.
  policy = kPolicyEnabled;
  if (is_install) {
    const PolicyStatus<int32_t> status =
        policy_service.GetPolicyForAppInstalls(app_id);
    // No effective install policy leaves the install allowed, and `policy` stays kPolicyEnabled.
    if (!status.has_effective()) return false;
    policy = status.policy();
    // A machine-only install policy blocks a request only in user scope; a value not named here
    // never blocks.
    return policy == kPolicyDisabled ||
           (policy == kPolicyEnabledMachineOnly && is_user_scope);
  }
  // Updates and checks read the separate update policy, so an install policy has no effect on
  // them, and the reverse holds too.
  const PolicyStatus<int32_t> status =
      policy_service.GetPolicyForAppUpdates(app_id);
  if (!status.has_effective()) return false;
  policy = status.policy();
  const bool foreground = priority == UpdateService::Priority::kForeground;
  // Manual-only blocks every non-foreground request, including kUnknown and kBackground;
  // automatic-only blocks foreground ones.
  return policy == kPolicyDisabled ||
         (policy == kPolicyManualUpdatesOnly && !foreground) ||
         (policy == kPolicyAutomaticUpdatesOnly && foreground);
}

void HandleUpdateDisabledByPolicy(
    base::RefPtr<base::SequencedTaskRunner> main_task_runner,
    const std::string& app_id, int32_t policy, bool is_install,
    const std::string& language, UpdateStateCallback state_callback,
    base::OnceCallback<void(UpdateService::Result)> callback) {
  UpdateService::UpdateState state;
  state.app_id = app_id;
  state.state = UpdateService::UpdateState::State::kUpdateError;
  state.error_category = UpdateService::ErrorCategory::kInstaller;
  // Installs get one code whatever the policy; for updates, the automatic-only policy that refused
  // a foreground request gets its own code, and every other policy gets the generic one.
  state.error_code = is_install ? kErrorAppInstallDisabledByPolicy
                     : policy == kPolicyAutomaticUpdatesOnly
                         ? kErrorAppUpdateDisabledByPolicyManual
                         : kErrorAppUpdateDisabledByPolicy;
  state.extra_code1 = 0;
  state.installer_text =
      BuildInstallerText(static_cast<int32_t>(state.error_category),
                         state.error_code, 0, language);
  // Both tasks go to the same sequenced runner in this order, so the state reaches the client
  // before the result, and neither runs inside this call.
  main_task_runner->PostTask(
      FROM_HERE,
      base::BindOnce(
          [](UpdateStateCallback state_callback,
             UpdateService::UpdateState state) { state_callback.Run(state); },
          std::move(state_callback), std::move(state)));
  main_task_runner->PostTask(
      FROM_HERE, base::BindOnce(std::move(callback),
                                UpdateService::Result::kUpdateCheckFailed));
}

// Priority is ignored, and the answer is given synchronously.
void CheckMeteredNetworkBlock(UpdateService::Priority /*priority*/,
                              base::OnceCallback<void(bool)> callback) {
  std::move(callback).Run(false);
}

bool UpdateServiceImplImpl::PolicyDisablesUpdate(const std::string& app_id,
                                                 Priority priority,
                                                 bool is_install,
                                                 int32_t& policy) {
  // Scope comes from the configurator's per-user flag, which is the argument that decides
  // machine-only install policies.
  return updater::PolicyDisablesUpdate(*config_->GetPolicyService(),
                                       config_->IsPerUserInstall(), app_id,
                                       priority, is_install, policy);
}

void UpdateServiceImplImpl::HandleUpdateDisabledByPolicy(
    const std::string& app_id, int32_t policy, bool is_install,
    const std::string& language, StateChangeCallback state_update,
    Callback callback) {
  updater::HandleUpdateDisabledByPolicy(
      main_task_runner_, app_id, policy, is_install, language,
      std::move(state_update), std::move(callback));
}

}  // namespace updater
