/*
 * Serves the update service and the internal service over named conduit endpoints. Each incoming
 * call is turned into a call on UpdateService or UpdateServiceInternal, and each answer is passed
 * back to the client's callback. Every forwarded call runs task_start_ first and task_end_ after
 * the client's callback has run. Long operations go through Observe: it opens an observer pipe,
 * streams state changes through it and finishes with a completion result. At system scope the
 * endpoint carries a security descriptor, and connections are served by Restricted, which refuses
 * RegisterApp, Install, CancelInstalls and RunInstaller.
 */
#include "updater/app/server/win/update_service_stub.h"

#include <memory>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/version.h"
#include "conduit/public/cpp/system/message_pipe.h"
#include "updater/ipc/server_names.h"

namespace updater {
namespace {

// Local system and administrators get all access, authenticated users
// read and write.
constexpr wchar_t kSystemServiceSecurityDescriptor[] =
    L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;AU)";

// What RegisterApp answers an untrusted caller.
constexpr int32_t kRegisterAppRefused = 75004;

using ObserverRemote = ipcdef::IpcRemote<ipcdef::StateChangeObserverTraits>;

// The remote of one observer pipe, shared by the operation's state and
// completion callbacks; the pipe closes when both are gone.
std::shared_ptr<ObserverRemote> MakeObserverRemote(
    ipcdef::ObserverCallback reply) {
  // The local end, handle0, is bound as the remote. handle1 is given to the client through `reply`
  // as the receiving end, before the remote is handed back to the caller.
  conduit::MessagePipe pipe;
  auto remote = std::make_shared<ObserverRemote>();
  remote->Bind(conduit::PendingInterfaceRemote(std::move(pipe.handle0), 0));
  std::move(reply).Run(
      conduit::PendingInterfaceReceiver(std::move(pipe.handle1)));
  return remote;
}

void SendComplete(const std::shared_ptr<ObserverRemote>& remote,
                  UpdateService::Result result) {
  // Sends only when the remote yields a proxy; otherwise the result is dropped without error.
  if (ipcdef::StateChangeObserverProxy* proxy = remote->get()) {
    proxy->OnComplete(result);
  }
}

// A null `sddl` leaves the option at its default. The user-scope update endpoint and the internal
// endpoint both pass null.
named_conduit::ServerEndpointOptions EndpointOptions(std::wstring name,
                                                     const wchar_t* sddl) {
  named_conduit::ServerEndpointOptions options;
  options.server_name = std::move(name);
  if (sddl) options.security_descriptor = sddl;
  return options;
}

}  // namespace

// Serves system-scope clients: forwards to the stub but for the four
// operations that would act on a client's word.
class UpdateServiceStub::Restricted : public ipcdef::UpdateServiceInterface {
 public:
  // `stub` is not owned. Restricted is itself owned by that stub through restricted_, so it cannot
  // outlive it.
  explicit Restricted(UpdateServiceStub* stub) : stub_(stub) {}

