/*
 * Thin entry points over setup_impl.h. Both removals call `RemoveUpdater` synchronously, for the
 * whole updater or for the candidate only. Installing a candidate posts `SetupImpl` to a pool
 * thread that may block and replies on the caller's sequence.
 */
#include "updater/win/setup/setup.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/thread_pool.h"
#include "base/win/windows_version.h"
#include "updater/constants.h"
#include "updater/win/setup/setup_impl.h"

namespace updater {

int32_t Uninstall(UpdaterScope scope) { return RemoveUpdater(scope, true); }

int32_t UninstallCandidate(UpdaterScope scope) {
  return RemoveUpdater(scope, false);
}

void InstallCandidate(UpdaterScope scope,
                      base::OnceCallback<void(int32_t)> callback) {
  // On Windows 8.1 and older the error is posted, not run inline, so the callback always runs
  // after this returns.
  if (base::win::GetWindowsVersion() <= base::win::Version::kWin8_1) {
    base::GetCurrentSequencedTaskRunner()->PostTask(
        FROM_HERE,
        base::BindOnce(std::move(callback), kErrorUnsupportedOperatingSystem));
    return;
  }
  base::PostPoolTaskAndReplyWithResult(
      FROM_HERE, base::TaskTraits().WithMayBlock(),
      base::BindOnce(&SetupImpl, scope), std::move(callback));
}

}  // namespace updater
