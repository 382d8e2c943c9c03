/*
 * Receives the COM calls that clients make on the updater objects and passes each one to the
 * update service. Each method checks its arguments on the calling COM thread. The admin-only
 * methods (RegisterApp2, Install2 and RunInstaller2) also check the caller there. The method then
 * posts the work with AppServerPostRpcTask and returns S_OK, so the outcome reaches the client
 * only through its callback or observer. The posted task runs on the main sequence, fetches the
 * service from the app server singleton and, when the server holds none, answers with a fallback
 * result. Each call's answers go through a pooled sequence created for that call, so one call's
 * state reports and completion reach the client in the order they were posted.
 */
#include "updater/app/server/win/updater_impl.h"

#include <wrl/client.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/memory/ref_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/thread_pool.h"
#include "base/utf_string_conversions.h"
#include "base/win/com_server_module.h"
#include "base/win/variant_vector.h"
#include "updater/app/server/win/app_server_win.h"
#include "updater/app/server/win/com_arguments.h"
#include "updater/app/server/win/state_objects.h"
#include "updater/update_service.h"
#include "updater/update_service_internal.h"
#include "updater/updater_version.h"
#include "updater/util/util.h"
#include "updater/util/win_util.h"

namespace updater {
namespace {

using Microsoft::WRL::ComPtr;
using Result = UpdateService::Result;

// The cast to unsigned long makes a failing (negative) HRESULT print as eight hex digits rather
// than with a sign, so 0x80070057 logs as "80070057"; 16 bytes hold those eight digits plus the
// terminator.
std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof(text), "%lx", static_cast<unsigned long>(hr));
  return text;
}

// The sequence that carries every answer of one call, in posting order.
base::RefPtr<base::SequencedTaskRunner> MakeCallbackRunner() {
  // A new sequence is made for each call, so a client callback that stalls holds up only that
  // call's answers. kBlockShutdown means a task already posted here still runs before shutdown
  // finishes, so a completion that has been posted is still delivered.
  return base::CreatePoolSequencedTaskRunner(
      base::TaskTraits().WithMayBlock().WithShutdownBehavior(
          base::TaskShutdownBehavior::kBlockShutdown));
}

// A callback that posts `callback` with its argument to `runner`.
template <typename Arg>
base::OnceCallback<void(Arg)> BindPostTaskResultCallback(
    base::RefPtr<base::SequencedTaskRunner> runner,
    base::OnceCallback<void(Arg)> callback, const base::Location& location) {
  // The returned callback only posts: the result is moved into a task for `runner`, so `callback`
  // runs on that sequence and never on the sequence that produced the result.
  return base::BindOnce(
      [](base::RefPtr<base::SequencedTaskRunner> runner,
         base::OnceCallback<void(Arg)> callback, base::Location location,
         Arg result) {
        runner->PostTask(
            location, base::BindOnce(std::move(callback), std::move(result)));
      },
      std::move(runner), std::move(callback), location);
}

// The closure counterpart of BindPostTaskResultCallback, for completions that carry no value.
base::OnceClosure WrapCallbackToPostTo(
    base::RefPtr<base::SequencedTaskRunner> runner, base::OnceClosure callback,
    const base::Location& location) {
  return base::BindOnce(
      [](base::RefPtr<base::SequencedTaskRunner> runner,
         base::OnceClosure callback, base::Location location) {
        runner->PostTask(location, std::move(callback));
      },
      std::move(runner), std::move(callback), location);
}

// Forwards the update service's states of one call to the client's
// observer, skipping a download state whose progress did not change. Lives
// in the state callback; used on the main sequence only.
class StateChangeForwarder {
 public:
  StateChangeForwarder(base::RefPtr<base::SequencedTaskRunner> runner,
                       ComPtr<IUpdaterObserver> observer)
      : runner_(std::move(runner)), observer_(std::move(observer)) {}

