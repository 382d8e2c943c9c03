/*
 * Gives callers an UpdateService that binds each call but CancelInstalls, with its arguments, into
 * a repeatable call on the transport client and reissues it while the client reports an error.
 * Start issues the first attempt. OnRpcResult takes each result and does one of three things: it
 * hands a value to the caller, reissues the bound call with the attempt raised, or after
 * kMaxRpcAttempts gives the operation's default. Each pending attempt holds a reference to the
 * facade. The factories choose that facade over the COM client, the service inside this process,
 * or one that answers every call with its default.
 */
#include "updater/ipc/update_service_proxy.h"

#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/sequenced_task_runner.h"
#include "updater/configurator.h"
#include "updater/external_constants.h"
#include "updater/ipc/update_service_proxy_win.h"
#include "updater/prefs.h"
#include "updater/update_service_impl.h"

namespace updater {
namespace {

// Answers every call with its default, as a client whose server cannot be
// reached does.
class UnreachableUpdateService : public UpdateService {
 public:
  void GetVersion(
      base::OnceCallback<void(const base::Version&)> callback) override {
    // Every callback in this class is posted to the current sequence rather than run at once, so
    // the caller sees it only after its call returns; GetVersion answers with an invalid Version.
    Reply("GetVersion", std::move(callback), base::Version());
  }
  void FetchPolicies(int32_t,
                     base::OnceCallback<void(int32_t)> callback) override {
    // The int32_t replies here carry Result::kIPCConnectionFailed cast to int32_t, not
    // kErrorIpcFailed, which UpdateServiceProxy's defaults use.
    Reply("FetchPolicies", std::move(callback),
          static_cast<int32_t>(Result::kIPCConnectionFailed));
  }
  void RegisterApp(const RegistrationRequest&,
                   base::OnceCallback<void(int32_t)> callback) override {
    Reply("RegisterApp", std::move(callback),
          static_cast<int32_t>(Result::kIPCConnectionFailed));
  }
  // With no value to give, the closure itself is posted.
  void RunPeriodicTasks(base::OnceClosure callback) override {
    VLOG(1) << "RunPeriodicTasks: the update service cannot be reached.";
    base::GetCurrentSequencedTaskRunner()->PostTask(FROM_HERE,
                                                    std::move(callback));
  }
  // The state callback is dropped unrun: no states are reported, only the failure result.
  void CheckForUpdate(const std::string&, Priority, PolicySameVersionUpdate,
                      const std::string&, StateChangeCallback,
                      Callback callback) override {
    Reply("CheckForUpdate", std::move(callback), Result::kIPCConnectionFailed);
  }
  void UpdateAll(StateChangeCallback, Callback callback) override {
    Reply("UpdateAll", std::move(callback), Result::kIPCConnectionFailed);
  }
  void Install(const RegistrationRequest&, const std::string&,
               const std::string&, Priority, const std::string&,
               StateChangeCallback, Callback callback) override {
    Reply("Install", std::move(callback), Result::kIPCConnectionFailed);
  }
  // There is no callback, so the log line is the only trace of the call.
  void CancelInstalls(const std::string&) override {
    VLOG(1) << "CancelInstalls: the update service cannot be reached.";
  }
  void RunInstaller(const std::string&, const base::FilePath&,
                    const std::string&, const std::string&, const std::string&,
                    const std::string&, StateChangeCallback,
                    Callback callback) override {
    Reply("RunInstaller", std::move(callback), Result::kIPCConnectionFailed);
  }
  void GetUpdaterState(
      base::OnceCallback<void(const UpdaterStateSummary&)> callback) override {
    Reply("GetUpdaterState", std::move(callback), UpdaterStateSummary());
  }
  void GetPoliciesJson(
      base::OnceCallback<void(const std::string&)> callback) override {
    Reply("GetPoliciesJson", std::move(callback), std::string());
  }
  void GetAppStates(base::OnceCallback<void(const std::vector<AppState>&)>
                        callback) override {
    VLOG(1) << "GetAppStates: the update service cannot be reached.";
    // Posted directly rather than through Reply, with the same effect: an empty list on the
    // current sequence.
    base::GetCurrentSequencedTaskRunner()->PostTask(
        FROM_HERE,
        base::BindOnce(std::move(callback), std::vector<AppState>()));
  }
  void Update(const std::string& app_id, const std::string&, Priority,
              PolicySameVersionUpdate, const std::string&, StateChangeCallback,
              Callback callback) override {
    VLOG(1) << "Update " << app_id << ": the update service cannot be reached.";
    base::GetCurrentSequencedTaskRunner()->PostTask(
        FROM_HERE,
        base::BindOnce(std::move(callback), Result::kIPCConnectionFailed));
  }

