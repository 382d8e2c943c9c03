#ifndef UPDATER_CLEANUP_TASK_H_
#define UPDATER_CLEANUP_TASK_H_

// Removes what older updaters left behind: the files beside the legacy
// updater's executable, installed versions at least eight major versions
// older than the running one (each through its own uninstall first), the
// engine's leftover temporary folders, cached packages of apps that are no
// longer registered, and a registration under the empty app id.

#include <functional>

#include "base/atomic_ref_count.h"
#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/time/time.h"
#include "base/version.h"
#include "updater/util/updater_scope.h"

namespace updater {

class Configurator;

// The blocking part: files, old versions and temporary folders.
void CleanupUpdaterFiles(UpdaterScope scope);
// The blocking part a task runs, bound to `scope`: `CleanupUpdaterFiles`,
// from a file of its own (blocking_cleanup.cc) that test programs replace
// at link time, since the machine's folders are not a test's to clean.
base::OnceClosure MakeBlockingCleanup(UpdaterScope scope);

class CleanupTask {
 public:
  CleanupTask(UpdaterScope scope, base::RefPtr<Configurator> config);
  CleanupTask(const CleanupTask&) = delete;
  CleanupTask& operator=(const CleanupTask&) = delete;

  // Runs `done` once on the calling sequence, after the package cache has
  // been trimmed.
  void Run(base::OnceClosure done);

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 private:
  ~CleanupTask();

  void CleanupCache(base::OnceClosure done);

  const UpdaterScope scope_;
  base::RefPtr<Configurator> config_;
  mutable base::AtomicRefCount ref_count_;
};

// The waits of the old-version clean-up.
struct CleanupWaits {
  // The uninstaller's time limit.
  base::TimeDelta uninstall_timeout = base::TimeDelta::FromSeconds(300);
  // Before the folder is deleted, so that the uninstaller has let go.
  base::TimeDelta settle = base::TimeDelta::FromSeconds(3);
  // Between the five tries to delete the folder.
  base::TimeDelta delete_retry = base::TimeDelta::FromSeconds(30);
};

// Uninstalls and deletes every version folder directly in `install_dir`
// whose name is a version at most `running_version`'s major version minus
// eight. Nothing is that old while the major version is below eight.
// Blocking.
void CleanupOldUpdaterVersions(UpdaterScope scope,
                               const base::FilePath& install_dir,
                               const base::Version& running_version,
                               const CleanupWaits& waits);

// `updater_exe` with the switch "uninstall-self" and, for the system
// scope, "system".
base::CommandLine MakeUninstallSelfCommandLine(
    UpdaterScope scope, const base::FilePath& updater_exe);

// Calls `callback` with every folder directly in `temp_dir` that one of the
// engine's temporary-folder patterns matches, pattern by pattern.
void ForEachUpdaterTempDirectory(
    const base::FilePath& temp_dir,
    const std::function<void(const base::FilePath&)>& callback);

}  // namespace updater

#endif  // UPDATER_CLEANUP_TASK_H_