  // Called on the main sequence for each state the service reports; wraps the state in a COM
  // object there and posts the client's OnStateChange to the call's runner.
  void OnStateChange(const UpdateService::UpdateState& state) {
    const int progress =
        GetDownloadProgress(state.downloaded_bytes, state.total_bytes);
    // Only repeated download progress is filtered. Two kDownloading states that both map to 40
    // send the client one report; a state of any other kind is always forwarded, even when it
    // repeats.
    if (state.state == UpdateService::UpdateState::State::kDownloading &&
        last_progress_ && *last_progress_ == progress) {
      return;
    }
    // Recorded for every state that gets this far, including those that are not downloads, so the
    // next download state is compared against the latest report.
    last_progress_ = progress;
    ComPtr<UpdateStateImpl> made;
    // A state that cannot be wrapped is dropped without telling the client; the operation itself
    // goes on.
    if (FAILED(base::win::MakeAndInitialize<UpdateStateImpl>(&made, state)))
      return;
    ComPtr<IUpdateState> state_object(made.Get());
    // Posted to the same runner as the completion, so every state forwarded before the service
    // completes reaches the client ahead of OnComplete.
    runner_->PostTask(
        FROM_HERE,
        base::BindOnce(
            [](ComPtr<IUpdaterObserver> observer,
               ComPtr<IUpdateState> state_object) {
              // The observer's answer is only logged; a failing observer does not cancel the
              // operation or stop later reports.
              const HRESULT hr = observer->OnStateChange(state_object.Get());
              VLOG(4) << "IUpdaterObserver::OnStateChange returned " << Hex(hr);
            },
            observer_, std::move(state_object)));
  }

 private:
  const base::RefPtr<base::SequencedTaskRunner> runner_;
  const ComPtr<IUpdaterObserver> observer_;
  // Empty until the first forwarded state, so the first download report is never skipped.
  std::optional<int32_t> last_progress_;
};

UpdateService::StateChangeCallback MakeStateCallback(
    base::RefPtr<base::SequencedTaskRunner> runner,
    ComPtr<IUpdaterObserver> observer) {
  // The forwarder is shared, so every copy of this repeating callback updates one `last_progress_`
  // and the filtering holds across the whole call.
  return base::BindRepeating(
      [](std::shared_ptr<StateChangeForwarder> forwarder,
         const UpdateService::UpdateState& state) {
        forwarder->OnStateChange(state);
      },
      std::make_shared<StateChangeForwarder>(std::move(runner),
                                             std::move(observer)));
}

// The observer's completion, posted to `runner`.
UpdateService::Callback MakeObserverCompletion(
    base::RefPtr<base::SequencedTaskRunner> runner,
    ComPtr<IUpdaterObserver> observer, const char* prefix) {
  // The result is moved to `runner` before OnComplete is built. Because the states and this
  // completion share the runner, OnComplete is the last thing the client hears for the call.
  return BindPostTaskResultCallback(
      std::move(runner),
      base::BindOnce(
          [](ComPtr<IUpdaterObserver> observer, const char* prefix,
             Result result) {
            ComPtr<CompleteStatusImpl> status;
            // The status code is the service's Result cast to LONG, with an empty message. If the
            // status object cannot be made, the client never receives OnComplete.
            if (FAILED(base::win::MakeAndInitialize<CompleteStatusImpl>(
                    &status, static_cast<LONG>(result), std::wstring()))) {
              return;
            }
            const HRESULT hr = observer->OnComplete(status.Get());
            VLOG(2) << prefix << "IUpdaterObserver::OnComplete returned "
                    << Hex(hr);
          },
          std::move(observer), prefix),
      FROM_HERE);
}

// The main-sequence half of a call that reports to an observer: `work`
// starts the operation on the service; without one the client hears only
// kServiceStopped.
using ObserverWork =
    base::OnceCallback<void(UpdateService&, UpdateService::StateChangeCallback,
                            UpdateService::Callback)>;

