#ifndef UPDATER_IPC_UPDATE_SERVICE_IPCDEF_H_
#define UPDATER_IPC_UPDATE_SERVICE_IPCDEF_H_

// The updater's three message interfaces (update_service.ipcdef) between a
// typed call and a message: for each, the interface its implementation
// fills in, the proxy that turns calls into requests and replies back into
// callbacks, the dispatch that turns a validated request into a call with
// a reply callback, and the responders that turn the callback's value into
// the reply.
//
// A reply callback runs at most once; dropping it unrun raises a
// connection error on its endpoint, and the caller sees the pipe close.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "conduit/public/cpp/bindings/interface_endpoint_client.h"
#include "conduit/public/cpp/bindings/interface_remote.h"
#include "conduit/public/cpp/bindings/message.h"
#include "conduit/public/cpp/bindings/message_receiver.h"
#include "conduit/public/cpp/bindings/pending_interface_endpoints.h"
#include "updater/ipc/update_service.ipcdef.h"
#include "updater/update_service.h"
#include "updater/util/registry_util.h"

namespace updater::ipcdef {

// On the wire a reason travels as 0, 1, 2.
using ::updater::PolicyFetchReason;
int32_t PolicyFetchReasonToWire(PolicyFetchReason reason);
// A wire number without a reason reads as kUnspecified.
PolicyFetchReason PolicyFetchReasonFromWire(int32_t wire);

using ObserverCallback =
    base::OnceCallback<void(conduit::PendingInterfaceReceiver)>;
using AppStates = std::vector<UpdateService::AppState>;

// "updater.ipcdef.UpdateService" as its implementation sees it.
class UpdateServiceInterface {
 public:
  static constexpr const char* kName = kUpdateServiceInterfaceName;
  // What its receivers answer a version query with.
  static constexpr uint32_t kVersion = 6;
  virtual ~UpdateServiceInterface() = default;
  virtual void GetVersion(
      base::OnceCallback<void(const std::string&)> callback) = 0;
  virtual void FetchPolicies(PolicyFetchReason reason,
                             base::OnceCallback<void(int32_t)> callback) = 0;
  virtual void RegisterApp(std::unique_ptr<RegistrationRequest> request,
                           base::OnceCallback<void(int32_t)> callback) = 0;
  virtual void GetAppStates(base::OnceCallback<void(AppStates)> callback) = 0;
  virtual void RunPeriodicTasks(base::OnceClosure callback) = 0;
  virtual void UpdateAll(ObserverCallback callback) = 0;
  virtual void Update(const std::string& app_id,
                      const std::string& install_data_index,
                      UpdateService::Priority priority,
                      UpdateService::PolicySameVersionUpdate policy,
                      bool do_update_check_only,
                      const std::optional<std::string>& language,
                      ObserverCallback callback) = 0;
  virtual void Install(std::unique_ptr<RegistrationRequest> registration,
                       const std::string& client_install_data,
                       const std::string& install_data_index,
                       UpdateService::Priority priority,
                       const std::optional<std::string>& language,
                       ObserverCallback callback) = 0;
  virtual void CancelInstalls(const std::string& app_id) = 0;
  virtual void RunInstaller(const std::string& app_id,
                            const base::FilePath& installer_path,
                            const std::string& install_args,
                            const std::string& install_data,
                            const std::string& install_settings,
                            const std::optional<std::string>& language,
                            ObserverCallback callback) = 0;
  virtual void CheckForUpdate(const std::string& app_id,
                              UpdateService::Priority priority,
                              UpdateService::PolicySameVersionUpdate policy,
                              const std::optional<std::string>& language,
                              ObserverCallback callback) = 0;
  // A null summary stands for a reply without one.
  virtual void GetUpdaterState(
      base::OnceCallback<void(std::unique_ptr<UpdaterStateSummary>)>
          callback) = 0;
  virtual void GetPoliciesJson(
      base::OnceCallback<void(const std::string&)> callback) = 0;
};

// "updater.ipcdef.StateChangeObserver": progress, then one completion.
class StateChangeObserverInterface {
 public:
  static constexpr const char* kName = kStateChangeObserverInterfaceName;
  static constexpr uint32_t kVersion = 0;
  virtual ~StateChangeObserverInterface() = default;
  virtual void OnStateChange(
      std::unique_ptr<UpdateService::UpdateState> state) = 0;
  virtual void OnComplete(UpdateService::Result result) = 0;
};

// "updater.ipcdef.UpdateServiceInternal".
class UpdateServiceInternalInterface {
 public:
  static constexpr const char* kName = kUpdateServiceInternalInterfaceName;
  static constexpr uint32_t kVersion = 0;
  virtual ~UpdateServiceInternalInterface() = default;
  virtual void Run(base::OnceClosure callback) = 0;
  virtual void Hello(base::OnceClosure callback) = 0;
};

// The proxies send through `client` (not owned), which must outlive them.
class UpdateServiceMessageProxy : public UpdateServiceInterface {
 public:
  explicit UpdateServiceMessageProxy(conduit::InterfaceEndpointClient* client)
      : client_(client) {}
  void GetVersion(
      base::OnceCallback<void(const std::string&)> callback) override;
  void FetchPolicies(PolicyFetchReason reason,
                     base::OnceCallback<void(int32_t)> callback) override;
  void RegisterApp(std::unique_ptr<RegistrationRequest> request,
                   base::OnceCallback<void(int32_t)> callback) override;
  void GetAppStates(base::OnceCallback<void(AppStates)> callback) override;
  void RunPeriodicTasks(base::OnceClosure callback) override;
  void UpdateAll(ObserverCallback callback) override;
  void Update(const std::string& app_id, const std::string& install_data_index,
              UpdateService::Priority priority,
              UpdateService::PolicySameVersionUpdate policy,
              bool do_update_check_only,
              const std::optional<std::string>& language,
              ObserverCallback callback) override;
  void Install(std::unique_ptr<RegistrationRequest> registration,
               const std::string& client_install_data,
               const std::string& install_data_index,
               UpdateService::Priority priority,
               const std::optional<std::string>& language,
               ObserverCallback callback) override;
  void CancelInstalls(const std::string& app_id) override;
  void RunInstaller(const std::string& app_id,
                    const base::FilePath& installer_path,
                    const std::string& install_args,
                    const std::string& install_data,
                    const std::string& install_settings,
                    const std::optional<std::string>& language,
                    ObserverCallback callback) override;
  void CheckForUpdate(const std::string& app_id,
                      UpdateService::Priority priority,
                      UpdateService::PolicySameVersionUpdate policy,
                      const std::optional<std::string>& language,
                      ObserverCallback callback) override;
  void GetUpdaterState(
      base::OnceCallback<void(std::unique_ptr<UpdaterStateSummary>)> callback)
      override;
  void GetPoliciesJson(
      base::OnceCallback<void(const std::string&)> callback) override;