 private:
  ~UnreachableUpdateService() override = default;

  // Logs the operation, then posts `callback` bound to the moved `value`; both types are deduced,
  // so one helper serves every single-argument reply above.
  template <typename ReplyCallback, typename Value>
  static void Reply(const char* operation, ReplyCallback callback,
                    Value value) {
    VLOG(1) << operation << ": the update service cannot be reached.";
    base::GetCurrentSequencedTaskRunner()->PostTask(
        FROM_HERE, base::BindOnce(std::move(callback), std::move(value)));
  }
};

}  // namespace

UpdateServiceProxy::UpdateServiceProxy(
    base::RefPtr<UpdateServiceProxyImpl> proxy)
    : proxy_(std::move(proxy)) {}

UpdateServiceProxy::~UpdateServiceProxy() = default;

// Issues attempt 1. The copy `again` is bound into the result handler so that the handler can
// reissue the same call; `call` itself is only run. The bound RefPtr to this keeps the facade
// alive until the handler runs, even if the caller drops its reference first.
template <typename T, typename Reply>
void UpdateServiceProxy::Start(Call<T> call, Reply reply, T default_value) {
  Call<T> again = call;
  call.Run(base::BindOnce(&UpdateServiceProxy::OnRpcResult<T, Reply>,
                          base::RefPtr<UpdateServiceProxy>(this),
                          std::move(again), std::move(reply),
                          std::move(default_value), 1));
}

// With kMaxRpcAttempts at 3, an error on attempt 1 reissues as attempt 2 and an error on attempt 2
// reissues as attempt 3. An error on attempt 3 gives `default_value`, so one call is issued at
// most three times.
template <typename T, typename Reply>
void UpdateServiceProxy::OnRpcResult(Call<T> call, Reply reply, T default_value,
                                     int attempt, RpcResult<T> result) {
  if (result.has_value()) {
    std::move(reply).Run(std::move(result.value()));
    return;
  }
  if (attempt >= kMaxRpcAttempts) {
    std::move(reply).Run(std::move(default_value));
    return;
  }
  // Same step as in Start with the attempt raised; each reissue binds a fresh reference to the
  // facade and a fresh copy of the call.
  Call<T> again = call;
  call.Run(base::BindOnce(&UpdateServiceProxy::OnRpcResult<T, Reply>,
                          base::RefPtr<UpdateServiceProxy>(this),
                          std::move(again), std::move(reply),
                          std::move(default_value), attempt + 1));
}

void UpdateServiceProxy::GetVersion(
    base::OnceCallback<void(const base::Version&)> callback) {
  // After three failed attempts the caller gets an invalid Version.
  Start<base::Version>(
      base::BindRepeating(&UpdateServiceProxyImpl::GetVersion, proxy_),
      std::move(callback), base::Version());
}

void UpdateServiceProxy::FetchPolicies(
    int32_t reason, base::OnceCallback<void(int32_t)> callback) {
  // `reason` is bound once and sent unchanged on every attempt; the int32_t operations fall back
  // to kErrorIpcFailed.
  Start<int32_t>(base::BindRepeating(&UpdateServiceProxyImpl::FetchPolicies,
                                     proxy_, reason),
                 std::move(callback), kErrorIpcFailed);
}

void UpdateServiceProxy::RegisterApp(
    const RegistrationRequest& request,
    base::OnceCallback<void(int32_t)> callback) {
  // `request` is copied into the bound call, so every attempt sends the same registration even
  // after the caller's object is gone.
  Start<int32_t>(base::BindRepeating(&UpdateServiceProxyImpl::RegisterApp,
                                     proxy_, request),
                 std::move(callback), kErrorIpcFailed);
}

void UpdateServiceProxy::GetAppStates(
    base::OnceCallback<void(const std::vector<AppState>&)> callback) {
  Start<std::vector<AppState>>(
      base::BindRepeating(&UpdateServiceProxyImpl::GetAppStates, proxy_),
      std::move(callback), std::vector<AppState>());
}

void UpdateServiceProxy::RunPeriodicTasks(base::OnceClosure callback) {
  // The transport reports an int32_t here; the adapter drops it, so the closure runs exactly once,
  // whether a value arrives or the default does after the last attempt.
  Start<int32_t>(
      base::BindRepeating(&UpdateServiceProxyImpl::RunPeriodicTasks, proxy_),
      base::BindOnce([](base::OnceClosure callback,
                        int32_t) { std::move(callback).Run(); },
                     std::move(callback)),
      kErrorIpcFailed);
}

void UpdateServiceProxy::CheckForUpdate(
    const std::string& app_id, Priority priority,
    PolicySameVersionUpdate policy_same_version_update,
    const std::string& language, StateChangeCallback state_update,
    Callback callback) {
  // `state_update` moves into the bound call, and every attempt passes the same state callback;
  // only the final Result reaches `callback`.
  Start<Result>(
      base::BindRepeating(&UpdateServiceProxyImpl::CheckForUpdate, proxy_,
                          app_id, priority, policy_same_version_update,
                          language, std::move(state_update)),
      std::move(callback), Result::kIPCConnectionFailed);
}

void UpdateServiceProxy::Update(
    const std::string& app_id, const std::string& install_data_index,
    Priority priority, PolicySameVersionUpdate policy_same_version_update,
    const std::string& language, StateChangeCallback state_update,
    Callback callback) {
  Start<Result>(base::BindRepeating(&UpdateServiceProxyImpl::Update, proxy_,
                                    app_id, install_data_index, priority,
                                    policy_same_version_update, language,
                                    std::move(state_update)),
                std::move(callback), Result::kIPCConnectionFailed);
}

void UpdateServiceProxy::UpdateAll(StateChangeCallback state_update,
                                   Callback callback) {
  Start<Result>(base::BindRepeating(&UpdateServiceProxyImpl::UpdateAll, proxy_,
                                    std::move(state_update)),
                std::move(callback), Result::kIPCConnectionFailed);
}

void UpdateServiceProxy::Install(const RegistrationRequest& registration,
                                 const std::string& client_install_data,
                                 const std::string& install_data_index,
                                 Priority priority, const std::string& language,
                                 StateChangeCallback state_update,
                                 Callback callback) {
  Start<Result>(
      base::BindRepeating(&UpdateServiceProxyImpl::Install, proxy_,
                          registration, client_install_data, install_data_index,
                          priority, language, std::move(state_update)),
      std::move(callback), Result::kIPCConnectionFailed);
}

// Forwarded once, with no retry and no result.
void UpdateServiceProxy::CancelInstalls(const std::string& app_id) {
  proxy_->CancelInstalls(app_id);
}

void UpdateServiceProxy::RunInstaller(
    const std::string& app_id, const base::FilePath& installer_path,
    const std::string& install_args, const std::string& install_data,
    const std::string& install_settings, const std::string& language,
    StateChangeCallback state_update, Callback callback) {
  Start<Result>(
      base::BindRepeating(&UpdateServiceProxyImpl::RunInstaller, proxy_, app_id,
                          installer_path, install_args, install_data,
                          install_settings, language, std::move(state_update)),
      std::move(callback), Result::kIPCConnectionFailed);
}

void UpdateServiceProxy::GetUpdaterState(
    base::OnceCallback<void(const UpdaterStateSummary&)> callback) {
  Start<UpdaterStateSummary>(
      base::BindRepeating(&UpdateServiceProxyImpl::GetUpdaterState, proxy_),
      std::move(callback), UpdaterStateSummary());
}

void UpdateServiceProxy::GetPoliciesJson(
    base::OnceCallback<void(const std::string&)> callback) {
  Start<std::string>(
      base::BindRepeating(&UpdateServiceProxyImpl::GetPoliciesJson, proxy_),
      std::move(callback), std::string());
}

base::RefPtr<UpdateService> MakeInProcessUpdateService(
    UpdaterScope scope, base::RefPtr<ExternalConstants> constants) {
  // The scope's preferences are the service's persisted data; without them
  // there is nothing to serve, as when no server runs.
  base::RefPtr<GlobalPrefs> prefs = CreateGlobalPrefs(scope);
  // Null prefs give a service that answers every call with its default rather than failing the
  // caller.
  if (!prefs) {
    LOG(ERROR) << "The scope's preferences cannot be opened; the update "
                  "service is unreachable.";
    return base::MakeRefCounted<UnreachableUpdateService>();
  }
  // The Configurator receives the prefs and constants by move and is built for the same scope as
  // the service.
  return base::MakeRefCounted<UpdateServiceImpl>(
      scope, base::MakeRefCounted<Configurator>(std::move(prefs),
                                                std::move(constants), scope));
}

base::RefPtr<UpdateService> MakeUpdateServiceProxy(
    UpdaterScope scope, base::TimeDelta /*timeout*/) {
  if (ServesScopeInProcess(scope)) {
    // This branch reads the configuration constants through CreateExternalConstants, whereas
    // direct callers of MakeInProcessUpdateService pass their own.
    return MakeInProcessUpdateService(scope, CreateExternalConstants());
  }
  // Otherwise the COM client for the scope is wrapped in the retrying facade.
  return base::MakeRefCounted<UpdateServiceProxy>(
      base::MakeRefCounted<UpdateServiceProxyWinImpl>(scope));
}

}  // namespace updater