// Builds both of the call's answer paths on the COM thread before posting, so the runner exists
// even when the service turns out to be gone.
void PostObserverCall(ComPtr<IUpdaterObserver> observer, const char* prefix,
                      bool forward_states, ObserverWork work) {
  base::RefPtr<base::SequencedTaskRunner> runner = MakeCallbackRunner();
  UpdateService::StateChangeCallback states =
      forward_states
          ? MakeStateCallback(runner, observer)
          : base::BindRepeating([](const UpdateService::UpdateState&) {});
  UpdateService::Callback completion =
      MakeObserverCompletion(runner, std::move(observer), prefix);
  // Only `work`, `states` and `completion` cross to the main sequence; the arguments the client
  // passed were already converted and bound into `work` by value.
  AppServerPostRpcTask(base::BindOnce(
      [](ObserverWork work, UpdateService::StateChangeCallback states,
         UpdateService::Callback completion) {
        base::RefPtr<UpdateService> service =
            GetAppServerSingleton()->update_service();
        // The server may hold no update service, for example while it is stopping. The client then
        // still gets exactly one completion, kServiceStopped, through the same runner.
        if (!service) {
          std::move(completion).Run(Result::kServiceStopped);
          return;
        }
        std::move(work).Run(*service, std::move(states), std::move(completion));
      },
      std::move(work), std::move(states), std::move(completion)));
}

// An IUpdaterCallback's completion with an integer result, posted to a
// runner of its own.
base::OnceCallback<void(int32_t)> MakeIntCompletion(
    ComPtr<IUpdaterCallback> callback, const char* prefix) {
  // Used by calls with an integer result. Such calls report no progress, so a private runner is
  // enough to keep the client's Run off the main sequence.
  return BindPostTaskResultCallback(
      MakeCallbackRunner(),
      base::BindOnce(
          [](ComPtr<IUpdaterCallback> callback, const char* prefix,
             int32_t result) {
            const HRESULT hr = callback->Run(result);
            VLOG(2) << prefix << "IUpdaterCallback::Run returned " << Hex(hr);
          },
          std::move(callback), prefix),
      FROM_HERE);
}

UpdateService::PolicySameVersionUpdate SameVersionPolicy(LONG allowed) {
  // Any nonzero value allows a same-version update; 0 forbids it. So 1 and 2 both map to kAllowed.
  return allowed ? UpdateService::PolicySameVersionUpdate::kAllowed
                 : UpdateService::PolicySameVersionUpdate::kNotAllowed;
}

}  // namespace

// Only logs which process made the object; creation never fails here.
HRESULT UpdaterImpl::RuntimeClassInitialize() {
  VLOG(2) << "RuntimeClassInitialize";
  LogComCallerProcess("updater::UpdaterImpl::RuntimeClassInitialize");
  return S_OK;
}

// Answers for IUpdater under both its scope-neutral id and the id of this server's scope. Every
// other id, including the other scope's IUpdater id, goes to DynamicIIDsImpl<IUpdater2>.
IFACEMETHODIMP UpdaterImpl::QueryInterface(REFIID requested, void** object) {
  if (!object) return E_POINTER;
  const IID& updater_scope_iid = IsSystemScope()
                                     ? ScopedInterfaceIds<IUpdater>::System()
                                     : ScopedInterfaceIds<IUpdater>::User();
  if (requested == __uuidof(IUpdater) || requested == updater_scope_iid) {
    *object = static_cast<IUpdater*>(this);
    // COM requires the returned pointer to carry a reference, which the caller later releases.
    AddRef();
    return S_OK;
  }
  return DynamicIIDsImpl<IUpdater2>::QueryInterface(requested, object);
}

IFACEMETHODIMP UpdaterImpl::GetVersion(BSTR* version) {
  VLOG(2) << "GetVersion";
  if (!version) return E_INVALIDARG;
  // The version is converted to UTF-16 because a BSTR holds wide characters; the caller owns and
  // frees the returned BSTR.
  const std::wstring text = base::Utf8ToWide(GetUpdaterVersion().GetString());
  *version = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  // SysAllocStringLen returns null when allocation fails, which is reported as E_OUTOFMEMORY.
  return *version ? S_OK : E_OUTOFMEMORY;
}

