// The "install" and "handoff" modes: make sure an updater of at least this
// version is installed and active in the scope, register it, then install
// the app that the tag names, online through the scope's server or from
// the offline folder the setup program unpacked.
//
// Without "silent" the install controller shows the progress window from
// the start of the mode to its completion page; a failure before the app's
// install shows there as a start-up error.
//
// The active version is asked of the scope's server over COM. Registering
// and installing go through the mode's update-service client, the COM
// client of the scope's server, made only once the new version has been
// marked active and woken. (The test-only program serves it inside the
// process over the scope's preferences, whose lock it holds for its life.)

#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/command_line.h"
#include "base/functional/bind.h"
#include "base/json/json_writer.h"
#include "base/logging.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/thread_pool.h"
#include "base/utf_string_conversions.h"
#include "base/values.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "base/win/scoped_com_initializer.h"
#include "components/named_system_lock/lock.h"
#include "components/update_client/protocol_definition.h"
#include "components/update_client/update_client.h"
#include "updater/app/app.h"
#include "updater/app/app_install_controller.h"
#include "updater/app/mode_factories.h"
#include "updater/app/scope.h"
#include "updater/configurator.h"
#include "updater/constants.h"
#include "updater/event_history.h"
#include "updater/external_constants.h"
#include "updater/ipc/update_service_internal_proxy.h"
#include "updater/ipc/update_service_proxy.h"
#include "updater/ipc/update_service_proxy_win.h"
#include "updater/persisted_data.h"
#include "updater/prefs.h"
#include "updater/tag.h"
#include "updater/updater_version.h"
#include "updater/util/named_lock.h"
#include "updater/util/registry_util.h"
#include "updater/util/system_util.h"
#include "updater/util/win_util.h"
#include "updater/win/setup/setup.h"

namespace updater {
namespace {

// The scope's update service as its server serves it over COM.
base::RefPtr<UpdateService> MakeServerProxy(UpdaterScope scope) {
  // A generic proxy over the scope server's COM client; used here only to ask for the active
  // version.
  return base::MakeRefCounted<UpdateServiceProxy>(
      base::MakeRefCounted<UpdateServiceProxyWinImpl>(scope));
}

// Makes this version the scope's active one, to be swapped in by its
// server; skipped when the scope's preferences cannot be had.
void MarkCandidateActive(UpdaterScope scope) {
  // With no preferences nothing is marked, but the caller still posts the wake-up afterwards.
  base::RefPtr<GlobalPrefs> prefs = CreateGlobalPrefs(scope);
  if (!prefs) return;
  ActivateEndEvent end = ActivateStartEvent().WriteAsyncAndReturnEnd();
  prefs->SetActiveVersion(GetUpdaterVersion().GetString());
  // Together with the active version, tells the server to swap this version in.
  prefs->SetSwapping(true);
  // The EULA flag is stored through the same preferences, so it is part of the same commit.
  if (base::CommandLine::ForCurrentProcess()->HasSwitch("eularequired")) {
    base::MakeRefCounted<PersistedData>(scope, prefs->GetPrefService(), nullptr)
        ->SetEulaRequired(true);
  }
  // Committed before the end event is written and before the new version is woken.
  PrefsCommitPendingWrites(prefs->GetPrefService());
  end.SetActivated(true).WriteAsync();
}

class AppInstall : public App {
 public:
  explicit AppInstall(bool is_silent) : is_silent_(is_silent) {}

 private:
  ~AppInstall() override = default;

  // Acquiring the lock may wait up to kSetupLockWait. A failure is recorded as a null lock and
  // reported in FirstTaskRun, so Initialize always returns 0 and the controller can show the error
  // and send the ping.
  int32_t Initialize() override {
    controller_ = MakeAppInstallController(GetScope(), is_silent_);
    controller_->Initialize();
    setup_lock_ =
        AcquireNamedLock(GetSetupMutexName(), GetScope(), kSetupLockWait);
    return kErrorOk;
  }

