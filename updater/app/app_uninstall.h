#ifndef UPDATER_APP_APP_UNINSTALL_H_
#define UPDATER_APP_APP_UNINSTALL_H_

// What the uninstall modes share with the update service's clean-up: the
// other installed versions and the command that removes one of them.

#include <vector>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "updater/util/updater_scope.h"

namespace updater {

// The executables of the scope's installed versions other than this one:
// every folder of the install folder named by a valid version. Empty when
// the install folder is unknown.
std::vector<base::FilePath> GetVersionExecutablePaths(UpdaterScope scope);

// `executable` with "uninstall-self", and "system" in system scope.
base::CommandLine GetUninstallSelfCommandLine(UpdaterScope scope,
                                              const base::FilePath& executable);

}  // namespace updater

#endif  // UPDATER_APP_APP_UNINSTALL_H_