IFACEMETHODIMP UpdaterImpl::FetchPolicies(IUpdaterCallback* callback) {
  VLOG(2) << "FetchPolicies";
  if (!callback) return E_INVALIDARG;
  AppServerPostRpcTask(base::BindOnce(
      [](base::OnceCallback<void(int32_t)> completion) {
        base::RefPtr<UpdateService> service =
            GetAppServerSingleton()->update_service();
        // With no service the client's callback receives -1 instead of a fetch result.
        if (!service) {
          std::move(completion).Run(-1);
          return;
        }
        // A client-requested fetch always uses the kOnDemand reason; the client cannot choose
        // another one.
        service->FetchPolicies(
            static_cast<int32_t>(PolicyFetchReason::kOnDemand),
            std::move(completion));
      },
      MakeIntCompletion(ComPtr<IUpdaterCallback>(callback),
                        "IUpdaterImpl::FetchPolicies. ")));
  return S_OK;
}

IFACEMETHODIMP UpdaterImpl::RegisterApp(const WCHAR* app_id,
                                        const WCHAR* brand_code,
                                        const WCHAR* brand_path,
                                        const WCHAR* tag, const WCHAR* version,
                                        const WCHAR* existence_checker_path,
                                        IUpdaterCallback* callback) {
  VLOG(2) << "RegisterApp";
  // The older method; it passes a null install id, and RegisterApp2 hands that to
  // MakeRegistrationRequest.
  return RegisterApp2(app_id, brand_code, brand_path, tag, version,
                      existence_checker_path, nullptr, callback);
}

IFACEMETHODIMP UpdaterImpl::RegisterApp2(
    const WCHAR* app_id, const WCHAR* brand_code, const WCHAR* brand_path,
    const WCHAR* tag, const WCHAR* version, const WCHAR* existence_checker_path,
    const WCHAR* install_id, IUpdaterCallback* callback) {
  VLOG(2) << "RegisterApp2";
  // The caller check comes before any argument check, so a caller that is not an admin gets
  // E_ACCESSDENIED even when its arguments are bad.
  if (FAILED(CheckCOMCallerAdmin())) return E_ACCESSDENIED;
  if (!callback) return E_INVALIDARG;
  std::optional<RegistrationRequest> request =
      MakeRegistrationRequest(app_id, brand_code, brand_path, tag, version,
                              existence_checker_path, install_id);
  // MakeRegistrationRequest turns all the registration fields into one request; if it returns
  // nothing, E_INVALIDARG is returned and nothing is posted.
  if (!request) return E_INVALIDARG;
  AppServerPostRpcTask(base::BindOnce(
      [](RegistrationRequest request,
         base::OnceCallback<void(int32_t)> completion) {
        base::RefPtr<UpdateService> service =
            GetAppServerSingleton()->update_service();
        if (!service) {
          // Same fallback as FetchPolicies: -1 when the server holds no update service.
          std::move(completion).Run(-1);
          return;
        }
        service->RegisterApp(request, std::move(completion));
      },
      std::move(*request),
      MakeIntCompletion(ComPtr<IUpdaterCallback>(callback), "operator() ")));
  return S_OK;
}

IFACEMETHODIMP UpdaterImpl::RunPeriodicTasks(IUpdaterCallback* callback) {
  VLOG(2) << "RunPeriodicTasks";
  if (!callback) return E_INVALIDARG;
  // The client's callback always receives 0: after the periodic tasks finish, or at once when
  // there is no service. Its returned HRESULT is ignored.
  base::OnceClosure completion = WrapCallbackToPostTo(
      MakeCallbackRunner(),
      base::BindOnce(
          [](ComPtr<IUpdaterCallback> callback) { callback->Run(0); },
          ComPtr<IUpdaterCallback>(callback)),
      FROM_HERE);
  AppServerPostRpcTask(base::BindOnce(
      [](base::OnceClosure completion) {
        base::RefPtr<UpdateService> service =
            GetAppServerSingleton()->update_service();
        if (!service) {
          std::move(completion).Run();
          return;
        }
        service->RunPeriodicTasks(std::move(completion));
      },
      std::move(completion)));
  return S_OK;
}

