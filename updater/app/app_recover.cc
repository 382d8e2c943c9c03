/*
 * Runs recovery: reads the registered apps from the global preferences and turns them into
 * registration requests, then releases the preferences. On a pool thread it runs this program with
 * the uninstall switch and then silently with the install switch, waiting for each. The
 * uninstaller runs in a job, so the processes it starts are awaited for up to two minutes. After a
 * zero result, every request is registered again through an update service proxy, and the mode
 * shuts down once each one has answered. A failing step ends the mode with that step's code.
 */
#include "updater/app/app_recover.h"

#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/functional/bind.h"
#include "base/functional/callback_helpers.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/task/thread_pool.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"
#include "base/win/scoped_handle.h"
#include "updater/app/app.h"
#include "updater/app/app_server.h"
#include "updater/app/mode_factories.h"
#include "updater/app_ids.h"
#include "updater/constants.h"
#include "updater/ipc/update_service_proxy.h"
#include "updater/prefs.h"
#include "updater/win/setup/setup.h"

namespace updater {
namespace {

// Names the app whose request may take the browser version as its version.
inline constexpr char kAppGuidSwitch[] = "appguid";

// The uninstaller leaves a script behind that deletes the install folder
// after it has ended; an install started before that script ends loses its
// files to it. Under Wine the script retries for ~38 s.
constexpr base::TimeDelta kLeftoverWait = base::TimeDelta::FromSeconds(120);
// At this interval the 120 s wait allows about 600 accounting queries.
constexpr base::TimeDelta kLeftoverPoll =
    base::TimeDelta::FromMilliseconds(200);

// Counts the processes of `job` until none is left or the wait has passed.
void WaitForJobToEmpty(HANDLE job) {
  // The deadline is fixed once, so the whole wait stays within kLeftoverWait however long each
  // query takes.
  const base::TimeTicks deadline = base::TimeTicksNow() + kLeftoverWait;
  for (;;) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info = {};
    if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation,
                                     &info, sizeof(info), nullptr)) {
      VLOG(1) << "The uninstaller's processes cannot be counted: "
              << ::GetLastError();
      // A failed query ends the wait at once instead of waiting out the deadline.
      return;
    }
    // The uninstaller has already exited by now, so any count left is of processes started inside
    // the job.
    if (info.ActiveProcesses == 0) return;
    if (base::TimeTicksNow() >= deadline) {
      LOG(WARNING) << "The uninstaller left " << info.ActiveProcesses
                   << " processes running.";
      return;
    }
    base::SleepForDuration(kLeftoverPoll);
  }
}

// Starts `command` and waits for it without a time limit; with `job`, the
// processes it starts are waited for too (within kLeftoverWait). Its exit
// code, or nullopt when it could not be started or waited for.
std::optional<uint32_t> RunAndWait(const base::CommandLine& command,
                                   HANDLE job) {
  const base::Process process =
      base::LaunchProcessFromCommandLine(command, base::ProcessLaunchOptions());
  // A process that could not be started gives nullopt, which the caller turns into its own error
  // code.
  if (!process.HasValidHandle()) return std::nullopt;
  // Assigned after the start rather than through the launch options: a
  // recover run inside a job that forbids nesting still runs, unwatched.
  const bool watched =
      job && ::AssignProcessToJobObject(job, process.GetHandle());
  uint32_t exit_code = 0;
  // Only a failed wait gives nullopt; a process that never ends blocks here.
  if (!process.WaitForExit(&exit_code)) return std::nullopt;
  // The job is polled only if the assignment succeeded.
  if (watched) WaitForJobToEmpty(job);
  return exit_code;
}

// Blocks until both child runs end, so it must run where blocking is allowed. Both runs add the
// system switch for system scope. A non-zero uninstall code is returned unchanged and the install
// is skipped. Otherwise the result is the installer's exit code.
int32_t Reinstall(UpdaterScope scope) {
  base::FilePath program;
  if (!base::PathService::Get(base::PathKey::ExecutableFile, &program)) {
    LOG(ERROR) << "PathService failed.";
    return kErrorPathServiceFailed;
  }

  base::CommandLine uninstall = base::CommandLine::FromProgram(program);
  uninstall.AppendSwitch(kUninstallSwitch);
  if (scope == UpdaterScope::kSystem) uninstall.AppendSwitch(kSystemSwitch);
  // A null job handle makes RunAndWait skip the assignment, so the uninstall still runs, only
  // unwatched.
  const base::win::ScopedWinHandle job(::CreateJobObjectW(nullptr, nullptr));
  const std::optional<uint32_t> uninstalled = RunAndWait(uninstall, job.Get());
  if (!uninstalled) {
    LOG(INFO) << "Failed to wait for the uninstaller to exit.";
    return kErrorFailedToRunUninstaller;
  }
  LOG(INFO) << "Uninstaller returned " << *uninstalled << ".";
  if (*uninstalled != 0) return static_cast<int32_t>(*uninstalled);

  base::CommandLine install = base::CommandLine::FromProgram(program);
  install.AppendSwitch(kInstallSwitch);
  install.AppendSwitch(kSilentSwitch);
  if (scope == UpdaterScope::kSystem) install.AppendSwitch(kSystemSwitch);
  // The installer runs without a job, so only its own exit is awaited.
  const std::optional<uint32_t> installed = RunAndWait(install, nullptr);
  if (!installed) {
    LOG(INFO) << "Failed to wait for the installer to exit.";
    return kErrorFailedToRunInstaller;
  }
  LOG(INFO) << "Installer returned " << *installed << ".";
  return static_cast<int32_t>(*installed);
}

