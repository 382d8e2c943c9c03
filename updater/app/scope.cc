#include "updater/app/scope.h"

#include <optional>

#include "base/path_service.h"
#include "base/string_util.h"
#include "updater/constants.h"
#include "updater/tag.h"
#include "updater/util/updater_paths.h"

namespace updater {
namespace {

constexpr std::string_view kUpdaterFamilyAppIds[] = {
    "{6e8ffa8f-e7e2-4000-9884-589283c27015}",
    "{d6acc642-8982-441d-949b-312d5ccb559f}",
    "{8B2B92A3-1BA2-4154-A89C-DA74C9C505E4}",
};

// The helper app's id is not filled in for this build; braces and spaces
// keep every real app id from matching it.
constexpr std::string_view kHelperAppId = "{ helper app id not set in build }";

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::ToLowerAscii(a) == base::ToLowerAscii(b);
}

std::optional<tagging::NeedsAdmin> TagNeedsAdmin(
    const base::CommandLine& command_line) {
  const TagParsingResult result = GetTagArgsForCommandLine(command_line);
  if (!result.tag_args || result.error != tagging::ErrorCode::kSuccess)
    return std::nullopt;
  const tagging::TagArgs& args = *result.tag_args;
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
  return legacy_updater_exe.DirName().IsParentOf(running_program)
             ? UpdaterScope::kSystem
             : UpdaterScope::kUser;
}

UpdaterScope DecideUpdaterScope(const base::CommandLine& command_line) {
  const std::optional<base::FilePath> legacy =
      GetLegacyUpdaterExePath(UpdaterScope::kSystem);
  base::FilePath program;
  base::PathService::Get(base::PathKey::ExecutableFile, &program);
  return DecideUpdaterScopeForPaths(command_line,
                                    legacy.value_or(base::FilePath()), program);
}

UpdaterScope GetUpdaterScopeForCurrentProcess() {
  const base::CommandLine* command_line =
      base::CommandLine::ForCurrentProcess();
  return DecideUpdaterScope(command_line
                                ? *command_line
                                : base::CommandLine::WithoutProgram());
}

bool IsSystemScope() {
  return GetUpdaterScopeForCurrentProcess() == UpdaterScope::kSystem;
}

bool IsUpdaterFamilyAppId(std::string_view app_id) {
  for (std::string_view id : kUpdaterFamilyAppIds) {
    if (EqualsIgnoringAsciiCase(app_id, id)) return true;
  }
  return false;
}

bool IsUpdaterFamilyOrHelperAppId(std::string_view app_id) {
  return IsUpdaterFamilyAppId(app_id) ||
         EqualsIgnoringAsciiCase(app_id, kHelperAppId);
}

bool ShouldUninstall(const std::vector<std::string>& app_ids,
                     int server_starts, bool had_apps) {
  for (const std::string& id : app_ids) {
    if (!IsUpdaterFamilyAppId(id)) return false;
  }
  return server_starts >= 25 || had_apps;
}

}  // namespace updater