IFACEMETHODIMP UpdaterImpl::CheckForUpdate(const WCHAR* app_id, LONG priority,
                                           LONG same_version_update_allowed,
                                           IUpdaterObserver* observer) {
  VLOG(2) << "CheckForUpdate";
  // Forwards an empty language, the same as a client that names none.
  return CheckForUpdate2(app_id, priority, same_version_update_allowed, L"",
                         observer);
}

IFACEMETHODIMP UpdaterImpl::CheckForUpdate2(const WCHAR* app_id, LONG priority,
                                            LONG same_version_update_allowed,
                                            const WCHAR* language,
                                            IUpdaterObserver* observer) {
  VLOG(2) << "CheckForUpdate2";
  if (!observer) return E_INVALIDARG;
  // The app id is required and limited to kMaxStringLength. Any failed conversion here or below
  // rejects the whole call with E_INVALIDARG before anything is posted.
  std::optional<std::string> app = ToRequiredUtf8(app_id, kMaxStringLength);
  if (!app) return E_INVALIDARG;
  std::optional<std::string> lang =
      ToOptionalUtf8(language, kMaxLanguageLength);
  if (!lang) return E_INVALIDARG;
  // The converted values are bound by value into `work`, so the client's WCHAR buffers need not
  // outlive this method.
  PostObserverCall(
      ComPtr<IUpdaterObserver>(observer), "IUpdaterImpl::CheckForUpdate. ",
      /*forward_states=*/true,
      base::BindOnce(
          [](std::string app, LONG priority,
             UpdateService::PolicySameVersionUpdate policy, std::string lang,
             UpdateService& service, UpdateService::StateChangeCallback states,
             UpdateService::Callback completion) {
            // The client's LONG priority is cast straight to UpdateService::Priority.
            service.CheckForUpdate(
                app, static_cast<UpdateService::Priority>(priority), policy,
                lang, std::move(states), std::move(completion));
          },
          std::move(*app), priority,
          SameVersionPolicy(same_version_update_allowed), std::move(*lang)));
  return S_OK;
}

IFACEMETHODIMP UpdaterImpl::Update(const WCHAR* app_id,
                                   const WCHAR* install_data_index,
                                   LONG priority,
                                   LONG same_version_update_allowed,
                                   IUpdaterObserver* observer) {
  VLOG(2) << "Update";
  // Forwards an empty language to Update2.
  return Update2(app_id, install_data_index, priority,
                 same_version_update_allowed, L"", observer);
}

IFACEMETHODIMP UpdaterImpl::Update2(const WCHAR* app_id,
                                    const WCHAR* install_data_index,
                                    LONG priority,
                                    LONG same_version_update_allowed,
                                    const WCHAR* language,
                                    IUpdaterObserver* observer) {
  VLOG(2) << "Update2";
  if (!observer) return E_INVALIDARG;
  std::optional<std::string> app = ToRequiredUtf8(app_id, kMaxStringLength);
  if (!app) return E_INVALIDARG;
  std::optional<std::string> index =
      ToOptionalUtf8(install_data_index, kMaxStringLength);
  if (!index) return E_INVALIDARG;
  std::optional<std::string> lang =
      ToOptionalUtf8(language, kMaxLanguageLength);
  if (!lang) return E_INVALIDARG;
  PostObserverCall(
      ComPtr<IUpdaterObserver>(observer), "IUpdaterImpl::Update. ",
      /*forward_states=*/true,
      base::BindOnce(
          [](std::string app, std::string index, LONG priority,
             UpdateService::PolicySameVersionUpdate policy, std::string lang,
             UpdateService& service, UpdateService::StateChangeCallback states,
             UpdateService::Callback completion) {
            // The service receives the app, the install-data index, priority, policy and language
            // in that order; `states` and `completion` come from PostObserverCall.
            service.Update(
                app, index, static_cast<UpdateService::Priority>(priority),
                policy, lang, std::move(states), std::move(completion));
          },
          std::move(*app), std::move(*index), priority,
          SameVersionPolicy(same_version_update_allowed), std::move(*lang)));
  return S_OK;
}