  void FirstTaskRun() override {
    if (IsUserIncompatibleWithScope(GetScope())) {
      LOG(INFO) << "The current user is not compatible with the current "
                   "scope. "
                << (GetScope() == UpdaterScope::kSystem
                        ? "Did you mean to run as admin/root?"
                        : "Did you mean to run as a non-admin/non-root user?");
      Fail(kErrorWrongUser);
      return;
    }
    if (!setup_lock_) {
      LOG(INFO) << "Failed to acquire setup mutex; shutting down.";
      Fail(kErrorFailedToLockSetupMutex);
      return;
    }
    TagParsingResult tag = GetTagArgs();
    if (tag.error != tagging::ErrorCode::kSuccess) {
      Fail(kErrorTagParsing);
      return;
    }
    // The tag's first app wins; otherwise the app-id switch is used, and when that is empty only
    // the updater is installed.
    if (tag.tag_args && !tag.tag_args->apps.empty()) {
      app_id_ = tag.tag_args->apps.front().app_id;
      app_name_ = tag.tag_args->apps.front().app_name;
    } else {
      app_id_ =
          base::CommandLine::ForCurrentProcess()->GetSwitchValueUtf8("app-id");
    }
    UseUpdateService(MakeServerProxy(GetScope()));
    // The RefPtr keeps this mode alive until the version reply runs.
    update_service_->GetVersion(base::BindOnce(&AppInstall::OnActiveVersion,
                                               base::RefPtr<AppInstall>(this)));
  }

  void OnActiveVersion(const base::Version& version) {
    // Drops the server proxy, so the controller holds no service until the mode's own client is
    // made.
    UseUpdateService(nullptr);
    if (version.IsValid()) VLOG(1) << "Active version: " << version.GetString();
    // For example, an active 2.0 or an equal version skips installing the candidate and goes
    // straight to the app; an older or invalid version installs the candidate first.
    if (version.IsValid() && version.CompareTo(GetUpdaterVersion()) >= 0) {
      StartAppInstall();
      return;
    }
    InstallCandidate(
        GetScope(),
        base::BindOnce(&AppInstall::InstallCandidateDone,
                       base::RefPtr<AppInstall>(this), version.IsValid()));
  }

  void InstallCandidateDone(bool valid_version, int32_t result) {
    if (result != kErrorOk) {
      Fail(result);
      return;
    }
    // When a valid older version was active, the candidate is registered at once, without being
    // marked active or woken.
    if (valid_version) {
      RegisterSelf();
      return;
    }
    // The preferences commit on the sequence that holds them.
    base::CreatePoolSequencedTaskRunner(base::TaskTraits().WithMayBlock())
        ->PostTask(FROM_HERE,
                   base::BindOnce(
                       [](UpdaterScope scope,
                          base::RefPtr<base::SequencedTaskRunner> main,
                          base::OnceClosure reply) {
                         MarkCandidateActive(scope);
                         main->PostTask(FROM_HERE, std::move(reply));
                       },
                       GetScope(), base::GetCurrentSequencedTaskRunner(),
                       base::BindOnce(&AppInstall::WakeNewVersion,
                                      base::RefPtr<AppInstall>(this))));
  }

  void WakeNewVersion() {
    base::RefPtr<UpdateServiceInternal> internal =
        MakeUpdateServiceInternalProxy(GetScope());
    // The proxy is bound into its own reply, so it lives until RegisterSelf is reached.
    internal->Hello(base::BindOnce(
        [](base::RefPtr<AppInstall> self,
           base::RefPtr<UpdateServiceInternal> /*internal*/) {
          self->RegisterSelf();
        },
        base::RefPtr<AppInstall>(this), internal));
  }

  void UseUpdateService(base::RefPtr<UpdateService> service) {
    update_service_ = std::move(service);
    // The controller always holds the same service as `update_service_`, including null.
    controller_->SetUpdateService(update_service_);
  }

  // The client is made at most once, by whichever of RegisterSelf and StartAppInstall runs first,
  // with the install-client timeout from the external constants.
  void EnsureModeService() {
    if (!mode_service_made_) {
      mode_service_made_ = true;
      UseUpdateService(MakeUpdateServiceProxy(
          GetScope(), CreateExternalConstants()->InstallClientTimeout()));
    }
  }

  void RegisterSelf() {
    EnsureModeService();
    RegistrationRequest request;
    request.app_id = kUpdaterAppId;
    request.version = GetUpdaterVersion().GetString();
    update_service_->RegisterApp(
        request, base::BindOnce(&AppInstall::OnSelfRegistered,
                                base::RefPtr<AppInstall>(this)));
  }

  void OnSelfRegistered(int32_t result) {
    if (result != 0) {
      VLOG(2) << "Updater registration failed: " << result;
      Fail(kErrorFailedToRegister);
      return;
    }
    StartAppInstall();
  }

