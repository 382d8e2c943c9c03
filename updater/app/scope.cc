/*
 * Chooses whether the process runs for the machine or for the user from three things: the command
 * line's switches, the needs-admin value in its tag, and whether the running program sits below
 * the legacy updater's machine-wide folder. DecideUpdaterScope gathers the real paths and hands
 * them to DecideUpdaterScopeForPaths, which holds all the rules. The per-process helpers re-read
 * the command line on each call. ShouldUninstall is a separate test over app ids and counters.
 */
#include "updater/app/scope.h"

#include <optional>

#include "base/path_service.h"
#include "base/string_util.h"
#include "updater/constants.h"
#include "updater/tag.h"
#include "updater/util/updater_paths.h"

namespace updater {
namespace {

std::optional<tagging::NeedsAdmin> TagNeedsAdmin(
    const base::CommandLine& command_line) {
  const TagParsingResult result = GetTagArgsForCommandLine(command_line);
  // A tag with any parse error is ignored as a whole, even if it carries a needs-admin value.
  if (!result.tag_args || result.error != tagging::ErrorCode::kSuccess)
    return std::nullopt;
  const tagging::TagArgs& args = *result.tag_args;
  // Only the first app counts: with app a set to false and app b set to true the result is kNo, so
  // user.
  if (!args.apps.empty()) return args.apps.front().needs_admin;
  if (args.runtime_mode) return args.runtime_mode->needs_admin;
  return std::nullopt;
}

}  // namespace

UpdaterScope DecideUpdaterScopeForPaths(
    const base::CommandLine& command_line,
    const base::FilePath& legacy_updater_exe,
    const base::FilePath& running_program) {
  if (command_line.HasSwitch(kSystemSwitch)) return UpdaterScope::kSystem;
  if (const std::optional<tagging::NeedsAdmin> needs_admin =
          TagNeedsAdmin(command_line)) {
    switch (*needs_admin) {
      case tagging::NeedsAdmin::kPrefers:
        return command_line.HasSwitch(kPrefersUserSwitch)
                   ? UpdaterScope::kUser
                   : UpdaterScope::kSystem;
      case tagging::NeedsAdmin::kYes:
        return UpdaterScope::kSystem;
      case tagging::NeedsAdmin::kNo:
        return UpdaterScope::kUser;
    }
  }
  if (legacy_updater_exe.empty() || running_program.empty())
    return UpdaterScope::kUser;
  // With the legacy exe in folder F, a program in F\1.0 gives system, while one in F's parent
  // folder gives user.
  return legacy_updater_exe.DirName().IsParentOf(running_program)
             ? UpdaterScope::kSystem
             : UpdaterScope::kUser;
}

UpdaterScope DecideUpdaterScope(const base::CommandLine& command_line) {
  const std::optional<base::FilePath> legacy =
      GetLegacyUpdaterExePath(UpdaterScope::kSystem);
  base::FilePath program;
  // The result of Get is not checked; if it fails, `program` stays empty and the choice falls to
  // user.
  base::PathService::Get(base::PathKey::ExecutableFile, &program);
  return DecideUpdaterScopeForPaths(command_line,
                                    legacy.value_or(base::FilePath()), program);
}

UpdaterScope GetUpdaterScopeForCurrentProcess() {
  const base::CommandLine* command_line =
      base::CommandLine::ForCurrentProcess();
  // Without a process command line an empty one is used, so only the paths decide.
  return DecideUpdaterScope(command_line ? *command_line
                                         : base::CommandLine::WithoutProgram());
}

bool IsSystemScope() {
  return GetUpdaterScopeForCurrentProcess() == UpdaterScope::kSystem;
}

bool ShouldUninstall(const std::vector<std::string>& app_ids, int server_starts,
                     bool had_apps) {
  for (const std::string& id : app_ids) {
    if (!IsUpdaterFamilyAppId(id)) return false;
  }
  return server_starts >= 25 || had_apps;
}

}  // namespace updater
