/*
 * Carries out the update service's calls through the update engine client, posting replies and
 * engine calls to the sequence that built the object. Most calls first run RunPreSteps (an
 * inconsistent-apps task, then optionally a policy fetch). An Impl method then checks
 * registration, policy and the metered-network block before posting the engine call. Update,
 * UpdateAll and Install wrap their callbacks with RecordInHistory so that start and end events
 * reach the event history. Install keeps a cancel closure per running install in
 * cancellation_callbacks_ until that install completes. Periodic tasks run one at a time from
 * tasks_, each started after a randomized delay and advanced by TaskDone.
 */
#include "updater/update_service_impl_impl.h"

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/functional/callback_helpers.h"
#include "base/json/json_writer.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/string_util.h"
#include "base/task/thread_pool.h"
#include "base/time/time.h"
#include "base/utf_string_conversions.h"
#include "components/update_client/protocol_definition.h"
#include "updater/app_ids.h"
#include "updater/configurator.h"
#include "updater/event_history.h"
#include "updater/inconsistent_apps_task.h"
#include "updater/persisted_data.h"
#include "updater/policy/policy_fetcher.h"
#include "updater/policy/service.h"
#include "updater/update_policy_gate.h"
#include "updater/update_service_components.h"
#include "updater/update_states.h"
#include "updater/updater_version.h"
#include "updater/util/registry_util.h"
#include "updater/util/updater_paths.h"

