/*
 * Decides at start which duty this server takes, from the scope's global and local preferences,
 * and hands the chosen service to the platform half through StartActiveDuty or StartInternalDuty.
 * Initialize only builds the first task through ModeCheck, and FirstTaskRun runs it and then arms
 * the idle timer, so the timer is armed even when that task is a shutdown. Tasks are counted
 * through TaskStarted and TaskCompleted, and each completion is acknowledged only after the
 * keep-alive delay. At stop, Uninitialize flushes events, commits the preferences, and then either
 * removes this version or launches the scope's updater to uninstall it when unused.
 */
#include "updater/app/app_server.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/command_line.h"
#include "base/functional/bind.h"
#include "base/functional/callback_helpers.h"
#include "base/logging.h"
#include "base/process/launch.h"
#include "base/task/run_loop.h"
#include "base/task/sequenced_task_runner.h"
#include "base/threading/thread_restrictions.h"
#include "base/utf_string_conversions.h"
#include "base/version.h"
#include "updater/activity.h"
#include "updater/app/scope.h"
#include "updater/constants.h"
#include "updater/event_history.h"
#include "updater/persisted_data.h"
#include "updater/update_service_impl.h"
#include "updater/update_service_internal_impl.h"
#include "updater/update_service_internal_impl_qualifying.h"
#include "updater/updater_version.h"
#include "updater/util/registry_util.h"
#include "updater/util/updater_paths.h"

