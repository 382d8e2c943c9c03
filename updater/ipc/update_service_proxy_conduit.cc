/*
 * Carries each UpdateService operation over message pipes: every call first asks the connection
 * for a message proxy through EnsureConnecting, then sends its message. Replies pass through
 * Replying, which converts them into an RpcResult behind a kErrorIpcFailed default. Long
 * operations instead send an observer callback from MakeStateChangeObserver. Running that callback
 * with the receiver end creates a self-deleting observer whose states and completion are posted
 * back to the calling sequence. GetVersion alone arms a timer that runs the connection's
 * disconnect closure if no reply comes in time.
 */
#include "updater/ipc/update_service_proxy_conduit.h"

#include <optional>
#include <utility>

#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/task/bind_post_task.h"
#include "base/task/sequenced_task_runner.h"
#include "base/version.h"
#include "updater/ipc/defaulting_callback.h"

namespace updater {
namespace {

constexpr base::TimeDelta kDialTime = base::TimeDelta::FromMinutes(3);

using ObserverReceiver = ipcdef::IpcReceiver<ipcdef::StateChangeObserverTraits>;
template <typename T>
using ResultCallback = UpdateServiceProxyImpl::ResultCallback<T>;

// Reports of one long operation: states, then one completion. It owns its
// receiver and goes with the observer pipe; a completion that never came
// is reported as lost then.
class StateChangeObserverImpl : public ipcdef::StateChangeObserverInterface {
 public:
  // Nothing keeps the pointer from new; the disconnect handler set in the constructor is the only
  // code shown that frees the object.
  static void Bind(UpdateService::StateChangeCallback state_callback,
                   base::OnceCallback<void(UpdateService::Result)> complete,
                   conduit::PendingInterfaceReceiver pending) {
    new StateChangeObserverImpl(std::move(state_callback), std::move(complete),
                                std::move(pending));
  }

  void OnStateChange(
      std::unique_ptr<UpdateService::UpdateState> state) override {
    // complete_callback_ goes null once OnComplete runs it, so null marks a finished operation and
    // any later state is dropped.
    if (!complete_callback_) {
      VLOG(1) << "State change after the completion dropped.";
      return;
    }
    // Never null here: MakeStateChangeObserver replaces a missing state callback with a no-op.
    state_callback_.Run(*state);
  }
  void OnComplete(UpdateService::Result result) override {
    // A second OnComplete finds the callback already moved out and is logged instead of answering
    // twice.
    if (!complete_callback_) {
      VLOG(1) << "Second completion dropped.";
      return;
    }
    std::move(complete_callback_).Run(result);
  }

 private:
  StateChangeObserverImpl(
      UpdateService::StateChangeCallback state_callback,
      base::OnceCallback<void(UpdateService::Result)> complete,
      conduit::PendingInterfaceReceiver pending)
      : state_callback_(std::move(state_callback)),
        complete_callback_(std::move(complete)),
        receiver_(this) {
    // The handler captures a raw this, which stays valid because the destructor is private and the
    // handler is what deletes the object.
    receiver_.Bind(std::move(pending));
    receiver_.set_disconnect_handler(base::BindOnce(
        [](StateChangeObserverImpl* self) { delete self; }, this));
  }
  // The receiver is reset in the destructor body, before any member is destroyed, so no message
  // can reach the object while its callbacks are being torn down.
  ~StateChangeObserverImpl() override { receiver_.Reset(); }

  UpdateService::StateChangeCallback state_callback_;
  // Null once run; destroyed unrun it reports the loss.
  base::OnceCallback<void(UpdateService::Result)> complete_callback_;
  ObserverReceiver receiver_;
};

// Runs the held closure only while the holder lives.
class CancelableClosure {
 public:
  explicit CancelableClosure(base::OnceClosure closure)
      : closure_(std::move(closure)) {}
  // Each returned callback holds only a weak pointer, so once the holder is destroyed, running it
  // does nothing.
  base::OnceClosure callback() {
    return base::BindOnce(&CancelableClosure::Run,
                          weak_factory_.GetWeakPointer());
  }

 private:
  void Run() {
    // The check makes a second run a no-op, because the first run moved the closure out.
    if (closure_) std::move(closure_).Run();
  }

