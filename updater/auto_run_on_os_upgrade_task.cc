/*
 * Detects that Windows has been upgraded since the last stored version and, if so, launches each
 * registered app's auto-run-on-OS-upgrade commands with a text naming the old and new versions.
 * Run compares the stored and running versions on the calling sequence and does the launches on a
 * blocking pool thread. The reply then stores the new version and only after that calls done. The
 * RefPtr bound into the pool task keeps the object alive across the hop, and os_upgrade_string_ is
 * written before the post and only read after it.
 */
#include "updater/auto_run_on_os_upgrade_task.h"

#include <cstdio>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/process/process.h"
#include "base/task/thread_pool.h"
#include "base/utf_string_conversions.h"
#include "updater/persisted_data.h"
#include "updater/util/system_util.h"
#include "updater/win/app_command.h"

namespace updater {
namespace {

// Dotted major.minor.build.spmajor.spminor followed by suffix: 10.0 build 19045 with no service
// pack and suffix "-" gives "10.0.19045.0.0-". snprintf truncates to fit the 128-byte buffer.
std::string FormatOsVersion(const OSVERSIONINFOEXW& version,
                            const char* suffix) {
  char text[128];
  std::snprintf(text, sizeof(text), "%lu.%lu.%lu.%u.%u%s",
                version.dwMajorVersion, version.dwMinorVersion,
                version.dwBuildNumber, version.wServicePackMajor,
                version.wServicePackMinor, suffix);
  return text;
}

}  // namespace

bool IsOSVersionGreater(const OSVERSIONINFOEXW& current,
                        const OSVERSIONINFOEXW& previous) {
  // Tuples compare field by field, so the build number decides only when major, minor and both
  // service pack numbers tie. 10.0 build 22631 beats 10.0 build 19045, while any 6.3 build is
  // behind 10.0.
  const auto fields = [](const OSVERSIONINFOEXW& v) {
    return std::make_tuple(v.dwMajorVersion, v.dwMinorVersion,
                           v.wServicePackMajor, v.wServicePackMinor,
                           v.dwBuildNumber);
  };
  return fields(current) > fields(previous);
}

// Previous 10.0.19045 and current 10.0.22631, both with service pack 0.0, give
// "10.0.19045.0.0-10.0.22631.0.0".
std::string MakeOsUpgradeString(const OSVERSIONINFOEXW& previous,
                                const OSVERSIONINFOEXW& current) {
  return FormatOsVersion(previous, "-") + FormatOsVersion(current, "");
}

AutoRunOnOsUpgradeTask::AutoRunOnOsUpgradeTask(
    UpdaterScope scope, base::RefPtr<PersistedData> persisted_data)
    : scope_(scope), persisted_data_(std::move(persisted_data)) {}

AutoRunOnOsUpgradeTask::~AutoRunOnOsUpgradeTask() = default;

bool AutoRunOnOsUpgradeTask::HasOSUpgraded() {
  const std::optional<OSVERSIONINFOEXW> previous =
      persisted_data_->GetLastOSVersion();
  // With no stored version yet, the current one is recorded as the baseline and no upgrade is
  // reported.
  if (!previous) {
    persisted_data_->SetLastOSVersion();
    return false;
  }
  // Not VerifyVersionInfoW: without a compatibility manifest it compares
  // against a version capped at Windows 8, so no later upgrade would ever
  // be seen. The running version comes from the same source as the stored.
  const std::optional<OSVERSIONINFOEXW> current = GetOSVersion();
  // An unknown, equal or lower running version counts as no upgrade, and the stored version is
  // left as it is.
  if (!current || !IsOSVersionGreater(*current, *previous)) return false;
  os_upgrade_string_ = MakeOsUpgradeString(*previous, *current);
  return true;
}

void AutoRunOnOsUpgradeTask::Run(base::OnceClosure done) {
  if (!HasOSUpgraded()) {
    std::move(done).Run();
    return;
  }
  // The stored version is updated only in the reply, after every app's commands were tried. A
  // process that ends before the reply therefore sees the same upgrade again on its next run.
  base::PostPoolTaskAndReply(
      FROM_HERE, base::TaskTraits().WithMayBlock(),
      base::BindOnce(&AutoRunOnOsUpgradeTask::RunOnOsUpgradeForApps,
                     base::RefPtr<AutoRunOnOsUpgradeTask>(this),
                     persisted_data_->GetAppIds()),
      base::BindOnce(
          [](base::RefPtr<PersistedData> persisted_data,
             base::OnceClosure done) {
            persisted_data->SetLastOSVersion();
            std::move(done).Run();
          },
          persisted_data_, std::move(done)));
}

void AutoRunOnOsUpgradeTask::RunOnOsUpgradeForApps(
    const std::vector<std::string>& app_ids) {
  for (const std::string& app_id : app_ids) RunOnOsUpgradeForApp(app_id);
}

size_t AutoRunOnOsUpgradeTask::RunOnOsUpgradeForApp(const std::string& app_id) {
  size_t launched = 0;
  const std::wstring upgrade_text = base::Utf8ToWide(os_upgrade_string_);
  for (const base::RefPtr<AppCommandRunner>& command :
       LoadAutoRunOnOsUpgradeAppCommands(scope_, base::Utf8ToWide(app_id))) {
    base::Process process;
    // The upgrade string is the command's single argument; a command that fails to launch is
    // skipped and not counted.
    if (FAILED(command->Run({upgrade_text}, process))) continue;
    VLOG(1) << "Successfully launched OS upgrade task with PID: "
            << process.GetPid() << ": " << os_upgrade_string_;
    ++launched;
  }
  return launched;
}

}  // namespace updater
