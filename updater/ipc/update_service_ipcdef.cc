/*
 * Carries the update service, its state-change observer and the internal service over message
 * pipes. Proxies encode a call's parameters with the gen:: codecs and Send them, attaching a
 * reader that decodes the reply into the caller's callback. Dispatchers pick the request by
 * message name, decode its parameters and call the implementation with a responder bound to the
 * request's state. Responders encode the implementation's answer and send it back as the reply.
 * ToWire and FromWire translate records field by field, and the Text helpers name enum values.
 */
#include "updater/ipc/update_service_ipcdef.h"

#include <cstring>
#include <sstream>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "conduit/public/cpp/bindings/lib/validation_errors.h"
#include "conduit/public/cpp/bindings/lib/validation_util.h"
#include "conduit/public/cpp/bindings/lib/wire_format.h"
#include "conduit/public/cpp/bindings/message_receiver.h"

namespace updater::ipcdef {
namespace {

namespace wire = conduit::internal::wire;
namespace ci = conduit::internal;

using Priority = UpdateService::Priority;
using Policy = UpdateService::PolicySameVersionUpdate;

// A request of `name` with `payload`; `reader` (null for a one-way method)
// waits for the reply.
void Send(conduit::InterfaceEndpointClient* client, uint32_t name,
          const std::vector<uint8_t>& payload,
          std::unique_ptr<conduit::MessageReceiver> reader) {
  // The expects-response flag is set only when a reader is given. The message is sized for the
  // payload, which AppendPayload then copies in.
  conduit::Message message(name, reader ? conduit::kMessageExpectsResponse : 0,
                           payload.size());
  wire::AppendPayload(payload, &message);
  // With a reader the reply is routed to it; without one the message is one-way and no reply is
  // awaited.
  if (reader) {
    conduit::SendMessageWithResponderTraced(client, &message,
                                            std::move(reader));
  } else {
    conduit::SendMessageTraced(client, &message);
  }
}

// Reads a validated reply with `read` and runs the callback (if any) once
// with the value.
template <typename Value, typename Read>
class ReplyReader : public conduit::MessageReceiver {
 public:
  ReplyReader(base::OnceCallback<void(Value)> callback, Read read)
      : callback_(std::move(callback)), read_(std::move(read)) {}
  bool WantsSerializedMessages() override { return false; }
  bool Accept(conduit::Message* message) override {
    // The value is read even when the callback is already gone. The callback then runs at most
    // once, and Accept reports the message as handled either way.
    Value value = read_(message);
    if (callback_) std::move(callback_).Run(std::move(value));
    return true;
  }

 private:
  base::OnceCallback<void(Value)> callback_;
  Read read_;
};

template <typename Value, typename Read>
std::unique_ptr<conduit::MessageReceiver> MakeReader(
    base::OnceCallback<void(Value)> callback, Read read) {
  return std::make_unique<ReplyReader<Value, Read>>(std::move(callback),
                                                    std::move(read));
}

// For replies with no content; the payload is ignored and the closure runs at most once.
class EmptyReplyReader : public conduit::MessageReceiver {
 public:
  explicit EmptyReplyReader(base::OnceClosure callback)
      : callback_(std::move(callback)) {}
  bool WantsSerializedMessages() override { return false; }
  bool Accept(conduit::Message*) override {
    if (callback_) std::move(callback_).Run();
    return true;
  }

