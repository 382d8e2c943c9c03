#ifndef UPDATER_APP_APP_RECOVER_H_
#define UPDATER_APP_APP_RECOVER_H_

// The "recover" mode ("recover", "browser-version", and first of
// "force-install"): it notes the registered apps, uninstalls the scope's
// updater with its own program file, installs that file again, and
// registers the apps with the new installation.
//
// Exit codes: 0 once every registration has answered, whatever the
// answers; 75001 without the global preferences; 75005 or 75006 when the
// uninstaller or the installer could not be run; 75007 without the running
// program's path; otherwise the uninstaller's code (nothing installed) or
// the installer's (nothing registered) when not 0.

#include <cstdint>
#include <string>
#include <vector>

#include "base/version.h"
#include "updater/persisted_data.h"
#include "updater/util/registry_util.h"

namespace updater {

inline constexpr int32_t kErrorFailedToRunUninstaller = 75005;
inline constexpr int32_t kErrorFailedToRunInstaller = 75006;

// The registrations that put the apps of `data` back: every registered app
// but the updater itself, at its stored version, except that `app_guid`
// (matched byte for byte) gets `browser_version` when that is valid; plus
// `app_guid` at `browser_version` ("invalid" when not valid) when no
// registered app matched it, even when it is empty.
std::vector<RegistrationRequest> MakeRecoverRegistrations(
    PersistedData& data, const std::string& app_guid,
    const base::Version& browser_version);

}  // namespace updater

#endif  // UPDATER_APP_APP_RECOVER_H_
