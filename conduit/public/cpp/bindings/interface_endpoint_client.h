#ifndef CONDUIT_PUBLIC_CPP_BINDINGS_INTERFACE_ENDPOINT_CLIENT_H_
#define CONDUIT_PUBLIC_CPP_BINDINGS_INTERFACE_ENDPOINT_CLIENT_H_

// `InterfaceEndpointClient`: the per-interface half of a binding, tied to
// one interface endpoint (one id on one pipe). Sending, it stamps requests
// with request ids (never 0), keeps the responder of each request that
// expects a reply and waits for synchronous replies. Receiving, it takes
// every message the router delivers for its endpoint, runs the payload
// validator, matches replies to their requests (an unknown id, a repeated
// reply or one under another name is refused, which closes the pipe), hands
// requests to the implementation with a `ResponderThunk`, answers interface
// control messages and reports disconnection once.
//
// Lives on one sequence; only the responder thunks it hands out may be used
// or destroyed elsewhere.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/functional/callback.h"
#include "base/memory/weak_pointer.h"
#include "base/sequence_checker.h"
#include "base/synchronization/lock.h"
#include "base/task/sequenced_task_runner.h"
#include "base/time/time.h"
#include "base/timer/timer.h"
#include "conduit/public/cpp/bindings/connection_group.h"
#include "conduit/public/cpp/bindings/disconnect_reason.h"
#include "conduit/public/cpp/bindings/endpoint_controller.h"
#include "conduit/public/cpp/bindings/interface_control_message.h"
#include "conduit/public/cpp/bindings/message.h"
#include "conduit/public/cpp/bindings/message_dispatch_chain.h"
#include "conduit/public/cpp/bindings/message_receiver.h"
#include "conduit/public/cpp/bindings/scoped_interface_endpoint_handle.h"

