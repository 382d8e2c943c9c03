#include "updater/win/setup/setup.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/thread_pool.h"
#include "base/win/windows_version.h"
#include "updater/constants.h"

namespace updater {
namespace {

// The setup work items are not part of this build yet: the candidate
// cannot be installed, and the caller hears so.
int32_t InstallCandidateBlocking(UpdaterScope scope) {
  LOG(ERROR) << "Setup of scope " << static_cast<int>(scope)
             << " is not built into this program.";
  return kErrorFailed;
}

}  // namespace

void InstallCandidate(UpdaterScope scope,
                      base::OnceCallback<void(int32_t)> callback) {
  if (base::win::GetWindowsVersion() <= base::win::Version::kWin8_1) {
    base::GetCurrentSequencedTaskRunner()->PostTask(
        FROM_HERE,
        base::BindOnce(std::move(callback), kErrorUnsupportedOperatingSystem));
    return;
  }
  base::PostPoolTaskAndReplyWithResult(
      FROM_HERE, base::TaskTraits().WithMayBlock(),
      base::BindOnce(&InstallCandidateBlocking, scope), std::move(callback));
}

}  // namespace updater
