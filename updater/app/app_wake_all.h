#ifndef UPDATER_APP_APP_WAKE_ALL_H_
#define UPDATER_APP_APP_WAKE_ALL_H_

// The work of the "wake-all" mode, which starts the "wake" mode of every
// installed version of the scope's updater, one after another.

#include <cstdint>
#include <string>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/process/process.h"
#include "base/time/time.h"
#include "updater/util/updater_scope.h"

namespace updater {

// Starts a process from its command line text.
using WakeLauncher =
    base::RepeatingCallback<base::Process(const std::wstring& command_line)>;

// For each folder of `install_directory` named by a valid version, starts
// its updater.exe with "wake" ("system" too in the system scope) and waits
// up to `wait` for it; a program that cannot be started or does not end in
// time is only logged (and left running). Returns 0. Blocking.
int32_t WakeAllVersions(const base::FilePath& install_directory,
                        UpdaterScope scope, const WakeLauncher& launch,
                        base::TimeDelta wait);

}  // namespace updater

#endif  // UPDATER_APP_APP_WAKE_ALL_H_