namespace conduit {

// Generated per interface: the method's IPC hash routine, or null.
using MethodInfoCallback = uint32_t (*(*)(Message& message))();
// Generated per interface: the method's name for trace events.
using MethodNameCallback = const char* (*)(Message& message);

class InterfaceEndpointClient : public MessageReceiverWithResponder,
                                public RouterClient {
 public:
  // `incoming_receiver` (the stub) is null for a remote; `payload_validator`
  // is the generated request (receiver) or response (remote) validator.
  InterfaceEndpointClient(ScopedInterfaceEndpointHandle handle,
                          MessageReceiverWithResponder* incoming_receiver,
                          std::unique_ptr<MessageReceiver> payload_validator,
                          std::span<const uint32_t> sync_method_ordinals,
                          base::RefPtr<base::SequencedTaskRunner> task_runner,
                          uint32_t interface_version,
                          const char* interface_name,
                          MethodInfoCallback method_info_callback = nullptr,
                          MethodNameCallback method_name_callback = nullptr);
  InterfaceEndpointClient(const InterfaceEndpointClient&) = delete;
  InterfaceEndpointClient& operator=(const InterfaceEndpointClient&) = delete;
  ~InterfaceEndpointClient() override;

  // Sends a message that expects no reply.
  bool Accept(Message* message) override;
  // Sends a request; `responder` takes the reply. A synchronous request
  // (flag 4) returns once the reply was handed over or the interface
  // disconnected (true either way).
  bool AcceptWithResponder(Message* message,
                           std::unique_ptr<MessageReceiver> responder) override;
  bool WantsSerializedMessages() override;
  bool SendControlMessage(Message* message);
  bool SendControlMessageWithResponder(
      Message* message, std::unique_ptr<MessageReceiver> responder);

  // RouterClient.
  bool HandleIncomingMessage(Message* message) override;
  // The peer went, or the pipe failed: reported once.
  void NotifyError(const std::optional<DisconnectReason>& reason) override;
  void DropPendingResponder(uint64_t request_id) override;
  bool HandlesSyncMethod(uint32_t name) const override;

  // Closes the whole pipe; `NotifyError` follows.
  void RaiseError();
  void CloseWithReason(uint32_t custom_reason, const std::string& description);
  ScopedInterfaceEndpointHandle PassHandle();
  void SetFilter(std::unique_ptr<MessageFilter> filter);
  void SetIdleTrackingCallback(
      base::OnceCallback<void(ConnectionGroupRef)> callback) {
    idle_tracking_callback_ = std::move(callback);
  }

  void set_disconnect_handler(base::OnceClosure handler) {
    error_handler_ = std::move(handler);
  }
  void set_disconnect_with_reason_handler(
      base::OnceCallback<void(uint32_t, const std::string&)> handler) {
    error_with_reason_handler_ = std::move(handler);
  }
  bool encountered_error() const { return encountered_error_; }
  ControlMessageProxy* control_message_proxy() { return &control_proxy_; }
  const char* interface_name() const { return interface_name_; }

  // For the control handler.
  bool EnableIdleTrackingFromPeer(int64_t timeout_us);
  bool OnMessageAckFromPeer();
  bool OnIdleNoticeFromPeer();

 private:
  class IncomingThunk : public MessageReceiver {
   public:
    explicit IncomingThunk(InterfaceEndpointClient* owner) : owner_(owner) {}
    bool Accept(Message* message) override {
      return owner_->HandleValidatedMessage(message);
    }

   private:
    InterfaceEndpointClient* const owner_;
  };

  struct PendingResponse {
    uint32_t name;
    std::unique_ptr<MessageReceiver> responder;
  };
  struct SyncResponse {
    uint32_t name;
    Message response;
    bool* received;
  };

  // Packs carried endpoints and attaches; false (the packed endpoints told)
  // once the interface failed.
  bool PrepareToSend(Message* message);
  bool SendMessage(Message* message, bool is_control);
  bool SendMessageWithResponder(Message* message, bool is_control,
                                std::unique_ptr<MessageReceiver> responder);
  bool HandleValidatedMessage(Message* message);
  void AttachToRouterIfNeeded();
  void OnAssociationEvent(AssociationEvent event);
  void NotifyPackedEndpointsOfFailure(Message* message);
  void MaybeStartIdleTimer();
  void OnIdleTimerFired();

  std::span<const uint32_t> sync_method_ordinals_;
  base::RepeatingClosure idle_handler_;
  base::OnceCallback<void(ConnectionGroupRef)> idle_tracking_callback_;
  std::optional<base::TimeDelta> idle_timeout_;
  std::unique_ptr<base::OneShotTaskTimer> idle_timer_;
  ConnectionGroupRef idle_tracking_group_;
  uint32_t unacked_messages_ = 0;
  ScopedInterfaceEndpointHandle handle_;
  EndpointController* controller_ = nullptr;
  MessageReceiverWithResponder* const incoming_receiver_;
  IncomingThunk incoming_thunk_{this};
  MessageDispatchChain dispatch_chain_{&incoming_thunk_};
  base::Lock responders_lock_;
  std::map<uint64_t, PendingResponse> async_responders_;
  std::map<uint64_t, std::unique_ptr<SyncResponse>> sync_responses_;
  uint64_t next_request_id_ = 1;
  base::OnceClosure error_handler_;
  base::OnceCallback<void(uint32_t, const std::string&)>
      error_with_reason_handler_;
  bool encountered_error_ = false;
  base::RefPtr<base::SequencedTaskRunner> task_runner_;
  ControlMessageProxy control_proxy_{this};
  InterfaceControlHandler control_handler_;
  const char* const interface_name_;
  const MethodInfoCallback method_info_callback_;
  const MethodNameCallback method_name_callback_;
  base::SequenceBindingChecker sequence_checker_;
  base::WeakPointerFactory<InterfaceEndpointClient> weak_factory_{this};

  friend class ResponderThunk;
};

// The responder handed to the implementation with each request that
// expects a reply. Destroyed without having replied, it disconnects the
// interface (on the client's sequence).
class ResponderThunk : public MessageReceiver {
 public:
  ResponderThunk(base::WeakPointer<InterfaceEndpointClient> client,
                 base::RefPtr<base::SequencedTaskRunner> runner,
                 ConnectionGroupRef group = {});
  ~ResponderThunk() override;

  bool WantsSerializedMessages() override;
  bool Accept(Message* message) override;
  bool IsConnected();
  void IsConnectedAsync(base::OnceCallback<void(bool)> callback);

 private:
  base::WeakPointer<InterfaceEndpointClient> client_;
  bool reply_sent_ = false;
  base::RefPtr<base::SequencedTaskRunner> task_runner_;
  ConnectionGroupRef connection_group_;
};

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_BINDINGS_INTERFACE_ENDPOINT_CLIENT_H_
