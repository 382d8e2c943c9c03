// The "uninstall", "uninstall-if-unused" and "uninstall-self" modes.

#include "updater/app/app_uninstall.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/process/launch.h"
#include "base/task/thread_pool.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"
#include "base/utf_string_conversions.h"
#include "base/version.h"
#include "components/named_system_lock/lock.h"
#include "components/update_client/protocol_definition.h"
#include "components/update_client/update_client.h"
#include "enterprise_companion/installer_paths/installer_paths.h"
#include "updater/app/app.h"
#include "updater/app/app_server.h"
#include "updater/app/mode_factories.h"
#include "updater/app/scope.h"
#include "updater/configurator.h"
#include "updater/constants.h"
#include "updater/event_history.h"
#include "updater/external_constants.h"
#include "updater/persisted_data.h"
#include "updater/prefs.h"
#include "updater/updater_version.h"
#include "updater/util/named_lock.h"
#include "updater/util/registry_util.h"
#include "updater/util/updater_paths.h"
#include "updater/util/win_util.h"
#include "updater/win/setup/setup.h"

namespace updater {
namespace {

// Together these give up to 20 s of polls 100 ms apart, about 200 checks.
constexpr base::TimeDelta kVanishWait = base::TimeDelta::FromSeconds(20);
constexpr base::TimeDelta kVanishPoll = base::TimeDelta::FromMilliseconds(100);

// Polls `gone` until it answers true or the wait has passed; its last
// answer.
template <typename Predicate>
bool WaitUntil(Predicate gone) {
  // If `gone` is true at the first check, WaitUntil returns true without sleeping. Otherwise the
  // deadline is checked after each false answer.
  const base::TimeTicks deadline = base::TimeTicksNow() + kVanishWait;
  while (!gone()) {
    if (base::TimeTicksNow() >= deadline) return false;
    base::SleepForDuration(kVanishPoll);
  }
  return true;
}

// Returns 0 when no companion install is found, and kErrorUninstallCompanion when it cannot be run
// or exits non-zero. In between it waits up to 20 s for the install to disappear and logs whether
// it did.
int32_t UninstallEnterpriseCompanionApp() {
  const std::optional<base::FilePath> companion =
      enterprise_companion::FindExistingInstall();
  if (!companion) {
    VLOG(1) << "UninstallEnterpriseCompanionApp: Could not locate an "
               "enterprise companion app installation.";
    return 0;
  }
  base::CommandLine command = base::CommandLine::FromProgram(*companion);
  command.AppendSwitch("uninstall");
  std::string output;
  uint32_t exit_code = 0;
  if (!base::GetProcessOutputAndExitCode(command, &output, &exit_code))
    return kErrorUninstallCompanion;
  VLOG(1) << "UninstallEnterpriseCompanionApp: Ran: "
          << base::WideToUtf8(command.ToCommandLineText()) << ": " << output
          << ": " << exit_code;
  const bool gone =
      WaitUntil([] { return !enterprise_companion::FindExistingInstall(); });
  VLOG(1) << "UninstallEnterpriseCompanionApp: "
             "!enterprise_companion::FindExistingInstall(): "
          << gone;
  // The result comes from the exit code alone.
  return exit_code != 0 ? kErrorUninstallCompanion : 0;
}

// Every other version gets a try even after one fails, and any failure makes the result
// kErrorUninstallOtherVersions.
int32_t UninstallOtherVersions(UpdaterScope scope) {
  bool failed = false;
  for (const base::FilePath& path : GetVersionExecutablePaths(scope)) {
    if (!base::PathExists(path)) {
      VLOG(1) << "UninstallOtherVersions: Other version updater missing main "
                 "binary. Deleting orphaned directory: "
              << path.DirName();
      // The executable's parent is the version folder listed by GetVersionExecutablePaths, so the
      // whole folder goes.
      base::DeletePathRecursively(path.DirName());
      continue;
    }
    const base::CommandLine command = GetUninstallSelfCommandLine(scope, path);
    std::string output;
    uint32_t exit_code = 0;
    if (!base::GetProcessOutputAndExitCode(command, &output, &exit_code)) {
      LOG(ERROR) << "Failed to run the command to uninstall other versions.";
      failed = true;
      continue;
    }
    VLOG(1) << "UninstallOtherVersions: Ran: "
            << base::WideToUtf8(command.ToCommandLineText()) << ": " << output
            << ": " << exit_code;
    if (exit_code != 0) {
      failed = true;
      continue;
    }
    // Waits up to 20 s for the executable to go before moving to the next version.
    WaitUntil([&path] { return !base::PathExists(path); });
  }
  return failed ? kErrorUninstallOtherVersions : 0;
}

// Order: the companion (system scope only), then the other versions, then this scope's own
// Uninstall. For the result, setup's code wins, then the other versions', then the companion's;
// for example companion 1, others 0, setup 0 gives 1.
int32_t UninstallInThreadPool(UpdaterScope scope) {
  const int32_t companion =
      scope == UpdaterScope::kSystem ? UninstallEnterpriseCompanionApp() : 0;
  const int32_t others = UninstallOtherVersions(scope);
  const int32_t setup = Uninstall(scope);
  return setup != 0 ? setup : others != 0 ? others : companion;
}

class AppUninstall : public App {
 private:
  ~AppUninstall() override = default;