  void GetVersion(
      base::OnceCallback<void(const std::string&)> callback) override {
    stub_->GetVersion(std::move(callback));
  }
  void FetchPolicies(ipcdef::PolicyFetchReason reason,
                     base::OnceCallback<void(int32_t)> callback) override {
    stub_->FetchPolicies(reason, std::move(callback));
  }
  void RegisterApp(std::unique_ptr<RegistrationRequest> /*request*/,
                   base::OnceCallback<void(int32_t)> callback) override {
    VLOG(1) << "RegisterApp"
            << " rejected (untrusted caller)";
    // Answered at once with kRegisterAppRefused. Neither the service nor task_start_ or task_end_
    // is involved.
    std::move(callback).Run(kRegisterAppRefused);
  }
  void GetAppStates(
      base::OnceCallback<void(ipcdef::AppStates)> callback) override {
    stub_->GetAppStates(std::move(callback));
  }
  void RunPeriodicTasks(base::OnceClosure callback) override {
    stub_->RunPeriodicTasks(std::move(callback));
  }
  void UpdateAll(ipcdef::ObserverCallback callback) override {
    stub_->UpdateAll(std::move(callback));
  }
  void Update(const std::string& app_id, const std::string& install_data_index,
              UpdateService::Priority priority,
              UpdateService::PolicySameVersionUpdate policy,
              bool do_update_check_only,
              const std::optional<std::string>& language,
              ipcdef::ObserverCallback callback) override {
    stub_->Update(app_id, install_data_index, priority, policy,
                  do_update_check_only, language, std::move(callback));
  }
  void Install(std::unique_ptr<RegistrationRequest> /*registration*/,
               const std::string& /*client_install_data*/,
               const std::string& /*install_data_index*/,
               UpdateService::Priority /*priority*/,
               const std::optional<std::string>& /*language*/,
               ipcdef::ObserverCallback callback) override {
    VLOG(1) << "Install"
            << " rejected (untrusted caller)";
    // Refused calls never run task_start_ or task_end_, so they never count as work in progress.
    Refuse(std::move(callback));
  }
  void CancelInstalls(const std::string& /*app_id*/) override {
    // No callback exists for this call, so a refusal is only logged.
    VLOG(1) << "CancelInstalls"
            << " rejected (untrusted caller)";
  }
  void RunInstaller(const std::string& /*app_id*/,
                    const base::FilePath& /*installer_path*/,
                    const std::string& /*install_args*/,
                    const std::string& /*install_data*/,
                    const std::string& /*install_settings*/,
                    const std::optional<std::string>& /*language*/,
                    ipcdef::ObserverCallback callback) override {
    VLOG(1) << "RunInstaller"
            << " rejected (untrusted caller)";
    Refuse(std::move(callback));
  }
  void CheckForUpdate(const std::string& app_id,
                      UpdateService::Priority priority,
                      UpdateService::PolicySameVersionUpdate policy,
                      const std::optional<std::string>& language,
                      ipcdef::ObserverCallback callback) override {
    stub_->CheckForUpdate(app_id, priority, policy, language,
                          std::move(callback));
  }
  void GetUpdaterState(
      base::OnceCallback<void(std::unique_ptr<UpdaterStateSummary>)> callback)
      override {
    stub_->GetUpdaterState(std::move(callback));
  }
  void GetPoliciesJson(
      base::OnceCallback<void(const std::string&)> callback) override {
    stub_->GetPoliciesJson(std::move(callback));
  }

 private:
  // The observer is answered, completes with kPermissionDenied and closes.
  static void Refuse(ipcdef::ObserverCallback callback) {
    // SendComplete takes the remote by reference; the temporary shared pointer dies at the end of
    // this statement.
    SendComplete(MakeObserverRemote(std::move(callback)),
                 UpdateService::Result::kPermissionDenied);
  }

  UpdateServiceStub* const stub_;
};

// At system scope the endpoint is given the security descriptor and every connection is dispatched
// to restricted_. At user scope there is no descriptor and connections go to the stub itself. The
// connection info is ignored, so one scope serves every client with the same target.
UpdateServiceStub::UpdateServiceStub(base::RefPtr<UpdateService> service,
                                     UpdaterScope scope,
                                     base::RepeatingClosure task_start,
                                     base::RepeatingClosure task_end)
    : restricted_(std::make_unique<Restricted>(this)),
      service_(std::move(service)),
      task_start_(std::move(task_start)),
      task_end_(std::move(task_end)) {
  const bool system = scope == UpdaterScope::kSystem;
  server_ = std::make_unique<Server>(
      EndpointOptions(GetUpdateServiceServerName(scope),
                      system ? kSystemServiceSecurityDescriptor : nullptr),
      base::BindRepeating(
          [](ipcdef::UpdateServiceInterface* served,
             const named_conduit::ConnectionInfo&) { return served; },
          system
              ? static_cast<ipcdef::UpdateServiceInterface*>(restricted_.get())
              : this));
  server_->SetDisconnectHandler(base::BindRepeating(
      [] { VLOG(1) << "UpdateService client disconnected."; }));
  server_->StartServer();
}

UpdateServiceStub::~UpdateServiceStub() {
  // The receivers dispatch into this object and `restricted_`.
  server_.reset();
}

// Wraps `callback` so that task_end_ runs right after it. For example, GetVersion runs task_start_
// on arrival and task_end_ once the client's reply has been delivered. task_end_ is copied into
// the wrapper, so it stays valid however long the service holds the callback.
template <typename... Args>
base::OnceCallback<void(Args...)> UpdateServiceStub::ThenTaskEnd(
    base::OnceCallback<void(Args...)> callback) {
  return base::BindOnce(
      [](base::OnceCallback<void(Args...)> callback,
         base::RepeatingClosure task_end, Args... args) {
        std::move(callback).Run(std::forward<Args>(args)...);
        task_end.Run();
      },
      std::move(callback), task_end_);
}

