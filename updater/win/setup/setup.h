#ifndef UPDATER_WIN_SETUP_SETUP_H_
#define UPDATER_WIN_SETUP_SETUP_H_

// Installing the running build as the scope's candidate updater, and
// removing the updater of a scope or one version of it (the work itself is
// in setup_impl.h).

#include <cstdint>

#include "base/functional/callback.h"
#include "updater/util/updater_scope.h"

namespace updater {

// Exit codes of installing and uninstalling the updater.
inline constexpr int32_t kErrorPathServiceFailed = 75007;
inline constexpr int32_t kErrorNoVersionedDirectory = 75011;
inline constexpr int32_t kErrorFailedToRunUninstallScript = 75014;
inline constexpr int32_t kErrorNoFilesToSetup = 75043;
inline constexpr int32_t kErrorFailedToInstall = 75044;
inline constexpr int32_t kErrorCreatingTempDir = 75060;

// Blocking; the caller holds the scope's setup lock, on a thread that may
// block. 0 once the removal script started.
int32_t Uninstall(UpdaterScope scope);
int32_t UninstallCandidate(UpdaterScope scope);

// On a system above Windows 8.1 runs `SetupImpl` on the thread pool and
// replies with its result (0 on success) on the calling sequence; on an
// older one replies with 75047 and does nothing.
void InstallCandidate(UpdaterScope scope,
                      base::OnceCallback<void(int32_t)> callback);

}  // namespace updater

#endif  // UPDATER_WIN_SETUP_SETUP_H_