  void StartAppInstall() {
    // With no app to install, the run ends with success after the updater steps and sends no ping.
    if (app_id_.empty()) {
      controller_->Exit(kErrorOk);
      Shutdown(kErrorOk);
      return;
    }
    EnsureModeService();
    auto done = base::BindOnce(&AppInstall::FinishInstall,
                               base::RefPtr<AppInstall>(this));
    // The offlinedir switch selects the offline install from the unpacked folder.
    if (base::CommandLine::ForCurrentProcess()->HasSwitch("offlinedir")) {
      controller_->InstallAppOffline(app_id_, app_name_, std::move(done));
    } else {
      controller_->InstallApp(app_id_, app_name_, std::move(done));
    }
  }

  // Success or failure from the controller ends the run directly; unlike Fail, no ping is sent
  // here.
  void FinishInstall(int32_t exit_code) {
    controller_->Exit(exit_code);
    Shutdown(exit_code);
  }

  // Shows the failure, tells the update server, then ends with `code`.
  void Fail(int32_t code) {
    // The controller shows the code first, and Shutdown runs only once the ping has finished.
    controller_->Exit(code);
    SendPing(code, base::BindOnce(&AppInstall::Shutdown,
                                  base::RefPtr<AppInstall>(this), code));
  }

  void SendPing(int32_t exit_code, base::OnceClosure then) {
    base::RefPtr<base::SequencedTaskRunner> main =
        base::GetCurrentSequencedTaskRunner();
    // Whatever thread the ping reply arrives on, `then` is reposted to the main sequence, where
    // Shutdown must run.
    base::OnceClosure on_main = base::BindOnce(
        [](base::RefPtr<base::SequencedTaskRunner> main,
           base::OnceClosure then) {
          main->PostTask(FROM_HERE, std::move(then));
        },
        main, std::move(then));
    base::CreatePoolSequencedTaskRunner(base::TaskTraits())
        ->PostTask(
            FROM_HERE,
            base::BindOnce(
                [](UpdaterScope scope, int32_t exit_code,
                   base::OnceClosure next) {
                  // A zero code sends nothing and continues at once.
                  if (exit_code == 0) {
                    std::move(next).Run();
                    return;
                  }
                  update_client::CrxComponent component;
                  component.app_id = kUpdaterAppId;
                  component.version = GetUpdaterVersion();
                  update_client::PingEventParams ping;
                  ping.event_type = update_client::kEventInstall;
                  ping.result = update_client::kEventResultError;
                  ping.error_code = exit_code;
                  // The ping's error is ignored; `next` runs either way.
                  update_client::CreateUpdateClient(MakePingConfigurator(scope))
                      ->SendPing(component, ping,
                                 base::BindOnce(
                                     [](base::OnceClosure next,
                                        update_client::Error /*error*/) {
                                       std::move(next).Run();
                                     },
                                     std::move(next)));
                },
                GetScope(), exit_code, std::move(on_main)));
  }

  const bool is_silent_;
  // Null when acquisition failed; otherwise held until the mode is destroyed.
  std::unique_ptr<named_system_lock::NamedSystemLock> setup_lock_;
  base::RefPtr<AppInstallController> controller_;
  base::RefPtr<UpdateService> update_service_;
  bool mode_service_made_ = false;
  std::string app_id_;
  std::string app_name_;
};

}  // namespace

base::RefPtr<App> MakeAppInstall(bool is_silent) {
  if (GetUpdaterScopeForCurrentProcess() == UpdaterScope::kSystem) {
    const base::CommandLine& command_line =
        *base::CommandLine::ForCurrentProcess();
    // Only in system scope are the OEM state and the tag's enrollment token stored, before the App
    // exists; a failure is logged and does not stop the install.
    if (command_line.HasSwitch("oem") && !SetOemInstallState())
      LOG(ERROR) << "SetOemInstallState failed";
    const TagParsingResult tag = GetTagArgs();
    if (tag.tag_args && !tag.tag_args->enrollment_token.empty() &&
        !StoreRunTimeEnrollmentToken(tag.tag_args->enrollment_token)) {
      LOG(ERROR) << "StoreRunTimeEnrollmentToken failed";
    }
  }
  // The tag is parsed again in FirstTaskRun.
  return base::MakeRefCounted<AppInstall>(is_silent);
}

}  // namespace updater