 private:
  base::OnceClosure callback_;
};

std::unique_ptr<conduit::MessageReceiver> StringReader(
    base::OnceCallback<void(const std::string&)> callback) {
  // ReplyReader hands its value over by value, so this adapter takes the string by value and
  // passes it on to the caller's const-reference callback.
  return MakeReader(
      base::OnceCallback<void(std::string)>(base::BindOnce(
          [](base::OnceCallback<void(const std::string&)> callback,
             std::string value) { std::move(callback).Run(value); },
          std::move(callback))),
      [](conduit::Message* message) {
        return gen::ReadStringParams(message->GetPayload()).value;
      });
}

std::unique_ptr<conduit::MessageReceiver> Int32Reader(
    base::OnceCallback<void(int32_t)> callback) {
  return MakeReader(std::move(callback), [](conduit::Message* message) {
    return gen::ReadInt32Params(message->GetPayload()).value;
  });
}

std::unique_ptr<conduit::MessageReceiver> ObserverReader(
    ObserverCallback callback) {
  return MakeReader(std::move(callback), [](conduit::Message* message) {
    // Starts empty and is filled from the handle that the reply's `observer` field refers to in
    // the message.
    conduit::PendingInterfaceReceiver observer;
    conduit::DeserializePendingReceiver(
        gen::ReadObserverReply(message->GetPayload()).observer, message,
        &observer);
    return observer;
  });
}

// The wire carries the enum's underlying integer, and it is cast back as is.
Priority PriorityOf(int32_t wire) { return static_cast<Priority>(wire); }
Policy PolicyOf(int32_t wire) { return static_cast<Policy>(wire); }

// The reply of `name` for `state` carrying `payload`.
void Reply(uint32_t name, conduit::ResponderState state,
           const std::vector<uint8_t>& payload) {
  // Unlike Send, a reply is built from the request's responder state, has its payload copied
  // straight into the message buffer, and goes out on that state's responder.
  conduit::Message reply =
      conduit::MakeReplyMessage(name, state, payload.size());
  std::memcpy(reply.GetMutablePayload(), payload.data(), payload.size());
  conduit::SendMessageTraced(state.responder.get(), &reply);
}

// Binds the request's state as the first argument and leaves the answer's arguments for the
// implementation to supply. Running the result once sends that request's one reply.
template <typename... Args>
base::OnceCallback<void(Args...)> Responder(
    void (*respond)(conduit::ResponderState, Args...),
    conduit::ResponderState state) {
  return base::BindOnce(respond, std::move(state));
}

// Also binds the request name, so one function answers UpdateAll, Update, Install, RunInstaller
// and CheckForUpdate with the right reply name.
ObserverCallback ObserverResponder(uint32_t name,
                                   conduit::ResponderState state) {
  return base::BindOnce(&RespondObserver, name, std::move(state));
}

// Uses the enum's name when one is given, else a fallback. For example, an unnamed 42 for
// "UpdateState_State" gives "Unknown UpdateState_State value: 42".
std::string Text(std::optional<std::string_view> name, const char* enum_name,
                 int32_t value) {
  if (name) return std::string(*name);
  std::ostringstream out;
  out << "Unknown " << enum_name << " value: " << value;
  return out.str();
}

}  // namespace

// kOnDemand goes as 1 and kScheduled as 2; kUnspecified falls out of the switch and goes as 0.
int32_t PolicyFetchReasonToWire(PolicyFetchReason reason) {
  switch (reason) {
    case PolicyFetchReason::kOnDemand:
      return 1;
    case PolicyFetchReason::kScheduled:
      return 2;
    case PolicyFetchReason::kUnspecified:
      break;
  }
  return 0;
}

// Any value other than 1 or 2, including 0 and negatives, reads as kUnspecified. For example, 7
// becomes kUnspecified and goes back on the wire as 0.
PolicyFetchReason PolicyFetchReasonFromWire(int32_t wire) {
  switch (wire) {
    case 1:
      return PolicyFetchReason::kOnDemand;
    case 2:
      return PolicyFetchReason::kScheduled;
  }
  return PolicyFetchReason::kUnspecified;
}

// Records.

gen::RegistrationRequest ToWire(const RegistrationRequest& request) {
  // Aggregate initialization is positional, so this order must match the field order of
  // gen::RegistrationRequest. The thirteenth and fourteenth entries, dla and dlrc, land in
  // date_last_active and date_last_roll_call.
  return {
      request.app_id,      request.brand_code,  request.brand_path,
      request.ap,          request.version,     request.existence_checker_path,
      request.ap_path,     request.ap_key,      request.version_path,
      request.version_key, request.install_id,  request.lang,
      request.dla,         request.dlrc,        request.install_date,
      request.cohort,      request.cohort_name, request.cohort_hint};
}

// Copies each wire field back by name, so this direction does not depend on field order.
RegistrationRequest FromWire(const gen::RegistrationRequest& wire_request) {
  RegistrationRequest request;
  request.app_id = wire_request.app_id;
  request.brand_code = wire_request.brand_code;
  request.brand_path = wire_request.brand_path;
  request.ap = wire_request.ap;
  request.version = wire_request.version;
  request.existence_checker_path = wire_request.existence_checker_path;
  request.ap_path = wire_request.ap_path;
  request.ap_key = wire_request.ap_key;
  request.version_path = wire_request.version_path;
  request.version_key = wire_request.version_key;
  request.install_id = wire_request.install_id;
  request.lang = wire_request.lang;
  request.dla = wire_request.date_last_active;
  request.dlrc = wire_request.date_last_roll_call;
  request.install_date = wire_request.install_date;
  request.cohort = wire_request.cohort;
  request.cohort_name = wire_request.cohort_name;
  request.cohort_hint = wire_request.cohort_hint;
  return request;
}

// Positional like the registration record; the order must follow gen::AppState.
gen::AppState ToWire(const UpdateService::AppState& state) {
  return {state.app_id,      state.version,    state.ap,
          state.brand_code,  state.brand_path, state.ecp,
          state.ap_path,     state.ap_key,     state.version_path,
          state.version_key, state.cohort};
}

UpdateService::AppState FromWire(const gen::AppState& wire_state) {
  UpdateService::AppState state;
  state.app_id = wire_state.app_id;
  state.version = wire_state.version;
  state.ap = wire_state.ap;
  state.brand_code = wire_state.brand_code;
  state.brand_path = wire_state.brand_path;
  state.ecp = wire_state.ecp;
  state.ap_path = wire_state.ap_path;
  state.ap_key = wire_state.ap_key;
  state.version_path = wire_state.version_path;
  state.version_key = wire_state.version_key;
  state.cohort = wire_state.cohort;
  return state;
}

// Built by name; enums go as their underlying int32 values.
gen::UpdateState ToWire(const UpdateService::UpdateState& state) {
  gen::UpdateState wire_state;
  wire_state.app_id = state.app_id;
  wire_state.state = static_cast<int32_t>(state.state);
  wire_state.next_version = state.next_version;
  wire_state.downloaded_bytes = state.downloaded_bytes;
  wire_state.total_bytes = state.total_bytes;
  wire_state.install_progress = state.install_progress;
  wire_state.error_category = static_cast<int32_t>(state.error_category);
  wire_state.error_code = state.error_code;
  wire_state.extra_code1 = state.extra_code1;
  wire_state.installer_text = state.installer_text;
  wire_state.installer_command_line = state.installer_cmd_line;
  return wire_state;
}

UpdateService::UpdateState FromWire(const gen::UpdateState& wire_state) {
  UpdateService::UpdateState state;
  state.app_id = wire_state.app_id;
  // The wire integers for state and error category are cast back to their enums as is.
  state.state =
      static_cast<UpdateService::UpdateState::State>(wire_state.state);
  state.next_version = wire_state.next_version;
  state.downloaded_bytes = wire_state.downloaded_bytes;
  state.total_bytes = wire_state.total_bytes;
  state.install_progress = wire_state.install_progress;
  state.error_category =
      static_cast<UpdateService::ErrorCategory>(wire_state.error_category);
  state.error_code = wire_state.error_code;
  state.extra_code1 = wire_state.extra_code1;
  state.installer_text = wire_state.installer_text;
  state.installer_cmd_line = wire_state.installer_command_line;
  return state;
}

// Positional, in gen::UpdaterStateSummary's order.
gen::UpdaterStateSummary ToWire(const UpdaterStateSummary& summary) {
  return {summary.active_version, summary.installed_versions,
          summary.last_checked, summary.last_started};
}

// Builds the summary through its constructor, in the same field order.
UpdaterStateSummary FromWire(const gen::UpdaterStateSummary& summary) {
  return UpdaterStateSummary(summary.active_version, summary.installed_versions,
                             summary.last_checked, summary.last_started);
}

// Proxies.

void UpdateServiceMessageProxy::GetVersion(
    base::OnceCallback<void(const std::string&)> callback) {
  // Requests without arguments still send an encoded empty parameter block.
  Send(client_, kUpdateServiceGetVersion, gen::EncodeEmptyParams({}),
       StringReader(std::move(callback)));
}

void UpdateServiceMessageProxy::FetchPolicies(
    PolicyFetchReason reason, base::OnceCallback<void(int32_t)> callback) {
  Send(client_, kUpdateServiceFetchPolicies,
       gen::EncodeFetchPoliciesParams({PolicyFetchReasonToWire(reason)}),
       Int32Reader(std::move(callback)));
}

void UpdateServiceMessageProxy::RegisterApp(
    std::unique_ptr<RegistrationRequest> request,
    base::OnceCallback<void(int32_t)> callback) {
  // A null request aborts here before anything is sent.
  CHECK(request);
  Send(client_, kUpdateServiceRegisterApp,
       gen::EncodeRegisterAppParams({ToWire(*request)}),
       Int32Reader(std::move(callback)));
}

void UpdateServiceMessageProxy::GetAppStates(
    base::OnceCallback<void(AppStates)> callback) {
  // Converts the reply's wire app states in order; an empty list in the reply gives an empty
  // result.
  Send(client_, kUpdateServiceGetAppStates, gen::EncodeEmptyParams({}),
       MakeReader(std::move(callback), [](conduit::Message* message) {
         AppStates states;
         for (const gen::AppState& state :
              gen::ReadGetAppStatesReplyParams(message->GetPayload()).apps) {
           states.push_back(FromWire(state));
         }
         return states;
       }));
}

// The reply carries nothing; the closure runs when it arrives.
void UpdateServiceMessageProxy::RunPeriodicTasks(base::OnceClosure callback) {
  Send(client_, kUpdateServiceRunPeriodicTasks, gen::EncodeEmptyParams({}),
       std::make_unique<EmptyReplyReader>(std::move(callback)));
}

// The caller receives the observer receiver that the server sends back in the reply.
void UpdateServiceMessageProxy::UpdateAll(ObserverCallback callback) {
  Send(client_, kUpdateServiceUpdateAll, gen::EncodeEmptyParams({}),
       ObserverReader(std::move(callback)));
}

void UpdateServiceMessageProxy::Update(
    const std::string& app_id, const std::string& install_data_index,
    Priority priority, Policy policy, bool do_update_check_only,
    const std::optional<std::string>& language, ObserverCallback callback) {
  // Priority and policy go as their underlying ints and are read back on the server with
  // PriorityOf and PolicyOf.
  Send(client_, kUpdateServiceUpdate,
       gen::EncodeUpdateParams(
           {app_id, install_data_index, static_cast<int32_t>(priority),
            static_cast<int32_t>(policy), do_update_check_only, language}),
       ObserverReader(std::move(callback)));
}

// Install sends a priority but no same-version policy.
void UpdateServiceMessageProxy::Install(
    std::unique_ptr<RegistrationRequest> registration,
    const std::string& client_install_data,
    const std::string& install_data_index, Priority priority,
    const std::optional<std::string>& language, ObserverCallback callback) {
  CHECK(registration);
  Send(client_, kUpdateServiceInstall,
       gen::EncodeInstallParams({ToWire(*registration), client_install_data,
                                 install_data_index,
                                 static_cast<int32_t>(priority), language}),
       ObserverReader(std::move(callback)));
}

// One-way: with no reader, no response is expected or sent, and the server takes this request
// through Accept rather than AcceptWithResponder.
void UpdateServiceMessageProxy::CancelInstalls(const std::string& app_id) {
  Send(client_, kUpdateServiceCancelInstalls, gen::EncodeStringParams({app_id}),
       nullptr);
}

void UpdateServiceMessageProxy::RunInstaller(
    const std::string& app_id, const base::FilePath& installer_path,
    const std::string& install_args, const std::string& install_data,
    const std::string& install_settings,
    const std::optional<std::string>& language, ObserverCallback callback) {
  Send(
      client_, kUpdateServiceRunInstaller,
      gen::EncodeRunInstallerParams({app_id, installer_path, install_args,
                                     install_data, install_settings, language}),
      ObserverReader(std::move(callback)));
}

void UpdateServiceMessageProxy::CheckForUpdate(
    const std::string& app_id, Priority priority, Policy policy,
    const std::optional<std::string>& language, ObserverCallback callback) {
  Send(
      client_, kUpdateServiceCheckForUpdate,
      gen::EncodeCheckForUpdateParams({app_id, static_cast<int32_t>(priority),
                                       static_cast<int32_t>(policy), language}),
      ObserverReader(std::move(callback)));
}

void UpdateServiceMessageProxy::GetUpdaterState(
    base::OnceCallback<void(std::unique_ptr<UpdaterStateSummary>)> callback) {
  Send(client_, kUpdateServiceGetUpdaterState, gen::EncodeEmptyParams({}),
       MakeReader(std::move(callback), [](conduit::Message* message) {
         // Every reply, decoded, becomes a non-null summary.
         return std::make_unique<UpdaterStateSummary>(
             FromWire(gen::ReadGetUpdaterStateReplyParams(message->GetPayload())
                          .summary));
       }));
}

void UpdateServiceMessageProxy::GetPoliciesJson(
    base::OnceCallback<void(const std::string&)> callback) {
  Send(client_, kUpdateServiceGetPoliciesJson, gen::EncodeEmptyParams({}),
       StringReader(std::move(callback)));
}

// A null state aborts here. Both observer messages are one-way.
void StateChangeObserverProxy::OnStateChange(
    std::unique_ptr<UpdateService::UpdateState> state) {
  CHECK(state);
  Send(client_, kObserverOnStateChange,
       gen::EncodeOnStateChangeParams({ToWire(*state)}), nullptr);
}

void StateChangeObserverProxy::OnComplete(UpdateService::Result result) {
  Send(client_, kObserverOnComplete,
       gen::EncodeOnCompleteParams({static_cast<int32_t>(result)}), nullptr);
}

// The internal service's replies are empty, so only their arrival matters.
void UpdateServiceInternalMessageProxy::Run(base::OnceClosure callback) {
  Send(client_, kInternalRun, gen::EncodeEmptyParams({}),
       std::make_unique<EmptyReplyReader>(std::move(callback)));
}

void UpdateServiceInternalMessageProxy::Hello(base::OnceClosure callback) {
  Send(client_, kInternalHello, gen::EncodeEmptyParams({}),
       std::make_unique<EmptyReplyReader>(std::move(callback)));
}

// Dispatch.

bool UpdateServiceDispatch::Accept(UpdateServiceInterface* impl,
                                   conduit::Message* message) {
  // CancelInstalls is the only update service request that arrives without a responder.
  if (message->name() != kUpdateServiceCancelInstalls) return false;
  impl->CancelInstalls(gen::ReadStringParams(message->GetPayload()).value);
  return true;
}

bool UpdateServiceDispatch::AcceptWithResponder(
    UpdateServiceInterface* impl, conduit::Message* message,
    std::unique_ptr<conduit::MessageReceiver> responder) {
  const uint32_t name = message->name();
  // CancelInstalls belongs to Accept. Names above kUpdateServiceGetPoliciesJson are refused here,
  // so the switch sees only request names up to it.
  if (name == kUpdateServiceCancelInstalls ||
      name > kUpdateServiceGetPoliciesJson) {
    return false;
  }
  const uint8_t* params = message->GetPayload();
  // Built from the request, then moved into the one responder created below.
  conduit::ResponderState state =
      conduit::MakeResponderState(*message, std::move(responder));
  switch (name) {
    case kUpdateServiceGetVersion:
      impl->GetVersion(Responder(&RespondGetVersion, std::move(state)));
      break;
    case kUpdateServiceFetchPolicies:
      impl->FetchPolicies(PolicyFetchReasonFromWire(
                              gen::ReadFetchPoliciesParams(params).reason),
                          Responder(&RespondFetchPolicies, std::move(state)));
      break;
    case kUpdateServiceRegisterApp:
      // The decoded registration is copied into a new heap object that is handed to the
      // implementation.
      impl->RegisterApp(std::make_unique<RegistrationRequest>(FromWire(
                            gen::ReadRegisterAppParams(params).registration)),
                        Responder(&RespondRegisterApp, std::move(state)));
      break;
    case kUpdateServiceGetAppStates:
      impl->GetAppStates(Responder(&RespondGetAppStates, std::move(state)));
      break;
    case kUpdateServiceRunPeriodicTasks:
      impl->RunPeriodicTasks(
          Responder(&RespondRunPeriodicTasks, std::move(state)));
      break;
    case kUpdateServiceUpdateAll:
      impl->UpdateAll(ObserverResponder(name, std::move(state)));
      break;
    case kUpdateServiceUpdate: {
      const gen::UpdateParams read = gen::ReadUpdateParams(params);
      impl->Update(
          read.app_id, read.install_data_index, PriorityOf(read.priority),
          PolicyOf(read.policy_same_version_update), read.do_update_check_only,
          read.language, ObserverResponder(name, std::move(state)));
      break;
    }
    case kUpdateServiceInstall: {
      const gen::InstallParams read = gen::ReadInstallParams(params);
      impl->Install(
          std::make_unique<RegistrationRequest>(FromWire(read.registration)),
          read.client_install_data, read.install_data_index,
          PriorityOf(read.priority), read.language,
          ObserverResponder(name, std::move(state)));
      break;
    }
    case kUpdateServiceRunInstaller: {
      const gen::RunInstallerParams read = gen::ReadRunInstallerParams(params);
      impl->RunInstaller(read.app_id, read.installer_path, read.install_args,
                         read.install_data, read.install_settings,
                         read.language,
                         ObserverResponder(name, std::move(state)));
      break;
    }
    case kUpdateServiceCheckForUpdate: {
      const gen::CheckForUpdateParams read =
          gen::ReadCheckForUpdateParams(params);
      impl->CheckForUpdate(read.app_id, PriorityOf(read.priority),
                           PolicyOf(read.policy_same_version_update),
                           read.language,
                           ObserverResponder(name, std::move(state)));
      break;
    }
    case kUpdateServiceGetUpdaterState:
      impl->GetUpdaterState(
          Responder(&RespondGetUpdaterState, std::move(state)));
      break;
    case kUpdateServiceGetPoliciesJson:
      impl->GetPoliciesJson(
          Responder(&RespondGetPoliciesJson, std::move(state)));
      break;
  }
  return true;
}

bool StateChangeObserverDispatch::Accept(StateChangeObserverInterface* impl,
                                         conduit::Message* message) {
  // Both observer messages are one-way, so they arrive here; AcceptWithResponder refuses every
  // message.
  const uint8_t* params = message->GetPayload();
  switch (message->name()) {
    case kObserverOnStateChange:
      impl->OnStateChange(std::make_unique<UpdateService::UpdateState>(
          FromWire(gen::ReadOnStateChangeParams(params).state)));
      return true;
    case kObserverOnComplete:
      // The result integer is cast to the enum as is.
      impl->OnComplete(static_cast<UpdateService::Result>(
          gen::ReadOnCompleteParams(params).result));
      return true;
  }
  return false;
}

bool StateChangeObserverDispatch::AcceptWithResponder(
    StateChangeObserverInterface*, conduit::Message*,
    std::unique_ptr<conduit::MessageReceiver>) {
  return false;
}

bool UpdateServiceInternalDispatch::Accept(UpdateServiceInternalInterface*,
                                           conduit::Message*) {
  return false;
}

bool UpdateServiceInternalDispatch::AcceptWithResponder(
    UpdateServiceInternalInterface* impl, conduit::Message* message,
    std::unique_ptr<conduit::MessageReceiver> responder) {
  const uint32_t name = message->name();
  // The internal service has just these two methods, both answered with a reply.
  if (name != kInternalRun && name != kInternalHello) return false;
  conduit::ResponderState state =
      conduit::MakeResponderState(*message, std::move(responder));
  if (name == kInternalRun) {
    impl->Run(Responder(&RespondRun, std::move(state)));
  } else {
    impl->Hello(Responder(&RespondHello, std::move(state)));
  }
  return true;
}

// Responders.

void RespondGetVersion(conduit::ResponderState state,
                       const std::string& version) {
  Reply(kUpdateServiceGetVersion, std::move(state),
        gen::EncodeStringParams({version}));
}

void RespondFetchPolicies(conduit::ResponderState state, int32_t result) {
  Reply(kUpdateServiceFetchPolicies, std::move(state),
        gen::EncodeInt32Params({result}));
}

void RespondRegisterApp(conduit::ResponderState state, int32_t result) {
  Reply(kUpdateServiceRegisterApp, std::move(state),
        gen::EncodeInt32Params({result}));
}

void RespondGetAppStates(conduit::ResponderState state, AppStates states) {
  gen::GetAppStatesReplyParams params;
  // Converts each app state in order after reserving room for all of them.
  params.apps.reserve(states.size());
  for (const UpdateService::AppState& app : states) {
    params.apps.push_back(ToWire(app));
  }
  Reply(kUpdateServiceGetAppStates, std::move(state),
        gen::EncodeGetAppStatesReplyParams(params));
}

void RespondRunPeriodicTasks(conduit::ResponderState state) {
  Reply(kUpdateServiceRunPeriodicTasks, std::move(state),
        gen::EncodeEmptyParams({}));
}

void RespondObserver(uint32_t name, conduit::ResponderState state,
                     conduit::PendingInterfaceReceiver observer) {
  conduit::Message reply = conduit::MakeReplyMessage(name, state, 16);
  // Stays kInvalidHandleIndex when there is no valid observer, so the reply then names no handle.
  uint32_t index = conduit::kInvalidHandleIndex;
  if (observer.is_valid()) {
    // The pipe is released into a handle that is serialized into the reply, and `index` records
    // its slot for the encoded field.
    conduit::SerializeHandle(
        conduit::ScopedHandle(observer.TakePipe().release()), &reply, &index);
  }
  const std::vector<uint8_t> payload = gen::EncodeObserverReply({index});
  std::memcpy(reply.GetMutablePayload(), payload.data(), payload.size());
  conduit::SendMessageTraced(state.responder.get(), &reply);
}

void RespondGetUpdaterState(conduit::ResponderState state,
                            std::unique_ptr<UpdaterStateSummary> summary) {
  // A null summary is answered with a default-constructed one.
  const UpdaterStateSummary empty;
  Reply(kUpdateServiceGetUpdaterState, std::move(state),
        gen::EncodeGetUpdaterStateReplyParams(
            {ToWire(summary ? *summary : empty)}));
}

void RespondGetPoliciesJson(conduit::ResponderState state,
                            const std::string& policies) {
  Reply(kUpdateServiceGetPoliciesJson, std::move(state),
        gen::EncodeStringParams({policies}));
}

void RespondRun(conduit::ResponderState state) {
  Reply(kInternalRun, std::move(state), gen::EncodeEmptyParams({}));
}

void RespondHello(conduit::ResponderState state) {
  Reply(kInternalHello, std::move(state), gen::EncodeEmptyParams({}));
}

std::unique_ptr<conduit::MessageReceiver>
StateChangeObserverTraits::ReplyValidator() {
  // Observer replies get a pass-through filter.
  return std::make_unique<ci::PassThroughFilter>();
}

const char* UpdaterMessageName(conduit::Message& message) {
  // Tells replies from requests by the response flag.
  return message.has_flag(conduit::kMessageIsResponse)
             ? "Receive conduit reply"
             : "Receive conduit message";
}

// The state is cast to the enum for the name lookup, and Text falls back to the raw number when no
// name comes back.
std::string UpdateStateText(int32_t state) {
  return Text(
      UpdateStateName(static_cast<UpdateService::UpdateState::State>(state)),
      "UpdateState_State", state);
}

// Same pattern for results, error categories and same-version policies below.
std::string UpdateServiceResultText(int32_t result) {
  return Text(ResultName(static_cast<UpdateService::Result>(result)),
              "UpdateService_Result", result);
}

std::string ErrorCategoryText(int32_t category) {
  return Text(
      ErrorCategoryName(static_cast<UpdateService::ErrorCategory>(category)),
      "UpdateService_ErrorCategory", category);
}

std::string PolicySameVersionUpdateText(int32_t policy) {
  return Text(PolicySameVersionUpdateName(
                  static_cast<UpdateService::PolicySameVersionUpdate>(policy)),
              "UpdateService_PolicySameVersionUpdate", policy);
}

}  // namespace updater::ipcdef