namespace updater {
namespace {

// Replies to RegisterApp: kRegistered is sent even when the install ping fails; kRefused is sent
// only for an empty id or an id or path that fails the storage checks.
constexpr int32_t kRegistered = 0;
constexpr int32_t kRefused = 1;
constexpr int32_t kFetchReasonOnDemand =
    static_cast<int32_t>(PolicyFetchReason::kOnDemand);
// Update fetches with the scheduled reason; CheckForUpdate, Install and RunInstaller fetch on
// demand.
constexpr int32_t kFetchReasonUpdate =
    static_cast<int32_t>(PolicyFetchReason::kScheduled);
constexpr char kInstallSourceOnDemand[] = "ondemand";
constexpr char kInstallSourceTaggedInstall[] = "taggedmi";
constexpr char kInstallSourcePolicy[] = "policy";

using Priority = UpdateService::Priority;

bool IsForeground(Priority priority) {
  return priority == Priority::kForeground;
}

// Foreground calls report the on-demand install source; background calls send an empty one.
const char* InstallSourceFor(Priority priority) {
  return IsForeground(priority) ? kInstallSourceOnDemand : "";
}

// A path is stored only when it has no parent reference and no embedded NUL; a path with '..' as a
// component is refused.
bool IsSafePathToStore(const base::FilePath& path) {
  return !path.ReferencesParent() &&
         path.value().find(L'\0') == std::wstring::npos;
}

bool IsSafePathToStore(const std::optional<base::FilePath>& path) {
  // An absent path passes; only a present one is tested.
  return !path || IsSafePathToStore(*path);
}

// The folder names of the installed versions that hold an updater
// program. Blocking.
std::vector<std::string> ListInstalledVersions(UpdaterScope scope) {
  std::vector<std::string> versions;
  const std::optional<base::FilePath> install_dir = GetInstallDirectory(scope);
  // A missing install directory yields an empty list rather than an error.
  if (!install_dir || !base::DirectoryExists(*install_dir)) {
    VLOG(1) << ": failed to get the updater install directory.";
    return versions;
  }
  base::FileEnumerator folders(*install_dir, /*recursive=*/false,
                               base::FileEnumerator::TYPE_DIRECTORIES);
  for (base::FilePath folder = folders.Next(); !folder.empty();
       folder = folders.Next()) {
    // Only version folders that contain the updater executable count; empty or partial folders are
    // skipped.
    if (base::PathExists(folder.Append(GetUpdaterExecutableName()))) {
      versions.push_back(base::WideToUtf8(folder.BaseName().value()));
    }
  }
  return versions;
}

// Records one state of an update in its end event: the error triple when
// there is one, the latest known next version and the state itself.
void RecordUpdateState(UpdateEndEvent& event,
                       const UpdateService::UpdateState& state) {
  // The error triple is added only for states that carry an error category, so a state with kNone
  // adds only its state and, when set, its next version.
  if (state.error_category != UpdateService::ErrorCategory::kNone) {
    event.AddError({static_cast<int32_t>(state.error_category),
                    state.error_code, state.extra_code1});
  }
  if (!state.next_version.empty()) event.SetNextVersion(state.next_version);
  event.AddUpdateState(state.state);
}

// A call's state and completion callbacks, wrapped.
struct RecordingCallbacks {
  UpdateService::StateChangeCallback state_update;
  UpdateService::Callback callback;
};

// Wraps a call's callbacks so that the history records it: each state goes
// to `record` with the end event of its app (with `by_app_id` false, of the
// call's only app), and the completion passes each end event to `finish`,
// writes it and lets it go before the call's own completion runs, so that
// a state arriving later is not recorded.
template <typename EndEvent>
RecordingCallbacks RecordInHistory(
    std::map<std::string, EndEvent> end_events, bool by_app_id,
    base::RepeatingCallback<void(EndEvent*, const UpdateService::UpdateState&)>
        record,
    base::RepeatingCallback<void(EndEvent*, UpdateService::Result)> finish,
    UpdateService::StateChangeCallback state_update,
    UpdateService::Callback callback) {
  using Events = std::map<std::string, EndEvent>;
  // The events live in one shared map, so the state callback and the completion callback, which
  // are bound separately, see the same entries.
  auto events = std::make_shared<Events>(std::move(end_events));
  RecordingCallbacks wrapped;
  wrapped.state_update = base::BindRepeating(
      [](std::shared_ptr<Events> events, bool by_app_id,
         base::RepeatingCallback<void(EndEvent*,
                                      const UpdateService::UpdateState&)>
             record,
         UpdateService::StateChangeCallback state_update,
         const UpdateService::UpdateState& state) {
        // With by_app_id, the state's app selects the event and an unknown app records nothing;
        // without it, each state goes to the first entry. The caller's state_update runs either
        // way.
        const auto it =
            by_app_id ? events->find(state.app_id) : events->begin();
        if (it != events->end()) record.Run(&it->second, state);
        state_update.Run(state);
      },
      events, by_app_id, std::move(record), std::move(state_update));
  wrapped.callback = base::BindOnce(
      [](std::shared_ptr<Events> events,
         base::RepeatingCallback<void(EndEvent*, UpdateService::Result)> finish,
         UpdateService::Callback callback, UpdateService::Result result) {
        // Both lookup modes return end() on the emptied map, so recording stops even when
        // by_app_id is false and begin() is used.
        for (auto& [app_id, event] : *events) {
          finish.Run(&event, result);
          event.WriteAsync();
        }
        events->clear();
        std::move(callback).Run(result);
      },
      events, std::move(finish), std::move(callback));
  return wrapped;
}

// How Update and UpdateAll record a state and finish an end event.
base::RepeatingCallback<void(UpdateEndEvent*,
                             const UpdateService::UpdateState&)>
RecordUpdate() {
  return base::BindRepeating(
      [](UpdateEndEvent* event, const UpdateService::UpdateState& state) {
        RecordUpdateState(*event, state);
      });
}
base::RepeatingCallback<void(UpdateEndEvent*, UpdateService::Result)>
FinishUpdate() {
  return base::BindRepeating(
      [](UpdateEndEvent* event, UpdateService::Result result) {
        event->SetResult(result);
      });
}

}  // namespace

bool IsAppIdSafeToStore(const std::string& app_id) {
  // Ids that are empty or exactly '.' or '..' are refused, as is any id with a slash, backslash,
  // control character below 0x20 or DEL; 'com.app.x' and '..x' pass, 'a/b' does not.
  if (app_id.empty() || app_id == "." || app_id == "..") return false;
  for (const char c : app_id) {
    if (c == '\\' || c == '/' || static_cast<unsigned char>(c) < 0x20 ||
        c == 0x7f) {
      return false;
    }
  }
  return true;
}

bool IsRegistrationSafeToStore(const RegistrationRequest& request) {
  // Each stored path must pass as well; absent paths pass.
  return IsAppIdSafeToStore(request.app_id) &&
         IsSafePathToStore(request.brand_path) &&
         IsSafePathToStore(request.existence_checker_path) &&
         IsSafePathToStore(request.ap_path) &&
         IsSafePathToStore(request.version_path);
}

UpdateService::Result ResultFromEngineError(update_client::Error error) {
  using update_client::Error;
  switch (error) {
    case Error::NONE:
      return UpdateService::Result::kSuccess;
    case Error::UPDATE_IN_PROGRESS:
      return UpdateService::Result::kUpdateInProgress;
    case Error::UPDATE_CANCELED:
      return UpdateService::Result::kUpdateCanceled;
    case Error::RETRY_LATER:
      return UpdateService::Result::kRetryLater;
    case Error::SERVICE_FAILED:
      return UpdateService::Result::kServiceFailed;
    case Error::UPDATE_CHECK_FAILED:
      return UpdateService::Result::kUpdateCheckFailed;
    case Error::APP_NOT_FOUND:
      return UpdateService::Result::kAppNotFound;
    case Error::INVALID_ARGUMENT:
    // Both argument errors map to kInvalidArgument.
    case Error::BAD_COMPONENT_DATA:
      return UpdateService::Result::kInvalidArgument;
  }
  // Engine error values outside the switch become kUnknown.
  return UpdateService::Result::kUnknown;
}

update_client::CompletionCallback MakeEngineCallback(
    UpdateService::Callback callback) {
  return base::BindOnce(
      [](UpdateService::Callback callback, update_client::Error error) {
        std::move(callback).Run(ResultFromEngineError(error));
      },
      std::move(callback));
}

// The main task runner is the sequence that constructs the object; replies and engine calls are
// posted to it.
UpdateServiceImplImpl::UpdateServiceImplImpl(base::RefPtr<Configurator> config)
    : config_(std::move(config)),
      main_task_runner_(base::GetCurrentSequencedTaskRunner()),
      update_client_(update_client::CreateUpdateClient(config_)) {}

// Takes the update client and the periodic-task observer from the caller instead of creating the
// client from config.
UpdateServiceImplImpl::UpdateServiceImplImpl(
    base::RefPtr<Configurator> config,
    base::RefPtr<update_client::UpdateClient> update_client,
    PeriodicTaskObserver periodic_task_observer)
    : config_(std::move(config)),
      main_task_runner_(base::GetCurrentSequencedTaskRunner()),
      update_client_(std::move(update_client)),
      periodic_task_observer_(std::move(periodic_task_observer)) {}

UpdateServiceImplImpl::~UpdateServiceImplImpl() = default;

// Derived from the configurator on each call: per-user installs are user scope, all others system
// scope.
UpdaterScope UpdateServiceImplImpl::scope() const {
  return config_->IsPerUserInstall() ? UpdaterScope::kUser
                                     : UpdaterScope::kSystem;
}

void UpdateServiceImplImpl::RunPreSteps(std::optional<int32_t> fetch_reason,
                                        base::OnceClosure next) {
  // Order: the inconsistent-apps task runs first, then the policy fetch when fetch_reason is set,
  // then `next`; a failed fetch is logged and `next` still runs.
  base::OnceClosure after_task = std::move(next);
  if (fetch_reason) {
    // The bound reference keeps this object alive until the fetch is issued.
    after_task = base::BindOnce(
        [](base::RefPtr<UpdateServiceImplImpl> self, int32_t reason,
           base::OnceClosure next) {
          self->FetchPolicies(
              reason, base::BindOnce(
                          [](base::OnceClosure next, int32_t result) {
                            if (result != 0) {
                              LOG(ERROR) << "FetchPolicies failed: " << result;
                            }
                            std::move(next).Run();
                          },
                          std::move(next)));
        },
        base::RefPtr<UpdateServiceImplImpl>(this), *fetch_reason,
        std::move(after_task));
  }
  base::MakeRefCounted<HandleInconsistentAppsTask>(config_, scope())
      ->Run(std::move(after_task));
}

void UpdateServiceImplImpl::GetVersion(
    base::OnceCallback<void(const base::Version&)> callback) {
  VLOG(1) << "GetVersion";
  // The version is answered by a posted task, never inside this call.
  main_task_runner_->PostTask(
      FROM_HERE, base::BindOnce(std::move(callback), GetUpdaterVersion()));
}

void UpdateServiceImplImpl::FetchPolicies(
    int32_t reason, base::OnceCallback<void(int32_t)> callback) {
  VLOG(1) << "FetchPolicies";
  // User-scope updaters do not fetch and answer 0 synchronously, which RunPreSteps treats as
  // success.
  if (config_->IsPerUserInstall()) {
    VLOG(2) << "Policy fetch skipped for user updater.";
    std::move(callback).Run(0);
    return;
  }
  base::RefPtr<PolicyService> policy_service = config_->GetPolicyService();
  // With the enterprise companion app already registered (a valid stored version), the fetch goes
  // straight to the policy service.
  if (config_->GetPersistedData()
          ->GetProductVersion(kEnterpriseCompanionAppId)
          .IsValid()) {
    policy_service->FetchPolicies(reason, std::move(callback));
    return;
  }
  base::OnceClosure fetch = base::BindOnce(
      [](base::RefPtr<PolicyService> policy_service, int32_t reason,
         base::OnceCallback<void(int32_t)> callback) {
        policy_service->FetchPolicies(reason, std::move(callback));
      },
      policy_service, reason, std::move(callback));
  // Otherwise a blocking pool task checks whether the machine is cloud managed, and the reply
  // decides whether the companion is installed before the fetch runs.
  base::PostPoolTaskAndReplyWithResult(
      FROM_HERE, base::TaskTraits().WithMayBlock().WithBaseSyncPrimitives(),
      base::BindOnce(&PolicyService::IsCloudManaged),
      base::BindOnce(
          &UpdateServiceImplImpl::MaybeInstallEnterpriseCompanionAppOTA,
          base::RefPtr<UpdateServiceImplImpl>(this), std::move(fetch)));
}

void UpdateServiceImplImpl::MaybeInstallEnterpriseCompanionAppOTA(
    base::OnceClosure continuation, bool install) {
  VLOG(1) << "MaybeInstallEnterpriseCompanionAppOTA";
  if (!install) {
    // Not managed: the fetch is posted, not run inline, so it starts after this reply returns.
    base::GetCurrentSequencedTaskRunner()->PostTask(FROM_HERE,
                                                    std::move(continuation));
    return;
  }
  VLOG(1) << "Starting an OTA installation of the enterprise companion app.";
  RegistrationRequest request;
  request.app_id = kEnterpriseCompanionAppId;
  request.version = "0.0.0.0";
  base::OnceClosure install_companion = base::BindOnce(
      [](base::RefPtr<UpdateServiceImplImpl> self,
         base::OnceClosure continuation) {
        Callback done = base::BindOnce(
            [](base::OnceClosure continuation, Result result) {
              VLOG(1) << "OTA installation of the enterprise companion app "
                         "completed with result: "
                      << result;
              std::move(continuation).Run();
            },
            std::move(continuation));
        // Installed in the foreground with the policy install source and no install data; states
        // are dropped and the result is only logged before `continuation`, the policy fetch, runs.
        self->update_client_->Install(
            kEnterpriseCompanionAppId,
            MakeComponentsCallback(*self->config_, {}, {}, kInstallSourcePolicy,
                                   Priority::kForeground,
                                   /*update_blocked=*/false,
                                   PolicySameVersionUpdate::kNotAllowed),
            MakeEngineStateCallback(
                self->config_, self->config_->GetPersistedData(),
                /*new_install=*/false, "",
                base::BindRepeating([](const UpdateState&) {})),
            MakeEngineCallback(std::move(done)));
      },
      base::RefPtr<UpdateServiceImplImpl>(this), std::move(continuation));
  // The install is posted to the main sequence only after registration answers; the registration
  // result is ignored.
  RegisterApp(request, base::BindOnce(
                           [](base::RefPtr<base::SequencedTaskRunner> runner,
                              base::OnceClosure install, int32_t /*result*/) {
                             runner->PostTask(FROM_HERE, std::move(install));
                           },
                           main_task_runner_, std::move(install_companion)));
}

void UpdateServiceImplImpl::RegisterApp(
    const RegistrationRequest& request,
    base::OnceCallback<void(int32_t)> callback) {
  VLOG(1) << "RegisterApp";
  // An empty id is refused before the storage checks, with its own log line.
  if (request.app_id.empty()) {
    VLOG(1) << "Refusing to register an empty app ID.";
    main_task_runner_->PostTask(FROM_HERE,
                                base::BindOnce(std::move(callback), kRefused));
    return;
  }
  // The app id names registry keys and the paths are read later: neither
  // may lead outside what the app owns.
  if (!IsRegistrationSafeToStore(request)) {
    LOG(WARNING) << "Refusing to register app " << request.app_id
                 << ": its id or a path could name another app's data.";
    main_task_runner_->PostTask(FROM_HERE,
                                base::BindOnce(std::move(callback), kRefused));
    return;
  }
  base::RefPtr<PersistedData> persisted_data = config_->GetPersistedData();
  // Any app outside the updater family marks that the updater has had apps.
  if (!IsUpdaterFamilyAppId(request.app_id)) persisted_data->SetHadApps();

  const base::Version version =
      base::Version::ConstructFromString(request.version);
  const bool ping_due =
      !persisted_data->GetProductVersion(request.app_id).IsValid() &&
      version.IsValid() &&
      version.CompareTo(base::Version::ConstructFromString("0.0.0.0")) > 0 &&
      !persisted_data->GetEulaRequired() &&
      !AppIdsEqual(request.app_id, kEnterpriseCompanionAppId);
  // ping_due read the stored version before this call overwrites it, which is what makes a first
  // registration detectable.
  persisted_data->RegisterApp(request);
  if (!ping_due) {
    main_task_runner_->PostTask(
        FROM_HERE, base::BindOnce(std::move(callback), kRegistered));
    return;
  }
  update_client::CrxComponent component;
  component.app_id = request.app_id;
  component.version = version;
  component.ap = request.ap;
  component.brand = request.brand_code;
  component.lang = request.lang.value_or("");
  component.requires_secure_urls = false;
  update_client::PingEventParams ping;
  ping.event_type = update_client::kEventInstall;
  ping.result = update_client::kEventResultSuccess;
  // The ping's error is ignored; the caller hears kRegistered once the ping completes.
  update_client_->SendPing(component, ping,
                           base::BindOnce(
                               [](base::OnceCallback<void(int32_t)> callback,
                                  update_client::Error /*error*/) {
                                 std::move(callback).Run(kRegistered);
                               },
                               std::move(callback)));
}

void UpdateServiceImplImpl::GetAppStates(
    base::OnceCallback<void(const std::vector<AppState>&)> callback) {
  VLOG(1) << "GetAppStates";
  // No policy fetch here: only the inconsistent-apps task runs before the states are read.
  RunPreSteps(std::nullopt,
              base::BindOnce(&UpdateServiceImplImpl::GetAppStatesImpl,
                             base::RefPtr<UpdateServiceImplImpl>(this),
                             std::move(callback)));
}

void UpdateServiceImplImpl::GetAppStatesImpl(
    base::OnceCallback<void(const std::vector<AppState>&)> callback) {
  VLOG(1) << "GetAppStatesImpl";
  base::RefPtr<PersistedData> persisted_data = config_->GetPersistedData();
  std::vector<AppState> states;
  // One state per stored app id, each field read from persisted data.
  for (const std::string& app_id : persisted_data->GetAppIds()) {
    AppState state;
    state.app_id = app_id;
    state.version = persisted_data->GetProductVersion(app_id).GetString();
    state.ap = persisted_data->GetAP(app_id);
    state.brand_code = persisted_data->GetBrandCode(app_id);
    state.brand_path = persisted_data->GetBrandPath(app_id);
    state.ecp = persisted_data->GetExistenceCheckerPath(app_id);
    state.ap_path = persisted_data->GetAPPath(app_id);
    state.ap_key = persisted_data->GetAPKey(app_id);
    state.version_path = persisted_data->GetProductVersionPath(app_id);
    state.version_key = persisted_data->GetProductVersionKey(app_id);
    state.cohort = persisted_data->GetCohort(app_id);
    states.push_back(std::move(state));
  }
  main_task_runner_->PostTask(
      FROM_HERE, base::BindOnce(std::move(callback), std::move(states)));
}

void UpdateServiceImplImpl::GetUpdaterState(
    base::OnceCallback<void(const UpdaterStateSummary&)> callback) {
  VLOG(1) << "GetUpdaterState";
  // Listing versions touches the file system, so it runs on a pool sequence that may block and is
  // skipped at shutdown; the reply adds the last checked and last started times.
  base::PostTaskAndReplyWithResult(
      base::CreatePoolSequencedTaskRunner(
          base::TaskTraits()
              .WithMayBlock()
              .WithBaseSyncPrimitives()
              .WithShutdownBehavior(
                  base::TaskShutdownBehavior::kSkipOnShutdown))
          .get(),
      FROM_HERE, base::BindOnce(&ListInstalledVersions, scope()),
      base::BindOnce(
          [](base::RefPtr<PersistedData> persisted_data,
             base::OnceCallback<void(const UpdaterStateSummary&)> callback,
             std::vector<std::string> versions) {
            std::move(callback).Run(UpdaterStateSummary(
                GetUpdaterVersion().GetString(), std::move(versions),
                persisted_data->GetLastChecked(),
                persisted_data->GetLastStarted()));
          },
          config_->GetPersistedData(), std::move(callback)));
}

void UpdateServiceImplImpl::GetPoliciesJson(
    base::OnceCallback<void(const std::string&)> callback) {
  VLOG(1) << "GetPoliciesJson";
  std::string json;
  // All policies are serialized as JSON with no writer options.
  base::WriteJsonWithOptions(
      config_->GetPolicyService()->GetAllPoliciesAsDict(), 0, &json);
  main_task_runner_->PostTask(
      FROM_HERE, base::BindOnce(std::move(callback), std::move(json)));
}

void UpdateServiceImplImpl::CancelInstalls(const std::string& app_id) {
  VLOG(1) << "CancelInstalls";
  // Several installs of one app can be pending at once, so each entry under the id is cancelled.
  auto [begin, end] = cancellation_callbacks_.equal_range(app_id);
  // A cancel closure may complete its install at once; run copies.
  std::vector<base::RepeatingClosure> cancels;
  for (auto it = begin; it != end; ++it) cancels.push_back(it->second);
  for (const base::RepeatingClosure& cancel : cancels) cancel.Run();
}

void UpdateServiceImplImpl::CheckForUpdate(
    const std::string& app_id, Priority priority,
    PolicySameVersionUpdate policy_same_version_update,
    const std::string& language, StateChangeCallback state_update,
    Callback callback) {
  VLOG(1) << "CheckForUpdate: " << app_id;
  RunPreSteps(kFetchReasonOnDemand,
              base::BindOnce(&UpdateServiceImplImpl::CheckForUpdateImpl,
                             base::RefPtr<UpdateServiceImplImpl>(this), app_id,
                             priority, policy_same_version_update, language,
                             std::move(state_update), std::move(callback)));
}

// Returns true after answering `callback` itself, consuming the callbacks passed by reference; on
// false they are left for the caller to use.
bool UpdateServiceImplImpl::AnswerUnregisteredOrDisabled(
    const char* operation, const std::string& app_id, Priority priority,
    const std::string& language, StateChangeCallback& state_update,
    Callback& callback) {
  // An app without a valid stored version counts as unregistered and is answered with
  // kInvalidArgument.
  if (!config_->GetPersistedData()->GetProductVersion(app_id).IsValid()) {
    VLOG(1) << operation << ": App not registered: " << app_id;
    std::move(callback).Run(Result::kInvalidArgument);
    return true;
  }
  int32_t policy = 0;
  // Policy is checked as a non-install; `policy` receives the value handed on to
  // HandleUpdateDisabledByPolicy.
  if (!PolicyDisablesUpdate(app_id, priority, /*is_install=*/false, policy)) {
    return false;
  }
  HandleUpdateDisabledByPolicy(app_id, policy, /*is_install=*/false, language,
                               std::move(state_update), std::move(callback));
  return true;
}

void UpdateServiceImplImpl::CheckForUpdateImpl(
    const std::string& app_id, Priority priority,
    PolicySameVersionUpdate policy_same_version_update,
    const std::string& language, StateChangeCallback state_update,
    Callback callback) {
  VLOG(1) << "CheckForUpdateImpl: " << app_id;
  if (AnswerUnregisteredOrDisabled("CheckForUpdateImpl", app_id, priority,
                                   language, state_update, callback)) {
    return;
  }
  // The metered-network check decides update_blocked, which reaches IsUpdateDisabled through the
  // components callback.
  CheckMeteredNetworkBlock(
      priority,
      base::BindOnce(
          &UpdateServiceImplImpl::OnShouldBlockCheckForUpdateForMeteredNetwork,
          base::RefPtr<UpdateServiceImplImpl>(this), app_id, priority,
          policy_same_version_update, language, std::move(state_update),
          std::move(callback)));
}

void UpdateServiceImplImpl::OnShouldBlockCheckForUpdateForMeteredNetwork(
    const std::string& app_id, Priority priority,
    PolicySameVersionUpdate policy_same_version_update,
    const std::string& language, StateChangeCallback state_update,
    Callback callback, bool update_blocked) {
  // The engine call is posted to the main sequence; no install data is passed, and the priority
  // sets both the install source and the foreground flag.
  main_task_runner_->PostTask(
      FROM_HERE,
      base::BindOnce(
          &update_client::UpdateClient::CheckForUpdate, update_client_, app_id,
          MakeComponentsCallback(*config_, {}, {}, InstallSourceFor(priority),
                                 priority, update_blocked,
                                 policy_same_version_update),
          MakeEngineStateCallback(config_, config_->GetPersistedData(),
                                  /*new_install=*/false, language,
                                  std::move(state_update)),
          IsForeground(priority), MakeEngineCallback(std::move(callback))));
}

void UpdateServiceImplImpl::Update(
    const std::string& app_id, const std::string& install_data_index,
    Priority priority, PolicySameVersionUpdate policy_same_version_update,
    const std::string& language, StateChangeCallback state_update,
    Callback callback) {
  VLOG(1) << "Update";
  std::map<std::string, UpdateEndEvent> end_events;
  // The start event is written now and its end event kept for RecordInHistory, so the history
  // shows the request even if the pre-steps or checks stop it.
  end_events.emplace(app_id, UpdateStartEvent()
                                 .SetAppId(app_id)
                                 .SetPriority(priority)
                                 .WriteAsyncAndReturnEnd());
  // A single app, so by_app_id is false: every state, whatever its app_id, goes to this event.
  RecordingCallbacks recording = RecordInHistory(
      std::move(end_events), /*by_app_id=*/false, RecordUpdate(),
      FinishUpdate(), std::move(state_update), std::move(callback));
  RunPreSteps(
      kFetchReasonUpdate,
      base::BindOnce(&UpdateServiceImplImpl::UpdateImpl,
                     base::RefPtr<UpdateServiceImplImpl>(this), app_id,
                     install_data_index, priority, policy_same_version_update,
                     language, std::move(recording.state_update),
                     std::move(recording.callback)));
}

void UpdateServiceImplImpl::UpdateImpl(
    const std::string& app_id, const std::string& install_data_index,
    Priority priority, PolicySameVersionUpdate policy_same_version_update,
    const std::string& language, StateChangeCallback state_update,
    Callback callback) {
  VLOG(1) << "UpdateImpl";
  // An unregistered or disabled app completes through the recording callback, so its end event is
  // still written.
  if (AnswerUnregisteredOrDisabled("UpdateImpl", app_id, priority, language,
                                   state_update, callback)) {
    return;
  }
  // The install data index is keyed by this app id so that the app's installer finds it; no client
  // install data is sent for updates.
  CheckMeteredNetworkBlock(
      priority,
      base::BindOnce(
          &UpdateServiceImplImpl::OnShouldBlockUpdateForMeteredNetwork,
          base::RefPtr<UpdateServiceImplImpl>(this),
          std::vector<std::string>{app_id},
          std::map<std::string, std::string>(),
          std::map<std::string, std::string>{{app_id, install_data_index}},
          priority, policy_same_version_update, language,
          std::move(state_update), std::move(callback)));
}

void UpdateServiceImplImpl::OnShouldBlockUpdateForMeteredNetwork(
    const std::vector<std::string>& app_ids,
    const std::map<std::string, std::string>& app_client_install_data,
    const std::map<std::string, std::string>& app_install_data_index,
    Priority priority, PolicySameVersionUpdate policy_same_version_update,
    const std::string& language, StateChangeCallback state_update,
    Callback callback, bool update_blocked) {
  // Shared by Update and UpdateAll: the engine gets the whole id list at once and reports one
  // completion for all of them.
  main_task_runner_->PostTask(
      FROM_HERE,
      base::BindOnce(
          &update_client::UpdateClient::Update, update_client_, app_ids,
          MakeComponentsCallback(*config_, app_client_install_data,
                                 app_install_data_index,
                                 InstallSourceFor(priority), priority,
                                 update_blocked, policy_same_version_update),
          MakeEngineStateCallback(config_, config_->GetPersistedData(),
                                  /*new_install=*/false, language,
                                  std::move(state_update)),
          IsForeground(priority), MakeEngineCallback(std::move(callback))));
}

void UpdateServiceImplImpl::UpdateAll(StateChangeCallback state_update,
                                      Callback callback) {
  VLOG(1) << "UpdateAll";
  base::RefPtr<PersistedData> persisted_data = config_->GetPersistedData();
  // Ids come from persisted data at call time; apps registered later join only a later run.
  const std::vector<std::string> app_ids = persisted_data->GetAppIds();
  bool updater_registered = false;
  for (const std::string& app_id : app_ids) {
    if (AppIdsEqual(app_id, kUpdaterAppId)) updater_registered = true;
  }
  // The periodic run registers the updater; without it the other apps are
  // still updated.
  if (!updater_registered) LOG(WARNING) << "UpdateAll: updater not registered.";

  std::map<std::string, UpdateEndEvent> end_events;
  for (const std::string& app_id : app_ids) {
    // A repeated id writes a second start event but keeps only the later end event; every start
    // event is written before any engine work.
    end_events.insert_or_assign(app_id, UpdateStartEvent()
                                            .SetAppId(app_id)
                                            .SetPriority(Priority::kBackground)
                                            .WriteAsyncAndReturnEnd());
  }
  // A successful run is the last check, recorded before the caller hears.
  Callback checked_callback = base::BindOnce(
      [](base::RefPtr<PersistedData> persisted_data, Callback callback,
         Result result) {
        // Only full success records the time; the recording wrapper finishes and writes the end
        // events before this runs.
        if (result == Result::kSuccess) {
          persisted_data->SetLastChecked(base::TimeNowFromSystemTime());
          VLOG(1) << "last_checked updated.";
        }
        std::move(callback).Run(result);
      },
      persisted_data, std::move(callback));
  RecordingCallbacks recording = RecordInHistory(
      std::move(end_events), /*by_app_id=*/true, RecordUpdate(), FinishUpdate(),
      std::move(state_update), std::move(checked_callback));
  // UpdateAll runs no pre-steps. It goes straight to the metered-network check as a background
  // run, with no install data, no same-version updates and no language.
  CheckMeteredNetworkBlock(
      Priority::kBackground,
      base::BindOnce(
          &UpdateServiceImplImpl::OnShouldBlockUpdateForMeteredNetwork,
          base::RefPtr<UpdateServiceImplImpl>(this), app_ids,
          std::map<std::string, std::string>(),
          std::map<std::string, std::string>(), Priority::kBackground,
          PolicySameVersionUpdate::kNotAllowed, std::string(),
          std::move(recording.state_update), std::move(recording.callback)));
}

void UpdateServiceImplImpl::Install(const RegistrationRequest& registration,
                                    const std::string& client_install_data,
                                    const std::string& install_data_index,
                                    Priority priority,
                                    const std::string& language,
                                    StateChangeCallback state_update,
                                    Callback callback) {
  VLOG(1) << "Install";
  // The install registers the request: it passes the same test as
  // RegisterApp.
  if (!IsRegistrationSafeToStore(registration)) {
    LOG(WARNING) << "Refusing to install app " << registration.app_id
                 << ": its id or a path could name another app's data.";
    main_task_runner_->PostTask(
        FROM_HERE,
        base::BindOnce(std::move(callback), Result::kInvalidArgument));
    return;
  }
  std::map<std::string, InstallEndEvent> end_events;
  end_events.emplace(registration.app_id, InstallStartEvent()
                                              .SetAppId(registration.app_id)
                                              .WriteAsyncAndReturnEnd());
  // Install's record keeps only errors, and its finish stores the version read from persisted data
  // when the call completes, whatever the result.
  RecordingCallbacks recording = RecordInHistory(
      std::move(end_events), /*by_app_id=*/false,
      base::BindRepeating([](InstallEndEvent* event, const UpdateState& state) {
        if (state.error_category != UpdateService::ErrorCategory::kNone) {
          event->AddError({static_cast<int32_t>(state.error_category),
                           state.error_code, state.extra_code1});
        }
      }),
      base::BindRepeating(
          [](base::RefPtr<PersistedData> persisted_data, std::string app_id,
             InstallEndEvent* event, Result) {
            event->SetVersion(
                persisted_data->GetProductVersion(app_id).GetString());
          },
          config_->GetPersistedData(), registration.app_id),
      std::move(state_update), std::move(callback));
  RunPreSteps(
      kFetchReasonOnDemand,
      base::BindOnce(&UpdateServiceImplImpl::InstallImpl,
                     base::RefPtr<UpdateServiceImplImpl>(this), registration,
                     client_install_data, install_data_index, priority,
                     language, std::move(recording.state_update),
                     std::move(recording.callback)));
}

void UpdateServiceImplImpl::InstallImpl(const RegistrationRequest& registration,
                                        const std::string& client_install_data,
                                        const std::string& install_data_index,
                                        Priority priority,
                                        const std::string& language,
                                        StateChangeCallback state_update,
                                        Callback callback) {
  VLOG(1) << "InstallImpl";
  const std::string& app_id = registration.app_id;
  int32_t policy = 0;
  // Install policy is checked with is_install true; a disabled install ends before anything is
  // registered.
  if (PolicyDisablesUpdate(app_id, priority, /*is_install=*/true, policy)) {
    HandleUpdateDisabledByPolicy(app_id, policy, /*is_install=*/true, language,
                                 std::move(state_update), std::move(callback));
    return;
  }
  base::RefPtr<PersistedData> persisted_data = config_->GetPersistedData();
  // As in RegisterApp, any app outside the updater family sets the had-apps mark.
  if (!IsUpdaterFamilyAppId(app_id)) persisted_data->SetHadApps();
  // A valid stored version means the app was registered before; this decides both how it is
  // re-registered and the new_install flag.
  const bool registered_before =
      persisted_data->GetProductVersion(app_id).IsValid();
  // A known app is re-registered with only its id, language, ap and install id.
  if (registered_before) {
    RegistrationRequest update;
    update.app_id = app_id;
    update.lang = language;
    update.ap = registration.ap;
    update.install_id = registration.install_id;
    persisted_data->RegisterApp(update);
  } else {
    // A new app is registered with the whole request, its language replaced by the call's.
    RegistrationRequest request = registration;
    request.lang = language;
    persisted_data->RegisterApp(request);
  }

  // The placeholder entry exists before Install is called, so `done` has an entry to erase;
  // multimap entries let several installs of one app coexist.
  const CancellationTable::iterator entry =
      cancellation_callbacks_.insert({app_id, base::DoNothing()});
  update_client::CompletionCallback done = base::BindOnce(
      [](base::RefPtr<UpdateServiceImplImpl> self,
         CancellationTable::iterator entry, Callback callback,
         update_client::Error error) {
        // The caller hears the result first, then the entry is removed, so CancelInstalls no
        // longer reaches this install.
        std::move(callback).Run(ResultFromEngineError(error));
        self->cancellation_callbacks_.erase(entry);
      },
      base::RefPtr<UpdateServiceImplImpl>(this), entry, std::move(callback));
  // Install returns the cancel closure that replaces the placeholder; install data and index are
  // keyed by this app id, the source is the tagged install, nothing is blocked and same-version
  // installs are allowed.
  entry->second = update_client_->Install(
      app_id,
      MakeComponentsCallback(
          *config_, {{app_id, client_install_data}},
          {{app_id, install_data_index}}, kInstallSourceTaggedInstall, priority,
          /*update_blocked=*/false, PolicySameVersionUpdate::kAllowed),
      MakeEngineStateCallback(config_, persisted_data,
                              /*new_install=*/!registered_before, language,
                              std::move(state_update)),
      std::move(done));
}

void UpdateServiceImplImpl::RunInstaller(
    const std::string& app_id, const base::FilePath& installer_path,
    const std::string& install_args, const std::string& install_data,
    const std::string& install_settings, const std::string& language,
    StateChangeCallback state_update, Callback callback) {
  VLOG(1) << "RunInstaller: " << app_id << ": "
          << base::WideToUtf8(installer_path.value()) << ": " << install_args
          << ": " << install_data << ": " << install_settings;
  // Runs the inconsistent-apps task and an on-demand policy fetch before RunInstallerImpl.
  RunPreSteps(kFetchReasonOnDemand,
              base::BindOnce(&UpdateServiceImplImpl::RunInstallerImpl,
                             base::RefPtr<UpdateServiceImplImpl>(this), app_id,
                             installer_path, install_args, install_data,
                             install_settings, language,
                             std::move(state_update), std::move(callback)));
}

void UpdateServiceImplImpl::AddPeriodicTasks(
    std::vector<base::OnceClosure> tasks) {
  // Tasks run one at a time from tasks_; a new chain starts only when the queue was empty,
  // otherwise new tasks wait behind the running one, and adding none starts nothing.
  const bool was_empty = tasks_.empty();
  for (base::OnceClosure& task : tasks) tasks_.push_back(std::move(task));
  if (was_empty && !tasks_.empty()) TaskStart();
}

// Posts the front task after the configurator's randomized delay; the chain moves on only when
// TaskDone is called.
void UpdateServiceImplImpl::TaskStart() {
  // The slot stays, empty, until the task reports done.
  main_task_runner_->PostDelayedTask(FROM_HERE, std::move(tasks_.front()),
                                     config_->RandomizedStartDelay());
}

void UpdateServiceImplImpl::TaskDone() {
  // Drops the finished task's slot, then starts the next after a fresh delay; an empty queue
  // leaves the chain idle until AddPeriodicTasks.
  tasks_.pop_front();
  if (!tasks_.empty()) TaskStart();
}

}  // namespace updater