IFACEMETHODIMP UpdaterImpl::UpdateAll(IUpdaterObserver* observer) {
  VLOG(2) << "UpdateAll";
  if (!observer) return E_INVALIDARG;
  // UpdateAll forwards no states, so the observer is told only the final result of updating all
  // apps.
  PostObserverCall(
      ComPtr<IUpdaterObserver>(observer), "IUpdaterImpl::UpdateAll. ",
      /*forward_states=*/false,
      base::BindOnce([](UpdateService& service,
                        UpdateService::StateChangeCallback states,
                        UpdateService::Callback completion) {
        service.UpdateAll(std::move(states), std::move(completion));
      }));
  return S_OK;
}

IFACEMETHODIMP UpdaterImpl::Install(
    const WCHAR* app_id, const WCHAR* brand_code, const WCHAR* brand_path,
    const WCHAR* tag, const WCHAR* version, const WCHAR* existence_checker_path,
    const WCHAR* client_install_data, const WCHAR* install_data_index,
    LONG priority, IUpdaterObserver* observer) {
  VLOG(2) << "Install";
  // The older method; it passes an empty install id and an empty language, which take the
  // install_id and language places in Install2's argument order.
  return Install2(app_id, brand_code, brand_path, tag, version,
                  existence_checker_path, client_install_data,
                  install_data_index, L"", priority, L"", observer);
}

IFACEMETHODIMP UpdaterImpl::Install2(
    const WCHAR* app_id, const WCHAR* brand_code, const WCHAR* brand_path,
    const WCHAR* tag, const WCHAR* version, const WCHAR* existence_checker_path,
    const WCHAR* client_install_data, const WCHAR* install_data_index,
    const WCHAR* install_id, LONG priority, const WCHAR* language,
    IUpdaterObserver* observer) {
  VLOG(2) << "Install2";
  // Installing changes the machine, so only an admin caller may use it; this check runs before any
  // argument is converted.
  if (FAILED(CheckCOMCallerAdmin())) return E_ACCESSDENIED;
  if (!observer) return E_INVALIDARG;
  std::optional<RegistrationRequest> request =
      MakeRegistrationRequest(app_id, brand_code, brand_path, tag, version,
                              existence_checker_path, install_id);
  if (!request) return E_INVALIDARG;
  std::optional<std::string> install_data =
      ToOptionalUtf8(client_install_data, kMaxStringLength);
  if (!install_data) return E_INVALIDARG;
  std::optional<std::string> index =
      ToOptionalUtf8(install_data_index, kMaxStringLength);
  if (!index) return E_INVALIDARG;
  std::optional<std::string> lang =
      ToOptionalUtf8(language, kMaxLanguageLength);
  if (!lang) return E_INVALIDARG;
  PostObserverCall(
      ComPtr<IUpdaterObserver>(observer), "IUpdaterImpl::Install. ",
      /*forward_states=*/true,
      base::BindOnce(
          [](RegistrationRequest request, std::string install_data,
             std::string index, LONG priority, std::string lang,
             UpdateService& service, UpdateService::StateChangeCallback states,
             UpdateService::Callback completion) {
            // `request` carries the registration fields built by MakeRegistrationRequest;
            // `install_data` and `index` are the converted client install data and index.
            service.Install(request, install_data, index,
                            static_cast<UpdateService::Priority>(priority),
                            lang, std::move(states), std::move(completion));
          },
          std::move(*request), std::move(*install_data), std::move(*index),
          priority, std::move(*lang)));
  return S_OK;
}

// Needs no admin check and gives no callback. The client gets S_OK once the id converts, whether
// or not any install is cancelled.
IFACEMETHODIMP UpdaterImpl::CancelInstalls(const WCHAR* app_id) {
  VLOG(2) << "CancelInstalls";
  std::optional<std::string> app = ToRequiredUtf8(app_id, kMaxStringLength);
  if (!app) return E_INVALIDARG;
  AppServerPostRpcTask(base::BindOnce(
      [](std::string app) {
        // With no service the request is dropped quietly, since there is nobody to report to.
        if (base::RefPtr<UpdateService> service =
                GetAppServerSingleton()->update_service()) {
          service->CancelInstalls(app);
        }
      },
      std::move(*app)));
  return S_OK;
}