void UpdateServiceStub::GetVersion(
    base::OnceCallback<void(const std::string&)> callback) {
  task_start_.Run();
  // The service answers with a base::Version, which is turned into its string form for the client.
  service_->GetVersion(ThenTaskEnd(base::BindOnce(
      [](base::OnceCallback<void(const std::string&)> callback,
         const base::Version& version) {
        std::move(callback).Run(version.GetString());
      },
      std::move(callback))));
}

void UpdateServiceStub::FetchPolicies(
    ipcdef::PolicyFetchReason reason,
    base::OnceCallback<void(int32_t)> callback) {
  task_start_.Run();
  // The IPC enum is passed to the service as its underlying int32_t value.
  service_->FetchPolicies(static_cast<int32_t>(reason),
                          ThenTaskEnd(std::move(callback)));
}

void UpdateServiceStub::RegisterApp(
    std::unique_ptr<RegistrationRequest> request,
    base::OnceCallback<void(int32_t)> callback) {
  // Validation refuses a message without one.
  CHECK(request);
  task_start_.Run();
  service_->RegisterApp(*request, ThenTaskEnd(std::move(callback)));
}

void UpdateServiceStub::GetAppStates(
    base::OnceCallback<void(ipcdef::AppStates)> callback) {
  task_start_.Run();
  service_->GetAppStates(ThenTaskEnd(base::BindOnce(
      [](base::OnceCallback<void(ipcdef::AppStates)> callback,
         const std::vector<UpdateService::AppState>& states) {
        std::move(callback).Run(states);
      },
      std::move(callback))));
}

void UpdateServiceStub::RunPeriodicTasks(base::OnceClosure callback) {
  task_start_.Run();
  service_->RunPeriodicTasks(ThenTaskEnd(std::move(callback)));
}

// Runs task_start_ once, then gives `call` two callbacks sharing one observer remote. Each state
// change is forwarded as it arrives, and the completion is sent and followed by task_end_. The
// pipe stays open until the service has dropped both callbacks.
void UpdateServiceStub::Observe(
    ipcdef::ObserverCallback reply,
    base::OnceCallback<void(UpdateService::StateChangeCallback,
                            UpdateService::Callback)>
        call) {
  task_start_.Run();
  std::shared_ptr<ObserverRemote> remote = MakeObserverRemote(std::move(reply));
  UpdateService::StateChangeCallback states = base::BindRepeating(
      [](const std::shared_ptr<ObserverRemote>& remote,
         const UpdateService::UpdateState& state) {
        if (ipcdef::StateChangeObserverProxy* proxy = remote->get()) {
          // Each state is copied into a unique_ptr for the proxy, so the service's state object is
          // left untouched.
          proxy->OnStateChange(
              std::make_unique<UpdateService::UpdateState>(state));
        }
      },
      remote);
  // `call` is a service method with its leading arguments already bound (UpdateAll, for example,
  // is bound to service_ alone), so Observe needs no knowledge of which operation it runs.
  std::move(call).Run(
      std::move(states),
      ThenTaskEnd(base::BindOnce(&SendComplete, std::move(remote))));
}

void UpdateServiceStub::UpdateAll(ipcdef::ObserverCallback callback) {
  Observe(std::move(callback),
          base::BindOnce(&UpdateService::UpdateAll, service_));
}

void UpdateServiceStub::Update(const std::string& app_id,
                               const std::string& install_data_index,
                               UpdateService::Priority priority,
                               UpdateService::PolicySameVersionUpdate policy,
                               bool do_update_check_only,
                               const std::optional<std::string>& language,
                               ipcdef::ObserverCallback callback) {
  // A check-only request goes through CheckForUpdate, which never receives install_data_index.
  if (do_update_check_only) {
    CheckForUpdate(app_id, priority, policy, language, std::move(callback));
    return;
  }
  // A missing language reaches the service as an empty string, the same as in Install,
  // RunInstaller and CheckForUpdate.
  Observe(std::move(callback),
          base::BindOnce(&UpdateService::Update, service_, app_id,
                         install_data_index, priority, policy,
                         language.value_or(std::string())));
}