namespace updater {
namespace {

constexpr char kServiceSwitch[] = "service";
constexpr char kServiceUpdateInternal[] = "update-internal";

// An active version text that does not parse counts as "0".
base::Version ParseActiveVersion(const std::string& text) {
  // An empty or malformed text gives an invalid version, so a scope where no version was ever made
  // active reads as 0, and ModeCheck then skips the qualification step and takes over because this
  // version is greater.
  base::Version version = base::Version::ConstructFromString(text);
  return version.IsValid() ? version : base::Version::ConstructFromString("0");
}

}  // namespace

bool IsInternalServer() {
  const base::CommandLine* command_line =
      base::CommandLine::ForCurrentProcess();
  // A missing process command line counts as a public server.
  return command_line && command_line->GetSwitchValueAscii(kServiceSwitch) ==
                             kServiceUpdateInternal;
}

AppServer::AppServer() : external_constants_(CreateExternalConstants()) {}

AppServer::AppServer(UpdaterScope scope)
    : App(scope), external_constants_(CreateExternalConstants()) {}

AppServer::~AppServer() = default;

int32_t AppServer::Initialize() {
  // Always returns 0, so failures found here surface later as a shutdown closure run by
  // FirstTaskRun.
  first_task_ = ModeCheck();
  return 0;
}

void AppServer::FirstTaskRun() {
  CHECK(!first_task_.is_null());
  // The move leaves first_task_ null, so the CHECK above also catches a second call.
  std::move(first_task_).Run();
  // The bound RefPtr keeps the server alive until the timer fires or is stopped.
  idle_timer_.Start(
      FROM_HERE, external_constants_->ServerIdleTime(),
      base::BindOnce(&AppServer::OnIdleTimer, base::RefPtr<AppServer>(this)));
}

base::OnceClosure AppServer::ShutdownWith(int32_t exit_code) {
  return base::BindOnce(&AppServer::Shutdown, base::RefPtr<AppServer>(this),
                        exit_code);
}

base::OnceClosure AppServer::ModeCheck() {
  VLOG(2) << "ModeCheck";
  const UpdaterScope scope = GetScope();
  base::RefPtr<GlobalPrefs> global_prefs = CreateGlobalPrefs(scope);
  if (!global_prefs) return ShutdownWith(kErrorFailedToLockPrefsMutex);

  const base::Version this_version = GetUpdaterVersion();
  const base::Version active_version =
      ParseActiveVersion(global_prefs->GetActiveVersion());
  VLOG(2) << "This version: " << this_version.GetString()
          << ", active version: " << active_version.GetString();

  // For example, this 1.0 against active 2.0: the global prefs are released at once, a public
  // server exits with kInactive (8), and an internal server serves the inactive service and marks
  // itself for removal in Uninitialize.
  if (this_version.IsLessThan(active_version)) {
    global_prefs = nullptr;
    if (!IsInternalServer()) {
      return ShutdownWith(
          static_cast<int32_t>(UpdateService::Result::kInactive));
    }
    uninstall_self_ = true;
    return base::BindOnce(
        &AppServer::StartInternalDuty, base::RefPtr<AppServer>(this),
        base::RefPtr<UpdateServiceInternal>(
            base::MakeRefCounted<UpdateServiceInternalImplInactive>()));
  }

  // Active 0 (never set) and a version equal to this one both skip qualification. An older version
  // has already returned, so only a newer version reaches the check.
  if (active_version.CompareTo(base::Version::ConstructFromString("0")) != 0 &&
      !this_version.Equals(active_version)) {
    base::RefPtr<LocalPrefs> local_prefs = CreateLocalPrefs(scope);
    // Without local prefs the version cannot be qualified: it waits, as an
    // unqualified one does, rather than take over unchecked.
    if (!local_prefs || !local_prefs->GetQualified()) {
      global_prefs = nullptr;
      // Only an internal server with local prefs goes on, and it serves the qualifying service
      // over a configurator built on those local prefs.
      if (!IsInternalServer() || !local_prefs) {
        return ShutdownWith(
            static_cast<int32_t>(UpdateService::Result::kInactive));
      }
      prefs_ = local_prefs;
      config_ = base::MakeRefCounted<Configurator>(prefs_, external_constants_,
                                                   scope);
      return base::BindOnce(
          &AppServer::StartInternalDuty, base::RefPtr<AppServer>(this),
          base::RefPtr<UpdateServiceInternal>(
              base::MakeRefCounted<UpdateServiceInternalImplQualifying>(
                  config_, local_prefs)));
    }
  }

  // A swapping flag left set means an earlier take-over was interrupted before it completed, so a
  // same-version server completes it.
  if (this_version.IsGreaterThan(active_version) ||
      global_prefs->GetSwapping()) {
    // The start event is written before the attempt, and the end event records whether it
    // activated.
    ActivateEndEvent end = ActivateStartEvent().WriteAsyncAndReturnEnd();
    base::RefPtr<LocalPrefs> local_prefs = CreateLocalPrefs(scope);
    const bool activated =
        local_prefs && TakeOverActiveVersion(global_prefs, local_prefs);
    end.SetActivated(activated);
    end.WriteAsync();
    if (!activated) return ShutdownWith(kErrorFailedToSwap);
  }

  // Holds on every path that reaches here: either the versions were already equal, or
  // TakeOverActiveVersion wrote this version.
  CHECK(ParseActiveVersion(global_prefs->GetActiveVersion())
            .Equals(this_version));
  RepairRegistration(scope, IsInternalServer());

  if (IsInternalServer()) {
    // The internal duty works on local prefs and releases the global ones.
    prefs_ = CreateLocalPrefs(scope);
    global_prefs = nullptr;
    return base::BindOnce(
        &AppServer::StartInternalDuty, base::RefPtr<AppServer>(this),
        base::RefPtr<UpdateServiceInternal>(
            base::MakeRefCounted<UpdateServiceInternalImpl>(scope)));
  }

  // This count is what MaybeUninstallIfUnused passes to ShouldUninstall at stop.
  server_starts_ = global_prefs->CountServerStarts();
  prefs_ = global_prefs;
  config_ =
      base::MakeRefCounted<Configurator>(prefs_, external_constants_, scope);
  return base::BindOnce(
      &AppServer::StartActiveDuty, base::RefPtr<AppServer>(this),
      base::RefPtr<UpdateService>(
          base::MakeRefCounted<UpdateServiceImpl>(scope, config_)));
}

bool AppServer::TakeOverActiveVersion(
    const base::RefPtr<GlobalPrefs>& global_prefs,
    const base::RefPtr<LocalPrefs>& local_prefs) {
  // The flag is committed before any other step, so a stop anywhere before it is cleared leaves it
  // set, and the next server start retries the take-over.
  global_prefs->SetSwapping(true);
  PrefsCommitPendingWrites(global_prefs->GetPrefService());

  // Runs once per scope. Each imported registration goes through a PersistedData over the global
  // prefs.
  if (!global_prefs->GetMigratedLegacyUpdaters()) {
    base::RefPtr<PersistedData> persisted_data =
        base::MakeRefCounted<PersistedData>(
            GetScope(), global_prefs->GetPrefService(),
            std::make_unique<ActivityStore>(GetScope()));
    ImportLegacyAppRegistrations(GetScope(),
                                 base::BindRepeating(
                                     [](base::RefPtr<PersistedData> data,
                                        const RegistrationRequest& request) {
                                       data->RegisterApp(request);
                                     },
                                     persisted_data));
    global_prefs->SetMigratedLegacyUpdaters();
  }

  // On failure the swapping flag stays set and ModeCheck exits with 75002.
  if (!PromoteToActive()) return false;

  global_prefs->SetActiveVersion(GetUpdaterVersion().GetString());
  global_prefs->SetSwapping(false);
  PrefsCommitPendingWrites(global_prefs->GetPrefService());

  // Clears this version's local qualified mark now that it is active.
  local_prefs->SetQualified(false);
  PrefsCommitPendingWrites(local_prefs->GetPrefService());
  return true;
}

void AppServer::TaskStarted() {
  ++tasks_running_;
  VLOG(2) << "TaskStarted. Count: " << tasks_running_;
}

void AppServer::TaskCompleted() {
  // The count stays raised for the keep-alive time, so the idle timer cannot end the server right
  // after a task.
  base::GetCurrentSequencedTaskRunner()->PostDelayedTask(
      FROM_HERE,
      base::BindOnce(&AppServer::AcknowledgeTaskCompletion,
                     base::RefPtr<AppServer>(this)),
      external_constants_->ServerKeepAliveTime());
}

void AppServer::AcknowledgeTaskCompletion() {
  --tasks_running_;
  VLOG(2) << "TaskCompleted. Count: " << tasks_running_;
  OnTaskCompletionAcknowledged();
  // Ends with 0 only when the platform half asks for it.
  if (tasks_running_ == 0 && ShutdownWhenIdleAfterTask()) Shutdown(kErrorOk);
}

void AppServer::OnIdleTimer() {
  if (tasks_running_ != 0) return;
  VLOG(2) << "Server is idle.";
  // Exit code 75045.
  Shutdown(kErrorIdle);
}

void AppServer::Uninitialize() {
  // Flushes events before config_ is dropped, by running a nested loop until the flush callback
  // quits it.
  if (config_) {
    if (base::RefPtr<EventLogger> logger = config_->GetEventLogger()) {
      base::RunLoop run_loop;
      logger->Flush(run_loop.MakeQuitClosure());
      run_loop.Run(FROM_HERE);
    }
  }
  // Drops the pending idle check and the reference it holds.
  idle_timer_.Start(FROM_HERE, base::TimeDelta::FromSeconds(60),
                    base::DoNothing());
  idle_timer_.Stop();

  if (prefs_) PrefsCommitPendingWrites(prefs_->GetPrefService());

  // Set only by ModeCheck, for an internal server older than the active version.
  if (uninstall_self_) {
    VLOG(1) << "Uninstalling version " << GetUpdaterVersion().GetString();
    UninstallThisVersion();
  } else {
    MaybeUninstallIfUnused();
  }
  prefs_ = nullptr;
  config_ = nullptr;
}

void AppServer::MaybeUninstallIfUnused() {
  // An internal server, or a server that never took a duty (config_ null), never asks for
  // uninstallation.
  if (!config_ || IsInternalServer()) return;
  base::RefPtr<PersistedData> persisted_data = config_->GetPersistedData();
  if (!persisted_data) return;
  if (!ShouldUninstall(persisted_data->GetAppIds(), server_starts_,
                       persisted_data->GetHadApps())) {
    return;
  }
  // Launches the scope's installed updater rather than this process and does not wait for it.
  const std::optional<base::FilePath> program =
      GetUpdaterExecutablePath(GetScope());
  if (!program) return;
  base::CommandLine command_line = base::CommandLine::FromProgram(*program);
  command_line.AppendSwitch(kUninstallIfUnusedSwitch);
  if (GetScope() == UpdaterScope::kSystem) {
    command_line.AppendSwitch(kSystemSwitch);
  }
  const std::wstring text = command_line.ToCommandLineText();
  VLOG(2) << "Launching uninstall command: " << base::WideToUtf8(text);
  // A launch failure is only logged.
  if (!base::LaunchProcessFromCommandLine(command_line, {}).HasValidHandle()) {
    VLOG(2) << "Invalid process launching command: " << base::WideToUtf8(text);
  }
}

}  // namespace updater