IFACEMETHODIMP UpdaterImpl::RunInstaller(const WCHAR* app_id,
                                         const WCHAR* installer_path,
                                         const WCHAR* install_args,
                                         const WCHAR* install_data,
                                         const WCHAR* install_settings,
                                         IUpdaterObserver* observer) {
  VLOG(2) << "RunInstaller";
  // Forwards an empty language to RunInstaller2.
  return RunInstaller2(app_id, installer_path, install_args, install_data,
                       install_settings, L"", observer);
}

IFACEMETHODIMP UpdaterImpl::RunInstaller2(
    const WCHAR* app_id, const WCHAR* installer_path, const WCHAR* install_args,
    const WCHAR* install_data, const WCHAR* install_settings,
    const WCHAR* language, IUpdaterObserver* observer) {
  VLOG(2) << "RunInstaller2";
  // Running an installer is admin-only, like Install2; the caller is checked before the path or
  // strings are looked at.
  if (FAILED(CheckCOMCallerAdmin())) return E_ACCESSDENIED;
  if (!observer) return E_INVALIDARG;
  std::optional<std::string> app = ToRequiredUtf8(app_id, kMaxStringLength);
  if (!app) return E_INVALIDARG;
  // The installer path is required; it is converted to a FilePath rather than UTF-8 because the
  // service takes a path.
  std::optional<base::FilePath> installer = ToRequiredFilePath(installer_path);
  if (!installer) return E_INVALIDARG;
  std::optional<std::string> args =
      ToOptionalUtf8(install_args, kMaxStringLength);
  if (!args) return E_INVALIDARG;
  std::optional<std::string> data =
      ToOptionalUtf8(install_data, kMaxStringLength);
  if (!data) return E_INVALIDARG;
  std::optional<std::string> settings =
      ToOptionalUtf8(install_settings, kMaxStringLength);
  if (!settings) return E_INVALIDARG;
  std::optional<std::string> lang =
      ToOptionalUtf8(language, kMaxLanguageLength);
  if (!lang) return E_INVALIDARG;
  PostObserverCall(
      ComPtr<IUpdaterObserver>(observer), "IUpdaterImpl::RunInstaller. ",
      /*forward_states=*/true,
      base::BindOnce(
          [](std::string app, base::FilePath installer, std::string args,
             std::string data, std::string settings, std::string lang,
             UpdateService& service, UpdateService::StateChangeCallback states,
             UpdateService::Callback completion) {
            // The arguments reach the service in the order they were converted, followed by
            // `states` and `completion`.
            service.RunInstaller(app, installer, args, data, settings, lang,
                                 std::move(states), std::move(completion));
          },
          std::move(*app), std::move(*installer), std::move(*args),
          std::move(*data), std::move(*settings), std::move(*lang)));
  return S_OK;
}