 private:
  conduit::InterfaceEndpointClient* const client_;
};

class StateChangeObserverProxy : public StateChangeObserverInterface {
 public:
  explicit StateChangeObserverProxy(conduit::InterfaceEndpointClient* client)
      : client_(client) {}
  void OnStateChange(
      std::unique_ptr<UpdateService::UpdateState> state) override;
  void OnComplete(UpdateService::Result result) override;

 private:
  conduit::InterfaceEndpointClient* const client_;
};

class UpdateServiceInternalMessageProxy
    : public UpdateServiceInternalInterface {
 public:
  explicit UpdateServiceInternalMessageProxy(
      conduit::InterfaceEndpointClient* client)
      : client_(client) {}
  void Run(base::OnceClosure callback) override;
  void Hello(base::OnceClosure callback) override;

 private:
  conduit::InterfaceEndpointClient* const client_;
};

// Dispatch of a request that passed the interface's request validator.
// False for a name the implementation does not take this way (or a record
// that cannot be read, reported as a deserialization failure); a
// responder not passed on is destroyed, which raises a connection error.
struct UpdateServiceDispatch {
  static bool Accept(UpdateServiceInterface* impl, conduit::Message* message);
  static bool AcceptWithResponder(
      UpdateServiceInterface* impl, conduit::Message* message,
      std::unique_ptr<conduit::MessageReceiver> responder);
};
struct StateChangeObserverDispatch {
  static bool Accept(StateChangeObserverInterface* impl,
                     conduit::Message* message);
  static bool AcceptWithResponder(
      StateChangeObserverInterface* impl, conduit::Message* message,
      std::unique_ptr<conduit::MessageReceiver> responder);
};
struct UpdateServiceInternalDispatch {
  static bool Accept(UpdateServiceInternalInterface* impl,
                     conduit::Message* message);
  static bool AcceptWithResponder(
      UpdateServiceInternalInterface* impl, conduit::Message* message,
      std::unique_ptr<conduit::MessageReceiver> responder);
};

// The responders: each sends the reply of `state`'s request.
void RespondGetVersion(conduit::ResponderState state,
                       const std::string& version);
void RespondFetchPolicies(conduit::ResponderState state, int32_t result);
void RespondRegisterApp(conduit::ResponderState state, int32_t result);
void RespondGetAppStates(conduit::ResponderState state, AppStates states);
void RespondRunPeriodicTasks(conduit::ResponderState state);
// The five that answer an observer pipe.
void RespondObserver(uint32_t name, conduit::ResponderState state,
                     conduit::PendingInterfaceReceiver observer);
void RespondGetUpdaterState(conduit::ResponderState state,
                            std::unique_ptr<UpdaterStateSummary> summary);
void RespondGetPoliciesJson(conduit::ResponderState state,
                            const std::string& policies);
void RespondRun(conduit::ResponderState state);
void RespondHello(conduit::ResponderState state);

// The trace name of a received message: "Receive conduit reply" for a
// reply, else "Receive conduit message".
const char* UpdaterMessageName(conduit::Message& message);

// The in-memory records in their wire form and back.
gen::RegistrationRequest ToWire(const RegistrationRequest& request);
RegistrationRequest FromWire(const gen::RegistrationRequest& request);
gen::AppState ToWire(const UpdateService::AppState& state);
UpdateService::AppState FromWire(const gen::AppState& state);
gen::UpdateState ToWire(const UpdateService::UpdateState& state);
UpdateService::UpdateState FromWire(const gen::UpdateState& state);
gen::UpdaterStateSummary ToWire(const UpdaterStateSummary& summary);
UpdaterStateSummary FromWire(const gen::UpdaterStateSummary& summary);

// Hands validated requests to `Dispatch` while an implementation is set;
// without one every message is refused.
template <typename Interface, typename Dispatch>
class DispatchStub : public conduit::MessageReceiverWithResponder {
 public:
  explicit DispatchStub(Interface* impl) : impl_(impl) {}
  void set_impl(Interface* impl) { impl_ = impl; }
  bool Accept(conduit::Message* message) override {
    return impl_ && Dispatch::Accept(impl_, message);
  }
  bool AcceptWithResponder(
      conduit::Message* message,
      std::unique_ptr<conduit::MessageReceiver> responder) override {
    return impl_ &&
           Dispatch::AcceptWithResponder(impl_, message, std::move(responder));
  }