// Holds the app guid and the browser version from the command line. The preferences it holds in
// between are dropped before the reinstall starts.
class AppRecover : public App {
 public:
  AppRecover(std::string app_guid, base::Version browser_version)
      : app_guid_(std::move(app_guid)),
        browser_version_(std::move(browser_version)) {}

 private:
  ~AppRecover() override = default;

  int32_t Initialize() override {
    // A null result is not treated as a failure here; FirstTaskRun checks for it.
    global_prefs_ = CreateGlobalPrefs(GetScope());
    return kErrorOk;
  }

  void FirstTaskRun() override {
    if (!global_prefs_) {
      LOG(INFO) << "Recovery task could not acquire global prefs.";
      // Without the preferences, it still asks the service for its version, only to log it, and
      // then ends with the lock error.
      base::RefPtr<UpdateService> service =
          MakeUpdateServiceProxy(GetScope(), base::TimeDelta());
      service->GetVersion(base::BindOnce(
          [](base::RefPtr<AppRecover> self,
             base::RefPtr<UpdateService> /*service*/,
             const base::Version& version) {
            LOG(INFO) << "GetVersion returned " << version.GetString();
            self->Shutdown(kErrorFailedToLockPrefsMutex);
          },
          base::RefPtr<AppRecover>(this), service));
      return;
    }

    std::vector<RegistrationRequest> requests;
    {
      // Confined to this block, so nothing still refers to the preference service once
      // global_prefs_ is dropped.
      auto data = base::MakeRefCounted<PersistedData>(
          GetScope(), global_prefs_->GetPrefService(), nullptr);
      requests = MakeRecoverRegistrations(*data, app_guid_, browser_version_);
    }
    // The uninstaller and the installer take the preferences' lock.
    global_prefs_ = nullptr;

    // Reinstall blocks on child processes, so it runs on a pool thread that may block and wait.
    // Its result comes back to OnReinstalled on this sequence, together with the requests.
    base::PostPoolTaskAndReplyWithResult(
        FROM_HERE, base::TaskTraits().WithMayBlock().WithBaseSyncPrimitives(),
        base::BindOnce(&Reinstall, GetScope()),
        base::BindOnce(&AppRecover::OnReinstalled,
                       base::RefPtr<AppRecover>(this), std::move(requests)));
  }

  void OnReinstalled(std::vector<RegistrationRequest> requests,
                     int32_t result) {
    // A failed reinstall ends the mode with its code, and nothing is registered.
    if (result != 0) {
      Shutdown(result);
      return;
    }
    if (requests.empty()) {
      Shutdown(kErrorOk);
      return;
    }
    base::RefPtr<UpdateService> service =
        MakeUpdateServiceProxy(GetScope(), base::TimeDelta());
    // The client stays alive until the last answer.
    const base::RepeatingClosure answered = base::MakeCountdownClosure(
        requests.size(), base::BindOnce(
                             [](base::RefPtr<AppRecover> self,
                                base::RefPtr<UpdateService> /*service*/) {
                               self->Shutdown(kErrorOk);
                             },
                             base::RefPtr<AppRecover>(this), service));
    for (const RegistrationRequest& request : requests) {
      service->RegisterApp(
          request, base::BindOnce(
                       [](const std::string& app_id,
                          base::RepeatingClosure answered, int32_t code) {
                         LOG(INFO) << "Registration for " << app_id
                                   << " result: " << code << ".";
                         answered.Run();
                       },
                       request.app_id, answered));
    }
  }

  const std::string app_guid_;
  const base::Version browser_version_;
  base::RefPtr<GlobalPrefs> global_prefs_;
};

}  // namespace

// Copies the brand code, brand path, ap and existence checker path of each stored app into a
// request. The version is the browser version for app_guid when that version is valid, else the
// stored product version. Example: stored apps {updater, A, B} with app_guid B and a valid version
// 2.0 give A with its stored version and B with 2.0.
std::vector<RegistrationRequest> MakeRecoverRegistrations(
    PersistedData& data, const std::string& app_guid,
    const base::Version& browser_version) {
  std::vector<RegistrationRequest> requests;
  bool app_guid_registered = false;
  for (const std::string& app_id : data.GetAppIds()) {
    // The updater itself is left out of the requests.
    if (AppIdsEqual(app_id, kUpdaterAppId)) continue;
    RegistrationRequest request;
    request.app_id = app_id;
    request.brand_code = data.GetBrandCode(app_id);
    request.brand_path = data.GetBrandPath(app_id);
    request.ap = data.GetAP(app_id);
    request.existence_checker_path = data.GetExistenceCheckerPath(app_id);
    if (app_id == app_guid) {
      app_guid_registered = true;
      if (browser_version.IsValid()) {
        request.version = browser_version.GetString();
      }
    }
    // This also covers app_guid when the browser version is invalid.
    if (request.version.empty()) {
      request.version = data.GetProductVersion(app_id).GetString();
    }
    requests.push_back(std::move(request));
  }
  // An app_guid not among the stored apps still gets a request, holding only its id and the
  // browser version string, so the list is never empty.
  if (!app_guid_registered) {
    RegistrationRequest request;
    request.app_id = app_guid;
    request.version = browser_version.GetString();
    requests.push_back(std::move(request));
  }
  return requests;
}

base::RefPtr<App> MakeAppRecover() {
  // The switch values decide which app is kept and whether a valid browser version overrides its
  // stored version.
  const base::CommandLine& command_line =
      *base::CommandLine::ForCurrentProcess();
  return base::MakeRefCounted<AppRecover>(
      command_line.GetSwitchValueUtf8(kAppGuidSwitch),
      base::Version::ConstructFromString(
          command_line.GetSwitchValueUtf8(kBrowserVersionSwitch)));
}

}  // namespace updater
