#ifndef UPDATER_USAGE_STATS_PERMISSIONS_H_
#define UPDATER_USAGE_STATS_PERMISSIONS_H_

// Consent to usage statistics, as the applications record it: the number 1
// in the value "usagestats" of an app's ClientState key (in system scope
// also ClientStateMedium). Every registry failure counts as no consent.
// Reads the registry on the calling thread.

#include <optional>
#include <string>
#include <vector>

#include "updater/util/updater_scope.h"

namespace updater {

// Whether `app_id` consented.
bool AppEnablesUsageStats(UpdaterScope scope, const std::string& app_id);

// Whether an app outside the updater's own family consented.
bool AnyAppEnablesUsageStats(UpdaterScope scope);

// The remote event logger runs only when the permission provider is the
// only app kept besides the updater's family (and the helper app), and the
// provider consented.
bool IsRemoteEventLoggingPermitted(
    UpdaterScope scope, const std::vector<std::string>& registered_app_ids,
    const std::optional<std::string>& permission_provider);

}  // namespace updater

#endif  // UPDATER_USAGE_STATS_PERMISSIONS_H_