void UpdateServiceStub::Install(
    std::unique_ptr<RegistrationRequest> registration,
    const std::string& client_install_data,
    const std::string& install_data_index, UpdateService::Priority priority,
    const std::optional<std::string>& language,
    ipcdef::ObserverCallback callback) {
  // Validation refuses a message without one.
  CHECK(registration);
  Observe(std::move(callback),
          base::BindOnce(&UpdateService::Install, service_, *registration,
                         client_install_data, install_data_index, priority,
                         language.value_or(std::string())));
}

// No reply goes back to the client, so task_end_ runs as soon as the service call returns.
void UpdateServiceStub::CancelInstalls(const std::string& app_id) {
  task_start_.Run();
  service_->CancelInstalls(app_id);
  task_end_.Run();
}

void UpdateServiceStub::RunInstaller(const std::string& app_id,
                                     const base::FilePath& installer_path,
                                     const std::string& install_args,
                                     const std::string& install_data,
                                     const std::string& install_settings,
                                     const std::optional<std::string>& language,
                                     ipcdef::ObserverCallback callback) {
  Observe(std::move(callback),
          base::BindOnce(&UpdateService::RunInstaller, service_, app_id,
                         installer_path, install_args, install_data,
                         install_settings, language.value_or(std::string())));
}

void UpdateServiceStub::CheckForUpdate(
    const std::string& app_id, UpdateService::Priority priority,
    UpdateService::PolicySameVersionUpdate policy,
    const std::optional<std::string>& language,
    ipcdef::ObserverCallback callback) {
  Observe(std::move(callback),
          base::BindOnce(&UpdateService::CheckForUpdate, service_, app_id,
                         priority, policy, language.value_or(std::string())));
}

void UpdateServiceStub::GetUpdaterState(
    base::OnceCallback<void(std::unique_ptr<UpdaterStateSummary>)> callback) {
  task_start_.Run();
  service_->GetUpdaterState(ThenTaskEnd(base::BindOnce(
      [](base::OnceCallback<void(std::unique_ptr<UpdaterStateSummary>)>
             callback,
         const UpdaterStateSummary& summary) {
        // The summary is copied into a unique_ptr for the client's callback.
        std::move(callback).Run(std::make_unique<UpdaterStateSummary>(summary));
      },
      std::move(callback))));
}

void UpdateServiceStub::GetPoliciesJson(
    base::OnceCallback<void(const std::string&)> callback) {
  task_start_.Run();
  service_->GetPoliciesJson(ThenTaskEnd(std::move(callback)));
}

// Unlike the update service, the internal endpoint gets no security descriptor at either scope,
// and every connection is served by this object.
UpdateServiceInternalStub::UpdateServiceInternalStub(
    base::RefPtr<UpdateServiceInternal> service, UpdaterScope scope,
    base::RepeatingClosure task_start, base::RepeatingClosure task_end)
    : service_(std::move(service)),
      task_start_(std::move(task_start)),
      task_end_(std::move(task_end)) {
  server_ = std::make_unique<Server>(
      EndpointOptions(GetUpdateServiceInternalServerName(scope), nullptr),
      base::BindRepeating(
          [](ipcdef::UpdateServiceInternalInterface* served,
             const named_conduit::ConnectionInfo&) { return served; },
          static_cast<ipcdef::UpdateServiceInternalInterface*>(this)));
  server_->SetDisconnectHandler(base::BindRepeating(
      [](Server* server) {
        VLOG(1) << "UpdateServiceInternal receiver disconnected: "
                << server->current_receiver();
      },
      server_.get()));
  server_->StartServer();
}

// Destroys the server before any other member, so no call can reach service_ or the task closures
// once teardown starts.
UpdateServiceInternalStub::~UpdateServiceInternalStub() { server_.reset(); }

void UpdateServiceInternalStub::Run(base::OnceClosure callback) {
  task_start_.Run();
  // The same task bracket as ThenTaskEnd: the client's callback runs first, then task_end_.
  service_->Run(base::BindOnce(
      [](base::OnceClosure callback, base::RepeatingClosure task_end) {
        std::move(callback).Run();
        task_end.Run();
      },
      std::move(callback), task_end_));
}

void UpdateServiceInternalStub::Hello(base::OnceClosure callback) {
  task_start_.Run();
  service_->Hello(base::BindOnce(
      [](base::OnceClosure callback, base::RepeatingClosure task_end) {
        std::move(callback).Run();
        task_end.Run();
      },
      std::move(callback), task_end_));
}

}  // namespace updater
