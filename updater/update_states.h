#ifndef UPDATER_UPDATE_STATES_H_
#define UPDATER_UPDATE_STATES_H_

// What clients see of the update engine's work: each engine snapshot of an
// app becomes an UpdateService::UpdateState, and every error triple gets a
// human-readable installer text in the client's language.

#include <cstdint>
#include <string>

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "components/update_client/update_engine.h"
#include "updater/update_service.h"

namespace updater {

class Configurator;
class PersistedData;

using UpdateStateCallback =
    base::RepeatingCallback<void(const UpdateService::UpdateState&)>;

// The text for an error triple in `language` (UTF-8; empty: the user's
// preferred UI language); empty when `error_code` is 0. Stateless; runs
// anywhere.
std::string BuildInstallerText(int32_t error_category, int32_t error_code,
                               int32_t extra_code, const std::string& language);

// The engine's state-change callback for one check, update or install. It
// turns each snapshot into a client state and runs `state_callback` with
// it; on a final state it completes the installer text, removes a first
// install that did not happen (`new_install`) from `persisted_data`, and
// commits the configurator's preferences. Runs on the service's sequence;
// holds the configurator and the persisted data while the engine holds it.
update_client::StateChangeCallback MakeEngineStateCallback(
    base::RefPtr<Configurator> config,
    base::RefPtr<PersistedData> persisted_data, bool new_install,
    const std::string& language, UpdateStateCallback state_callback);

// The client state of an engine snapshot, before the final-state work.
UpdateService::UpdateState UpdateStateFromSnapshot(
    const update_client::ComponentSnapshot& snapshot,
    const std::string& language);

}  // namespace updater

#endif  // UPDATER_UPDATE_STATES_H_