  base::OnceClosure closure_;
  // Declared last, so it is destroyed first and the weak pointers are invalid before closure_
  // goes.
  base::WeakPointerFactory<CancelableClosure> weak_factory_{this};
};

// `callback` behind a default of kErrorIpcFailed, fed by `convert` from
// the reply's own arguments.
template <typename T, typename Reply, typename Convert>
base::OnceCallback<void(Reply)> Replying(ResultCallback<T> callback,
                                         Convert convert) {
  // The default, an RpcResult error of kErrorIpcFailed, is fixed in the wrapper around `callback`.
  // A reply that arrives goes through `convert`, and its return becomes the value: for example, a
  // GetVersion reply "1.2" becomes base::Version("1.2").
  return base::BindOnce(
      [](Convert convert, ResultCallback<T> callback, Reply reply) {
        std::move(callback).Run(RpcResult<T>::Value(convert(reply)));
      },
      std::move(convert),
      MakeDefaultingCallback(std::move(callback),
                             RpcResult<T>::Error(kErrorIpcFailed)));
}

}  // namespace

// The connection is made to the public interface (is_internal false) with kDialTime;
// get_version_timeout_ is used only by GetVersion.
UpdateServiceProxyConduitImpl::UpdateServiceProxyConduitImpl(
    UpdaterScope scope, base::TimeDelta get_version_timeout)
    : get_version_timeout_(get_version_timeout),
      connection_(scope, /*is_internal=*/false, kDialTime) {}

UpdateServiceProxyConduitImpl::~UpdateServiceProxyConduitImpl() {
  VLOG(1) << "~UpdateServiceProxyConduitImpl";
}

ipcdef::ObserverCallback UpdateServiceProxyConduitImpl::MakeStateChangeObserver(
    StateChangeCallback state_update,
    ResultCallback<UpdateService::Result> callback) {
  // The calling sequence's runner is captured now, so the completion and every state are posted
  // back to the sequence that started the operation.
  base::RefPtr<base::SequencedTaskRunner> runner =
      base::GetCurrentSequencedTaskRunner();
  // The completion wraps `callback` with a kErrorIpcFailed default, which is how an observer
  // destroyed before OnComplete still answers the caller.
  base::OnceCallback<void(UpdateService::Result)> complete =
      base::BindPostTaskResultCallback(
          runner,
          base::BindOnce(
              [](ResultCallback<UpdateService::Result> callback,
                 UpdateService::Result result) {
                std::move(callback).Run(
                    RpcResult<UpdateService::Result>::Value(result));
              },
              MakeDefaultingCallback(
                  std::move(callback),
                  RpcResult<UpdateService::Result>::Error(kErrorIpcFailed))));
  // OnStateChange runs state_callback_ without a null check, so a missing callback becomes a no-op
  // here.
  if (!state_update) {
    state_update =
        base::BindRepeating([](const UpdateService::UpdateState&) {});
  }
  StateChangeCallback states =
      base::BindPostTaskStateCallback(runner, std::move(state_update));
  // BindOnce leaves the pending receiver unbound: whoever runs the returned callback supplies it,
  // and only then is the observer created.
  return base::BindOnce(&StateChangeObserverImpl::Bind, std::move(states),
                        std::move(complete));
}

void UpdateServiceProxyConduitImpl::GetVersion(
    ResultCallback<base::Version> callback) {
  VLOG(1) << "GetVersion";
  // The proxy is fetched first; the timer holds the connection's disconnect closure inside a
  // CancelableClosure.
  ipcdef::UpdateServiceMessageProxy* proxy = connection_.EnsureConnecting();
  auto timeout =
      std::make_unique<CancelableClosure>(connection_.DisconnectClosure());
  // The delayed task fires after get_version_timeout_ and does nothing if the CancelableClosure
  // has been destroyed by then.
  base::GetCurrentSequencedTaskRunner()->PostDelayedTask(
      FROM_HERE, timeout->callback(), get_version_timeout_);
  base::OnceCallback<void(const std::string&)> reply =
      Replying<base::Version, const std::string&>(
          std::move(callback), [](const std::string& text) {
            return base::Version::ConstructFromString(text);
          });
  // The reply lambda owns the timer holder. A reply resets it and so cancels the disconnect; the
  // holder also dies, with the same effect, if the reply callback is destroyed unrun.
  proxy->GetVersion(base::BindOnce(
      [](std::unique_ptr<CancelableClosure> timeout,
         base::OnceCallback<void(const std::string&)> reply,
         const std::string& text) {
        timeout.reset();
        std::move(reply).Run(text);
      },
      std::move(timeout), std::move(reply)));
}

void UpdateServiceProxyConduitImpl::FetchPolicies(
    int32_t reason, ResultCallback<int32_t> callback) {
  VLOG(1) << "FetchPolicies";
  // `reason` is sent as a PolicyFetchReason, and the int32_t reply passes through unchanged.
  connection_.EnsureConnecting()->FetchPolicies(
      static_cast<ipcdef::PolicyFetchReason>(reason),
      Replying<int32_t, int32_t>(std::move(callback),
                                 [](int32_t result) { return result; }));
}

void UpdateServiceProxyConduitImpl::RegisterApp(
    const RegistrationRequest& request, ResultCallback<int32_t> callback) {
  VLOG(1) << "RegisterApp";
  // The registration is copied into a unique_ptr for the message.
  connection_.EnsureConnecting()->RegisterApp(
      std::make_unique<RegistrationRequest>(request),
      Replying<int32_t, int32_t>(std::move(callback),
                                 [](int32_t result) { return result; }));
}

void UpdateServiceProxyConduitImpl::GetAppStates(
    ResultCallback<std::vector<UpdateService::AppState>> callback) {
  VLOG(1) << "GetAppStates";
  connection_.EnsureConnecting()->GetAppStates(
      Replying<std::vector<UpdateService::AppState>, ipcdef::AppStates>(
          std::move(callback),
          [](ipcdef::AppStates& states) { return std::move(states); }));
}

void UpdateServiceProxyConduitImpl::RunPeriodicTasks(
    ResultCallback<int32_t> callback) {
  VLOG(1) << "RunPeriodicTasks";
  // The reply carries nothing, so the adapter feeds 0 into the int32_t path.
  connection_.EnsureConnecting()->RunPeriodicTasks(base::BindOnce(
      [](base::OnceCallback<void(int32_t)> reply) { std::move(reply).Run(0); },
      Replying<int32_t, int32_t>(std::move(callback),
                                 [](int32_t value) { return value; })));
}

void UpdateServiceProxyConduitImpl::CheckForUpdate(
    const std::string& app_id, UpdateService::Priority priority,
    UpdateService::PolicySameVersionUpdate policy_same_version_update,
    const std::string& language, StateChangeCallback state_update,
    ResultCallback<UpdateService::Result> callback) {
  VLOG(1) << "CheckForUpdate";
  // No reply callback is sent: the Result arrives only through the observer's OnComplete, or as
  // kErrorIpcFailed if the observer is destroyed first.
  connection_.EnsureConnecting()->CheckForUpdate(
      app_id, priority, policy_same_version_update, language,
      MakeStateChangeObserver(std::move(state_update), std::move(callback)));
}

void UpdateServiceProxyConduitImpl::Update(
    const std::string& app_id, const std::string& install_data_index,
    UpdateService::Priority priority,
    UpdateService::PolicySameVersionUpdate policy_same_version_update,
    const std::string& language, StateChangeCallback state_update,
    ResultCallback<UpdateService::Result> callback) {
  VLOG(1) << "Update";
  // Update always sends do_update_check_only as false.
  connection_.EnsureConnecting()->Update(
      app_id, install_data_index, priority, policy_same_version_update,
      /*do_update_check_only=*/false, language,
      MakeStateChangeObserver(std::move(state_update), std::move(callback)));
}

void UpdateServiceProxyConduitImpl::UpdateAll(
    StateChangeCallback state_update,
    ResultCallback<UpdateService::Result> callback) {
  VLOG(1) << "UpdateAll";
  connection_.EnsureConnecting()->UpdateAll(
      MakeStateChangeObserver(std::move(state_update), std::move(callback)));
}

void UpdateServiceProxyConduitImpl::Install(
    const RegistrationRequest& registration,
    const std::string& client_install_data,
    const std::string& install_data_index, UpdateService::Priority priority,
    const std::string& language, StateChangeCallback state_update,
    ResultCallback<UpdateService::Result> callback) {
  VLOG(1) << "Install";
  connection_.EnsureConnecting()->Install(
      std::make_unique<RegistrationRequest>(registration), client_install_data,
      install_data_index, priority, language,
      MakeStateChangeObserver(std::move(state_update), std::move(callback)));
}

void UpdateServiceProxyConduitImpl::CancelInstalls(const std::string& app_id) {
  VLOG(1) << "CancelInstalls";
  // Sent with no reply callback and no observer.
  connection_.EnsureConnecting()->CancelInstalls(app_id);
}

void UpdateServiceProxyConduitImpl::RunInstaller(
    const std::string& app_id, const base::FilePath& installer_path,
    const std::string& install_args, const std::string& install_data,
    const std::string& install_settings, const std::string& language,
    StateChangeCallback state_update,
    ResultCallback<UpdateService::Result> callback) {
  VLOG(1) << "RunInstaller";
  connection_.EnsureConnecting()->RunInstaller(
      app_id, installer_path, install_args, install_data, install_settings,
      language,
      MakeStateChangeObserver(std::move(state_update), std::move(callback)));
}

void UpdateServiceProxyConduitImpl::GetUpdaterState(
    ResultCallback<UpdaterStateSummary> callback) {
  VLOG(1) << "GetUpdaterState";
  connection_.EnsureConnecting()->GetUpdaterState(
      Replying<UpdaterStateSummary, std::unique_ptr<UpdaterStateSummary>>(
          std::move(callback),
          [](std::unique_ptr<UpdaterStateSummary>& summary) {
            // A null summary becomes an empty one, a value rather than an error, so the facade
            // does not retry it.
            return summary ? std::move(*summary) : UpdaterStateSummary();
          }));
}

void UpdateServiceProxyConduitImpl::GetPoliciesJson(
    ResultCallback<std::string> callback) {
  VLOG(1) << "GetPoliciesJson";
  connection_.EnsureConnecting()->GetPoliciesJson(
      Replying<std::string, const std::string&>(
          std::move(callback), [](const std::string& text) { return text; }));
}

}  // namespace updater
