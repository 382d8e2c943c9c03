#ifndef UPDATER_WIN_SETUP_SETUP_IMPL_H_
#define UPDATER_WIN_SETUP_SETUP_IMPL_H_

// The updater's own set-up and removal with its COM registration, which
// the modes (through setup.h) and the server's take-over and clean-up run.

#include <cstdint>
#include <functional>

#include "base/files/file_path.h"
#include "base/time/time.h"
#include "updater/util/updater_scope.h"

namespace updater {

int32_t SetupImpl(UpdaterScope scope);
// The set-up of `SetupImpl` once its folders are known: the files (not the
// sub-folders) directly in `source_dir` go into `versioned_dir`; 75043
// when there are none or they cannot be listed, and nothing is written.
int32_t SetupFromFolder(UpdaterScope scope, const base::FilePath& versioned_dir,
                        const base::FilePath& source_dir);

// Waits, up to `wait` in all, for every other process whose program lies
// inside `folder` to end; false when some still run. Set-up copies its
// files over that folder's.
bool WaitForProcessesToExit(const base::FilePath& folder, base::TimeDelta wait);
int32_t RemoveUpdater(UpdaterScope scope, bool uninstall_all);

// For the test program: called with the index of each item of the set-up's
// list before it runs; answering false fails that item. Null removes it.
void SetSetupItemHookForTesting(std::function<bool(int index)> hook);

}  // namespace updater

#endif  // UPDATER_WIN_SETUP_SETUP_IMPL_H_
