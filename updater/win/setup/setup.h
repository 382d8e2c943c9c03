#ifndef UPDATER_WIN_SETUP_SETUP_H_
#define UPDATER_WIN_SETUP_SETUP_H_

// Installing the running build as the scope's candidate updater, and
// removing the updater of a scope or one version of it.
//
// The work needs the COM registration of the server, which is built above
// the modes that call it: the program's entry hands the implementation in
// (`SetSetupEntries`) before any mode runs. Without it `Setup` and
// `UninstallImpl` log and answer 75000.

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

struct SetupEntries {
  // Installs the running build as a candidate of the scope; 0 on success.
  int32_t (*setup)(UpdaterScope scope) = nullptr;
  // Removes the whole updater of the scope, or this version only; 0 once
  // the removal script started.
  int32_t (*uninstall)(UpdaterScope scope, bool uninstall_all) = nullptr;
};
void SetSetupEntries(const SetupEntries& entries);

// Blocking; the caller holds the scope's setup lock, on a thread that may
// block.
int32_t Setup(UpdaterScope scope);
int32_t UninstallImpl(UpdaterScope scope, bool uninstall_all);
inline int32_t Uninstall(UpdaterScope scope) {
  return UninstallImpl(scope, true);
}
inline int32_t UninstallCandidate(UpdaterScope scope) {
  return UninstallImpl(scope, false);
}

// On a system above Windows 8.1 runs `Setup` on the thread pool and
// replies with its result (0 on success) on the calling sequence; on an
// older one replies with 75047 and does nothing.
void InstallCandidate(UpdaterScope scope,
                      base::OnceCallback<void(int32_t)> callback);

}  // namespace updater

#endif  // UPDATER_WIN_SETUP_SETUP_H_
