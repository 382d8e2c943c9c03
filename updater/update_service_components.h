#ifndef UPDATER_UPDATE_SERVICE_COMPONENTS_H_
#define UPDATER_UPDATE_SERVICE_COMPONENTS_H_

// The update engine's component data: for each app id of a session, one
// CrxComponent made by the app's installer object from policy, the
// registration and the request's own data.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "components/update_client/crx_component.h"
#include "components/update_client/update_engine.h"
#include "updater/update_service.h"

namespace updater {

class Configurator;
class PersistedData;
class PolicyService;

// Answers `callback` once, on the sequence of the last installer's reply,
// with one entry per id in the order of `ids` (an id given twice gets two
// equal entries). Runs on the service's sequence.
void GetComponents(
    base::RefPtr<PolicyService> policy_service,
    int32_t package_verification_format,
    const std::optional<std::vector<uint8_t>>& public_key_hash,
    base::RefPtr<PersistedData> persisted_data,
    const std::map<std::string, std::string>& client_install_data,
    const std::map<std::string, std::string>& install_data_index,
    const std::string& install_source, UpdateService::Priority priority,
    bool update_blocked,
    UpdateService::PolicySameVersionUpdate policy_same_version_update,
    const std::vector<std::string>& ids,
    base::OnceCallback<
        void(const std::vector<std::optional<update_client::CrxComponent>>&)>
        callback);

// GetComponents bound with the configurator's policy service, verification
// format, public-key hash and persisted data and the request's values.
update_client::CrxDataCallback MakeComponentsCallback(
    const Configurator& config,
    const std::map<std::string, std::string>& client_install_data,
    const std::map<std::string, std::string>& install_data_index,
    const std::string& install_source, UpdateService::Priority priority,
    bool update_blocked,
    UpdateService::PolicySameVersionUpdate policy_same_version_update);

}  // namespace updater

#endif  // UPDATER_UPDATE_SERVICE_COMPONENTS_H_
