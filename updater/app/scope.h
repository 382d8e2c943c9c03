#ifndef UPDATER_APP_SCOPE_H_
#define UPDATER_APP_SCOPE_H_

// The scope of the running process, and the tests of the updater's own app
// ids.

#include <string>
#include <string_view>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "updater/app_ids.h"
#include "updater/util/updater_scope.h"

namespace updater {

// "system" wins; else the needs-admin value of the tag ("install" or
// "handoff"; its first app, or the runtime mode when it names no app); else
// system when the program lies below the legacy updater's machine-wide
// folder; else user.
UpdaterScope DecideUpdaterScope(const base::CommandLine& command_line);

// The same with the paths given, for tests; an empty path counts as unknown.
UpdaterScope DecideUpdaterScopeForPaths(
    const base::CommandLine& command_line,
    const base::FilePath& legacy_updater_exe,
    const base::FilePath& running_program);

// DecideUpdaterScope of the process command line, evaluated afresh on every
// call.
UpdaterScope GetUpdaterScopeForCurrentProcess();
bool IsSystemScope();

// Whether an updater that serves only `app_ids` should remove itself: every
// id belongs to the family (an empty list does) and it was started at least
// 25 times or once had other apps.
bool ShouldUninstall(const std::vector<std::string>& app_ids, int server_starts,
                     bool had_apps);

}  // namespace updater

#endif  // UPDATER_APP_SCOPE_H_