  // Always reports success. Lock and prefs failures are checked in FirstTaskRun, so the run ends
  // through Shutdown with their codes.
  int32_t Initialize() override {
    setup_lock_ =
        AcquireNamedLock(GetSetupMutexName(), GetScope(), kSetupLockWait);
    global_prefs_ = CreateGlobalPrefs(GetScope());
    if (global_prefs_) {
      config_ = base::MakeRefCounted<Configurator>(
          global_prefs_, CreateExternalConstants(), GetScope());
    }
    return kErrorOk;
  }

  void FirstTaskRun() override {
    // A non-zero answer, for the running user or for a lock that was not obtained, ends the run
    // with that code.
    if (const int32_t error = CheckUserAndSetupLock(setup_lock_ != nullptr)) {
      Shutdown(error);
      return;
    }
    if (!global_prefs_) {
      LOG(INFO) << "Failed to acquire global prefs; shutting down.";
      Shutdown(kErrorFailedToLockPrefsMutex);
      return;
    }
    const base::CommandLine& command_line =
        *base::CommandLine::ForCurrentProcess();
    if (command_line.HasSwitch(kUninstallSwitch)) {
      UninstallAll(UninstallReason::kUninstalled);
      return;
    }
    // This app serves only these two switches, so any other command line stops the process here.
    CHECK(command_line.HasSwitch(kUninstallIfUnusedSwitch));
    base::RefPtr<PersistedData> data = config_->GetPersistedData();
    const bool had_apps = data->GetHadApps();
    const int server_starts = global_prefs_->CountServerStarts();
    const bool should =
        ShouldUninstall(data->GetAppIds(), server_starts, had_apps);
    VLOG(1) << "ShouldUninstall returned: " << should;
    if (!should) {
      // Nothing is uninstalled, and the run ends with 0 through a posted task.
      base::GetCurrentSequencedTaskRunner()->PostTask(
          FROM_HERE, base::BindOnce(&AppUninstall::Shutdown,
                                    base::RefPtr<AppUninstall>(this), 0));
      return;
    }
    // The reason tells apart an updater whose apps are all gone from one that never had any.
    UninstallAll(had_apps ? UninstallReason::kNoAppsRemain
                          : UninstallReason::kNeverHadApps);
  }

  void UninstallAll(UninstallReason reason) {
    base::RefPtr<PersistedData> data = config_->GetPersistedData();
    update_client::CrxComponent component;
    component.app_id = kUpdaterAppId;
    component.ap = data->GetAP(kUpdaterAppId);
    component.brand = data->GetBrandCode(kUpdaterAppId);
    const base::Version stored = data->GetProductVersion(kUpdaterAppId);
    // Falls back to this program's version when no valid version is stored for the updater.
    component.version = stored.IsValid() ? stored : GetUpdaterVersion();

    // The finishing callback shares ownership of the end event. It adds any non-zero result as an
    // error, writes the event, and shuts down with that result.
    auto end = std::make_shared<UninstallEndEvent>(
        UninstallStartEvent()
            .SetAppId(kUpdaterAppId)
            .SetVersion(component.version.GetString())
            .SetReason(reason)
            .WriteAsyncAndReturnEnd());
    auto finish = base::BindOnce(
        [](base::RefPtr<AppUninstall> self,
           std::shared_ptr<UninstallEndEvent> end, int32_t result) {
          if (result != 0) end->AddError({0, result, 0});
          end->WriteAsync();
          self->Shutdown(result);
        },
        base::RefPtr<AppUninstall>(this), end);
    // When the EULA is required, no ping is sent and the uninstall runs straight away.
    if (data->GetEulaRequired()) {
      base::PostPoolTaskAndReplyWithResult(
          FROM_HERE, base::TaskTraits().WithMayBlock(),
          base::BindOnce(&UninstallInThreadPool, GetScope()),
          std::move(finish));
      return;
    }
    update_client::PingEventParams ping;
    ping.event_type = update_client::kEventUninstall;
    ping.result = update_client::kEventResultSuccess;
    ping.extra_code1 = static_cast<int32_t>(reason);
    // Kept as a member so the client lives until the ping answers.
    update_client_ = update_client::CreateUpdateClient(config_);
    update_client_->SendPing(
        component, ping,
        base::BindOnce(
            [](UpdaterScope scope, base::OnceCallback<void(int32_t)> finish,
               update_client::Error error) {
              // A failed ping is only logged; the uninstall runs either way.
              if (error != update_client::Error::NONE) {
                VLOG(1) << "Uninstall ping failed: "
                        << static_cast<int32_t>(error);
              }
              base::PostPoolTaskAndReplyWithResult(
                  FROM_HERE, base::TaskTraits().WithMayBlock(),
                  base::BindOnce(&UninstallInThreadPool, scope),
                  std::move(finish));
            },
            GetScope(), std::move(finish)));
  }

