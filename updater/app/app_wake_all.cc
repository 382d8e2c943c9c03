/*
 * Runs the wake-all mode. FirstTaskRun moves the blocking work to a thread-pool task, which finds
 * the scope's install directory and calls WakeAllVersions with a launcher that starts real
 * processes. The reply passes the task's result to Shutdown. WakeAllVersions visits the immediate
 * subfolders of the directory and skips any whose name is not a valid version. For each remaining
 * folder it builds, logs, launches and then waits for an updater command line before going on to
 * the next.
 */
#include "updater/app/app_wake_all.h"

#include <windows.h>

#include <optional>
#include <utility>

#include "base/command_line.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_path.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/process/launch.h"
#include "base/task/thread_pool.h"
#include "base/utf_string_conversions.h"
#include "base/version.h"
#include "updater/app/app.h"
#include "updater/app/mode_factories.h"
#include "updater/constants.h"
#include "updater/util/updater_paths.h"

namespace updater {
namespace {

// A "wake" child that runs longer than this is left running.
constexpr base::TimeDelta kWakeWait = base::TimeDelta::FromSeconds(600);

class AppWakeAll : public App {
 private:
  ~AppWakeAll() override = default;

  void FirstTaskRun() override {
    // The traits allow blocking, because the enumeration and the waits for the children block.
    base::PostPoolTaskAndReplyWithResult(
        FROM_HERE, base::TaskTraits().WithMayBlock().WithBaseSyncPrimitives(),
        base::BindOnce(
            [](UpdaterScope scope) -> int32_t {
              const std::optional<base::FilePath> install_directory =
                  GetInstallDirectory(scope);
              // A missing install directory ends the mode with kErrorNoInstallDirectory instead of
              // 0.
              if (!install_directory) return kErrorNoInstallDirectory;
              return WakeAllVersions(
                  *install_directory, scope,
                  base::BindRepeating([](const std::wstring& command_line) {
                    return base::LaunchProcess(command_line,
                                               base::ProcessLaunchOptions());
                  }),
                  kWakeWait);
            },
            GetScope()),
        base::BindOnce(&AppWakeAll::Shutdown, base::RefPtr<AppWakeAll>(this)));
  }
};

}  // namespace

int32_t WakeAllVersions(const base::FilePath& install_directory,
                        UpdaterScope scope, const WakeLauncher& launch,
                        base::TimeDelta wait) {
  // The enumeration is not recursive and lists directories only, so a file named like a version is
  // never woken.
  base::FileEnumerator folders(install_directory, false,
                               base::FileEnumerator::TYPE_DIRECTORIES);
  for (base::FilePath folder = folders.Next(); !folder.empty();
       folder = folders.Next()) {
    const base::Version version = base::Version::ConstructFromString(
        base::WideToUtf8(folder.BaseName().value()));
    // For example, "1.2.3" is used, while "foo" and "1.2.x" are skipped.
    if (!version.IsValid()) continue;

    base::CommandLine command_line = base::CommandLine::FromProgram(
        folder.Append(GetUpdaterExecutableName()));
    command_line.AppendSwitch(kWakeSwitch);
    if (scope == UpdaterScope::kSystem)
      command_line.AppendSwitch(kSystemSwitch);
    const std::wstring text = base::CommandLineTextForLaunch(command_line);
    // Built piece by piece: GCC 12 warns falsely (-Wrestrict) on
    // "`" + std::string&&.
    std::string quoted = "`";
    quoted += base::WideToUtf8(text);
    quoted += "`";
    VLOG(1) << "Launching " << quoted;

    const base::Process process = launch.Run(text);
    // A launch that fails is only logged with the last error, and the next folder is still tried.
    if (!process.HasValidHandle()) {
      VLOG(1) << quoted << " process invalid: " << ::GetLastError();
      continue;
    }
    uint32_t exit_code = 0;
    // Whether the child exits in time or not, the loop moves on, so the function returns kErrorOk
    // in every case.
    if (process.WaitForExitWithTimeout(wait, &exit_code)) {
      VLOG(1) << quoted << " exited " << exit_code;
    } else {
      VLOG(1) << quoted << " timed out.: " << ::GetLastError();
    }
  }
  return kErrorOk;
}

base::RefPtr<App> MakeAppWakeAll() {
  return base::MakeRefCounted<AppWakeAll>();
}

}  // namespace updater
