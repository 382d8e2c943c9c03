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

SetupEntries& Entries() {
  static SetupEntries entries;
  return entries;
}

}  // namespace

void SetSetupEntries(const SetupEntries& entries) { Entries() = entries; }

int32_t Setup(UpdaterScope scope) {
  if (!Entries().setup) {
    LOG(ERROR) << "The setup of the updater is not built into this program.";
    return kErrorFailed;
  }
  return Entries().setup(scope);
}

int32_t UninstallImpl(UpdaterScope scope, bool uninstall_all) {
  if (!Entries().uninstall) {
    LOG(ERROR) << "The uninstall of the updater is not built into this "
                  "program.";
    return kErrorFailed;
  }
  return Entries().uninstall(scope, uninstall_all);
}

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
      base::BindOnce(&Setup, scope), std::move(callback));
}

}  // namespace updater