  std::unique_ptr<named_system_lock::NamedSystemLock> setup_lock_;
  base::RefPtr<GlobalPrefs> global_prefs_;
  base::RefPtr<Configurator> config_;
  base::RefPtr<update_client::UpdateClient> update_client_;
};

class AppUninstallSelf : public App {
 private:
  ~AppUninstallSelf() override = default;

  int32_t Initialize() override {
    setup_lock_ =
        AcquireNamedLock(GetSetupMutexName(), GetScope(), kSetupLockWait);
    return kErrorOk;
  }

  void FirstTaskRun() override {
    if (const int32_t error = CheckUserAndSetupLock(setup_lock_ != nullptr)) {
      Shutdown(error);
      return;
    }
    // UninstallCandidate runs on a blocking pool thread, and its result becomes the exit code.
    base::PostPoolTaskAndReplyWithResult(
        FROM_HERE, base::TaskTraits().WithMayBlock(),
        base::BindOnce(&UninstallCandidate, GetScope()),
        base::BindOnce(&AppUninstallSelf::Shutdown,
                       base::RefPtr<AppUninstallSelf>(this)));
  }

  std::unique_ptr<named_system_lock::NamedSystemLock> setup_lock_;
};

}  // namespace

std::vector<base::FilePath> GetVersionExecutablePaths(UpdaterScope scope) {
  const std::optional<base::FilePath> install_dir = GetInstallDirectory(scope);
  if (!install_dir) {
    LOG(ERROR) << "GetVersionExecutablePaths: failed to get the updater "
                  "install directory.";
    return {};
  }
  const std::optional<base::FilePath> own = GetVersionedInstallDirectory(scope);
  std::vector<base::FilePath> paths;
  // Lists only the direct subfolders of the install folder (non-recursive).
  base::FileEnumerator folders(*install_dir, false,
                               base::FileEnumerator::TYPE_DIRECTORIES);
  for (base::FilePath folder = folders.Next(); !folder.empty();
       folder = folders.Next()) {
    // Skips this version's own folder, so it never uninstalls itself here.
    if (own && folder == *own) continue;
    // A folder named like 1.2.3 is kept, and one whose name does not parse as a version is
    // skipped.
    if (!base::Version::ConstructFromString(
             base::WideToUtf8(folder.BaseName().value()))
             .IsValid())
      continue;
    // The path is listed even when no executable is present. UninstallOtherVersions deletes such
    // folders.
    paths.push_back(folder.Append(GetUpdaterExecutableName()));
    VLOG(1) << "operator() : added to version_executable_paths: "
            << paths.back();
  }
  return paths;
}

base::CommandLine GetUninstallSelfCommandLine(
    UpdaterScope scope, const base::FilePath& executable) {
  base::CommandLine command = base::CommandLine::FromProgram(executable);
  command.AppendSwitch(kUninstallSelfSwitch);
  if (scope == UpdaterScope::kSystem) command.AppendSwitch(kSystemSwitch);
  return command;
}

base::RefPtr<App> MakeAppUninstall() {
  return base::MakeRefCounted<AppUninstall>();
}

base::RefPtr<App> MakeAppUninstallSelf() {
  return base::MakeRefCounted<AppUninstallSelf>();
}

}  // namespace updater
