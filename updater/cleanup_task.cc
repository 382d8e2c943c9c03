/*
 * Cleans up after older updaters. The blocking part runs on the thread pool: it deletes the legacy
 * updater's files, uninstalls and deletes version folders at least eight major versions old, and
 * deletes the engine's temporary folders. The task then returns to the calling sequence to trim
 * the package cache to registered apps and drop any registration under the empty app id. Test
 * programs swap out the blocking part through MakeBlockingCleanup.
 */
#include "updater/cleanup_task.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/task/thread_pool.h"
#include "base/threading/platform_thread.h"
#include "base/utf_string_conversions.h"
#include "components/update_client/crx_cache.h"
#include "components/update_client/utils.h"
#include "updater/configurator.h"
#include "updater/constants.h"
#include "updater/persisted_data.h"
#include "updater/util/updater_paths.h"
#include "updater/util/util.h"

namespace updater {
namespace {

// Number of tries to delete a folder.
constexpr int kDeleteTries = 5;
// Versions with a major version at or below the running major minus this number are removed.
constexpr uint32_t kMajorVersionsKept = 8;

// The engine names its temporary folders after the product.
constexpr const wchar_t* kTempFolderPatterns[] = {
    L"*TarveluneUpdater_quiren_url_fetcher_*",
    L"*TarveluneUpdater_quiren_Unpacker_BeginUnzipping*",
    L"*TarveluneUpdater_quiren_BITS_*",
};

// Adapts recursive deletion to the callback that RetryFileOperation retries.
bool DeleteTree(const base::FilePath& path) {
  return base::DeletePathRecursively(path);
}

void CleanupLegacyUpdater(UpdaterScope scope) {
  const std::optional<base::FilePath> legacy = GetLegacyUpdaterExePath(scope);
  if (DeleteExcept(legacy)) return;
  // When there is no legacy path, the log shows "std::nullopt" in place of a path.
  VLOG(1) << "Failed to delete obsolete files near "
          << (legacy ? base::WideToUtf8(legacy->value())
                     : std::string("std::nullopt"));
}

void CleanupOldVersion(UpdaterScope scope, const base::FilePath& folder,
                       const CleanupWaits& waits) {
  VLOG(1) << "operator()"
          << " cleaning up " << base::WideToUtf8(folder.value());
  // The old version's own executable is asked to uninstall itself. Whatever happens, the folder is
  // still deleted afterwards.
  const base::Process process = base::LaunchProcessFromCommandLine(
      MakeUninstallSelfCommandLine(scope,
                                   folder.Append(GetUpdaterExecutableName())),
      base::ProcessLaunchOptions());
  if (process.HasValidHandle()) {
    uint32_t exit_code = 0;
    // A non-zero exit code is logged only when the uninstaller finished within the timeout.
    if (process.WaitForExitWithTimeout(waits.uninstall_timeout, &exit_code) &&
        exit_code != 0) {
      VLOG(1) << "Failed to uninstall " << base::WideToUtf8(folder.value())
              << " with exit code " << exit_code;
    }
  } else {
    VLOG(1) << "Failed to launch uninstall process for "
            << base::WideToUtf8(folder.value());
  }
  // Pausing first gives the uninstaller time to let go of its files before the folder is deleted.
  base::SleepForDuration(waits.settle);
  // Up to five tries, with `waits.delete_retry` between them.
  if (!update_client::RetryFileOperation(base::BindRepeating(&DeleteTree),
                                         folder, kDeleteTries,
                                         waits.delete_retry)) {
    VLOG(1) << "Failed to delete " << base::WideToUtf8(folder.value());
  }
}

void CleanupTempFolders() {
  base::FilePath temp_dir;
  // If no temporary directory can be found, the temporary folders are left alone.
  if (!base::GetSecureTempDirectory(&temp_dir)) return;
  ForEachUpdaterTempDirectory(temp_dir, [](const base::FilePath& folder) {
    // Temporary folders are retried at one-second intervals, which is shorter than the old-version
    // wait.
    if (!update_client::RetryFileOperation(base::BindRepeating(&DeleteTree),
                                           folder, kDeleteTries,
                                           base::TimeDelta::FromSeconds(1))) {
      VLOG(1) << "Failed to delete " << base::WideToUtf8(folder.value());
    }
  });
}

}  // namespace

void CleanupUpdaterFiles(UpdaterScope scope) {
  CleanupLegacyUpdater(scope);
  // Old versions are handled only when the install directory is known; the legacy and temporary
  // clean-ups run either way.
  if (const std::optional<base::FilePath> install_dir =
          GetInstallDirectory(scope)) {
    CleanupOldUpdaterVersions(scope, *install_dir, GetRunningVersion(),
                              CleanupWaits());
  }
  CleanupTempFolders();
}

void CleanupOldUpdaterVersions(UpdaterScope scope,
                               const base::FilePath& install_dir,
                               const base::Version& running_version,
                               const CleanupWaits& waits) {
  if (!running_version.IsValid()) return;
  const uint32_t major = running_version.components()[0];
  // Below eight the subtraction would wrap and make every version, the
  // running one too, count as old.
  if (major < kMajorVersionsKept) return;
  const base::Version threshold({major - kMajorVersionsKept});
  // All matches are collected before any folder is cleaned, so nothing is deleted while the folder
  // list is being walked.
  std::vector<base::FilePath> old_versions;
  base::FileEnumerator folders(install_dir, /*recursive=*/false,
                               base::FileEnumerator::TYPE_DIRECTORIES);
  for (base::FilePath folder = folders.Next(); !folder.empty();
       folder = folders.Next()) {
    const base::Version version = base::Version::ConstructFromString(
        base::WideToUtf8(folder.BaseName().value()));
    if (version.IsValid() && version.CompareTo(threshold) <= 0) {
      old_versions.push_back(folder);
    }
  }
  for (const base::FilePath& folder : old_versions) {
    CleanupOldVersion(scope, folder, waits);
  }
}

void ForEachUpdaterTempDirectory(
    const base::FilePath& temp_dir,
    const std::function<void(const base::FilePath&)>& callback) {
  // Results come in pattern order, not name order, because each pattern is searched on its own.
  for (const wchar_t* pattern : kTempFolderPatterns) {
    base::FileEnumerator folders(temp_dir, /*recursive=*/false,
                                 base::FileEnumerator::TYPE_DIRECTORIES,
                                 pattern);
    for (base::FilePath folder = folders.Next(); !folder.empty();
         folder = folders.Next()) {
      callback(folder);
    }
  }
}

base::CommandLine MakeUninstallSelfCommandLine(
    UpdaterScope scope, const base::FilePath& updater_exe) {
  base::CommandLine command_line = base::CommandLine::FromProgram(updater_exe);
  command_line.AppendSwitch(kUninstallSelfSwitch);
  // The user scope adds only "--uninstall-self"; the system scope adds "--system" after it.
  if (scope == UpdaterScope::kSystem) command_line.AppendSwitch(kSystemSwitch);
  return command_line;
}

CleanupTask::CleanupTask(UpdaterScope scope, base::RefPtr<Configurator> config)
    : scope_(scope), config_(std::move(config)) {}

CleanupTask::~CleanupTask() = default;

void CleanupTask::Run(base::OnceClosure done) {
  // The blocking part may wait on processes and sleep, which is why it gets these traits. The
  // reply holds a reference to the task, so the task outlives the pool work and CleanupCache runs
  // back on the calling sequence.
  base::PostPoolTaskAndReply(
      FROM_HERE, base::TaskTraits().WithMayBlock().WithBaseSyncPrimitives(),
      MakeBlockingCleanup(scope_),
      base::BindOnce(&CleanupTask::CleanupCache,
                     base::RefPtr<CleanupTask>(this), std::move(done)));
}

void CleanupTask::CleanupCache(base::OnceClosure done) {
  const base::RefPtr<PersistedData> persisted_data =
      config_->GetPersistedData();
  // The cache keeps only packages of the apps registered at this moment. `done` goes to the cache,
  // which runs it when it finishes.
  config_->GetCrxCache()->RemoveIfNot(persisted_data->GetAppIds(),
                                      std::move(done));
  // The app-id list above was read before this removal.
  if (persisted_data->HasApp("")) persisted_data->RemoveApp("");
}

}  // namespace updater