 private:
  Interface* impl_;
};

// What a remote, a receiver or a named server needs of each interface.
struct UpdateServiceTraits {
  using Interface = UpdateServiceInterface;
  using Proxy = UpdateServiceMessageProxy;
  using Stub = DispatchStub<UpdateServiceInterface, UpdateServiceDispatch>;
  static std::unique_ptr<conduit::MessageReceiver> RequestValidator() {
    return MakeUpdateServiceRequestValidator();
  }
  static std::unique_ptr<conduit::MessageReceiver> ReplyValidator() {
    return MakeUpdateServiceReplyValidator();
  }
  static std::span<const uint32_t> SyncMethods() { return {}; }
  static constexpr conduit::MethodInfoCallback kMethodInfo =
      UpdateServiceMethodInfo;
};

struct StateChangeObserverTraits {
  using Interface = StateChangeObserverInterface;
  using Proxy = StateChangeObserverProxy;
  using Stub =
      DispatchStub<StateChangeObserverInterface, StateChangeObserverDispatch>;
  static std::unique_ptr<conduit::MessageReceiver> RequestValidator() {
    return MakeStateChangeObserverRequestValidator();
  }
  // Nothing is answered on this interface.
  static std::unique_ptr<conduit::MessageReceiver> ReplyValidator();
  static std::span<const uint32_t> SyncMethods() { return {}; }
  static constexpr conduit::MethodInfoCallback kMethodInfo =
      StateChangeObserverMethodInfo;
};

struct UpdateServiceInternalTraits {
  using Interface = UpdateServiceInternalInterface;
  using Proxy = UpdateServiceInternalMessageProxy;
  using Stub = DispatchStub<UpdateServiceInternalInterface,
                            UpdateServiceInternalDispatch>;
  static std::unique_ptr<conduit::MessageReceiver> RequestValidator() {
    return MakeUpdateServiceInternalRequestValidator();
  }
  static std::unique_ptr<conduit::MessageReceiver> ReplyValidator() {
    return MakeUpdateServiceInternalReplyValidator();
  }
  static std::span<const uint32_t> SyncMethods() { return {}; }
  static constexpr conduit::MethodInfoCallback kMethodInfo =
      UpdateServiceInternalMethodInfo;
};

// The calling end of an interface: set up on first use on the sequence it
// was bound on; Reset closes the pipe.
template <typename Traits>
class IpcRemote {
 public:
  IpcRemote() = default;
  void Bind(conduit::PendingInterfaceRemote pending) {
    Reset();
    state_.Bind(std::move(pending), nullptr);
  }
  void Reset() {
    proxy_.reset();
    state_.Reset();
  }
  bool is_bound() const { return state_.is_bound(); }
  // Null when unbound.
  typename Traits::Proxy* get() {
    if (state_.ConfigureEndpointClient(
            /*multiple_interfaces=*/false, /*associated_interfaces=*/false,
            /*has_sync_methods=*/false, Traits::ReplyValidator(),
            Traits::Interface::kName, Traits::kMethodInfo,
            UpdaterMessageName)) {
      proxy_ =
          std::make_unique<typename Traits::Proxy>(state_.endpoint_client());
    }
    return proxy_.get();
  }
  typename Traits::Proxy* operator->() { return get(); }
  // Runs when the pipe closes, including before a reply came.
  void set_disconnect_handler(base::OnceClosure handler) {
    if (get()) {
      state_.endpoint_client()->set_disconnect_handler(std::move(handler));
    }
  }

