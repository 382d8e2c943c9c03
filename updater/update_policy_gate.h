#ifndef UPDATER_UPDATE_POLICY_GATE_H_
#define UPDATER_UPDATE_POLICY_GATE_H_

// The administrator's word on one app before the service hands it to the
// update engine: whether policy disables the check, update or install, the
// reply the client gets when it does, and the metered-network gate every
// engine call passes through. Runs on the service's sequence.

#include <cstdint>
#include <string>

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "updater/update_service.h"
#include "updater/update_states.h"

namespace updater {

class PolicyService;

// Legacy codes a client receives for an operation that policy disables.
inline constexpr int32_t kErrorAppInstallDisabledByPolicy =
    static_cast<int32_t>(0x80040812);
inline constexpr int32_t kErrorAppUpdateDisabledByPolicy =
    static_cast<int32_t>(0x80040813);
inline constexpr int32_t kErrorAppUpdateDisabledByPolicyManual =
    static_cast<int32_t>(0x8004081F);

// True when policy disables the install (`is_install`) or the update of
// `app_id` at `priority`. `policy` receives the deciding value, 1 when no
// policy is set. An absent policy or an unknown value never disables.
bool PolicyDisablesUpdate(const PolicyService& policy_service,
                          bool is_user_scope, const std::string& app_id,
                          UpdateService::Priority priority, bool is_install,
                          int32_t& policy);

// Answers a disabled request: posts to `main_task_runner` one error state
// carrying the legacy code and its installer text in `language`, then the
// result kUpdateCheckFailed. Neither callback runs inside this call.
void HandleUpdateDisabledByPolicy(
    base::RefPtr<base::SequencedTaskRunner> main_task_runner,
    const std::string& app_id, int32_t policy, bool is_install,
    const std::string& language, UpdateStateCallback state_callback,
    base::OnceCallback<void(UpdateService::Result)> callback);

// Whether a metered connection blocks the operation. Never here: the
// callback runs inside the call with false.
void CheckMeteredNetworkBlock(UpdateService::Priority priority,
                              base::OnceCallback<void(bool)> callback);

}  // namespace updater

#endif  // UPDATER_UPDATE_POLICY_GATE_H_