IFACEMETHODIMP UpdaterImpl::GetAppStates(IUpdaterAppStatesCallback* callback) {
  VLOG(2) << "GetAppStates";
  if (!callback) return E_INVALIDARG;
  using AppStates = std::vector<UpdateService::AppState>;
  // The completion is built on the COM thread with its own runner. On the main sequence it copies
  // the states into a task, so the client's array is built and delivered on that runner.
  base::OnceCallback<void(const AppStates&)> completion = base::BindOnce(
      [](base::RefPtr<base::SequencedTaskRunner> runner,
         ComPtr<IUpdaterAppStatesCallback> callback, const AppStates& states) {
        runner->PostTask(
            FROM_HERE,
            base::BindOnce(
                [](ComPtr<IUpdaterAppStatesCallback> callback,
                   AppStates states) {
                  base::win::VariantVector vector;
                  for (const UpdateService::AppState& state : states) {
                    // A state that cannot be wrapped as a COM object is skipped, so the array may
                    // hold fewer entries than the service reported.
                    ComPtr<UpdaterAppStateImpl> app_state;
                    if (SUCCEEDED(
                            base::win::MakeAndInitialize<UpdaterAppStateImpl>(
                                &app_state, state))) {
                      vector.Insert<VT_DISPATCH>(
                          static_cast<IDispatch*>(app_state.Get()));
                    }
                  }
                  // The client receives a SAFEARRAY of IDispatch app states. The VARIANT is
                  // cleared after Run, so the array and its references are released here and the
                  // client must copy what it keeps.
                  VARIANT variant = vector.TakeAsArrayVariant();
                  callback->Run(variant);
                  ::VariantClear(&variant);
                },
                std::move(callback), states));
      },
      MakeCallbackRunner(), ComPtr<IUpdaterAppStatesCallback>(callback));
  AppServerPostRpcTask(base::BindOnce(
      [](base::OnceCallback<void(const AppStates&)> completion) {
        base::RefPtr<UpdateService> service =
            GetAppServerSingleton()->update_service();
        if (!service) {
          // With no service the client still gets a callback, holding an empty array.
          std::move(completion).Run({});
          return;
        }
        service->GetAppStates(std::move(completion));
      },
      std::move(completion)));
  return S_OK;
}

// Like UpdaterImpl's, it only logs the calling process and always succeeds.
HRESULT UpdaterInternalImpl::RuntimeClassInitialize() {
  VLOG(2) << "RuntimeClassInitialize";
  LogComCallerProcess("updater::UpdaterInternalImpl::RuntimeClassInitialize");
  return S_OK;
}

namespace {

// Run and Hello: the client's callback receives 0 once the internal
// service is done, or at once when the server holds none.
HRESULT PostInternalCall(
    IUpdaterInternalCallback* callback, const char* prefix,
    const base::Location& location,
    void (UpdateServiceInternal::*operation)(base::OnceClosure)) {
  // A null callback is rejected at once because the result has no other way back to the client.
  if (!callback) return E_INVALIDARG;
  // The callback's HRESULT is logged together with `prefix`, so the log shows whether the client
  // received the 0.
  base::OnceClosure completion = WrapCallbackToPostTo(
      MakeCallbackRunner(),
      base::BindOnce(
          [](ComPtr<IUpdaterInternalCallback> callback, const char* prefix) {
            const HRESULT hr = callback->Run(0);
            VLOG(2) << prefix << "IUpdaterInternalCallback::Run returned "
                    << Hex(hr);
          },
          ComPtr<IUpdaterInternalCallback>(callback), prefix),
      location);
  // `operation` is a pointer to a member of UpdateServiceInternal, so Run and Hello share this one
  // path and differ only in which method is called on the main sequence.
  AppServerPostRpcTask(base::BindOnce(
      [](void (UpdateServiceInternal::*operation)(base::OnceClosure),
         base::OnceClosure completion) {
        base::RefPtr<UpdateServiceInternal> service =
            GetAppServerSingleton()->internal_service();
        if (!service) {
          std::move(completion).Run();
          return;
        }
        ((*service).*operation)(std::move(completion));
      },
      operation, std::move(completion)));
  return S_OK;
}

}  // namespace

IFACEMETHODIMP UpdaterInternalImpl::Run(IUpdaterInternalCallback* callback) {
  VLOG(2) << "Run";
  // Passes UpdateServiceInternal::Run; the client is answered once that method runs `completion`.
  return PostInternalCall(callback, "UpdaterInternalImpl::Run. ", FROM_HERE,
                          &UpdateServiceInternal::Run);
}

IFACEMETHODIMP UpdaterInternalImpl::Hello(IUpdaterInternalCallback* callback) {
  VLOG(2) << "Hello";
  // Passes UpdateServiceInternal::Hello; as with Run, the callback gets 0 with no result of its
  // own.
  return PostInternalCall(callback, "UpdaterInternalImpl::Hello. ", FROM_HERE,
                          &UpdateServiceInternal::Hello);
}

}  // namespace updater