 private:
  conduit::InterfaceRemote state_;
  std::unique_ptr<typename Traits::Proxy> proxy_;
};

// The serving end over `impl`, which must outlive the binding.
template <typename Traits>
class IpcReceiver {
 public:
  explicit IpcReceiver(typename Traits::Interface* impl) : stub_(impl) {}
  void Bind(conduit::PendingInterfaceReceiver pending) {
    state_.Bind(std::move(pending), nullptr, Traits::Interface::kName,
                Traits::RequestValidator(), /*multiple_interfaces=*/false,
                Traits::SyncMethods(), &stub_, Traits::Interface::kVersion,
                Traits::kMethodInfo, UpdaterMessageName);
  }
  void Reset() { state_.Reset(); }
  bool is_bound() const { return state_.is_bound(); }
  // Runs when the peer closes the pipe or sends a malformed message.
  void set_disconnect_handler(base::OnceClosure handler) {
    state_.endpoint_client()->set_disconnect_handler(std::move(handler));
  }

 private:
  typename Traits::Stub stub_;
  conduit::InterfaceReceiver state_;
};

// The texts log lines give the four enumerations: the name, or "Unknown
// <enumeration> value: <number>".
std::string UpdateStateText(int32_t state);
std::string UpdateServiceResultText(int32_t result);
std::string ErrorCategoryText(int32_t category);
std::string PolicySameVersionUpdateText(int32_t policy);

}  // namespace updater::ipcdef

#endif  // UPDATER_IPC_UPDATE_SERVICE_IPCDEF_H_
