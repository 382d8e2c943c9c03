#ifndef CONDUIT_PUBLIC_CPP_BINDINGS_INTERFACE_CONTROL_MESSAGE_H_
#define CONDUIT_PUBLIC_CPP_BINDINGS_INTERFACE_CONTROL_MESSAGE_H_

// Interface control messages: besides its own methods every interface
// endpoint answers `Run` (a request with a reply: version query, flush) and
// `RunOrClosePipe` (one way; a refusal closes the connection: version
// requirement, idle tracking, acknowledgements, idle notices). They travel
// on the interface's own endpoint under the reserved message names and
// never reach the implementation.
//
// `InterfaceControlHandler` answers them for one endpoint client;
// `ControlMessageProxy` sends them. Both live inside their endpoint client
// and run on its sequence.

#include <cstdint>
#include <memory>
#include <optional>

#include "base/functional/callback.h"
#include "conduit/public/cpp/bindings/message.h"
#include "conduit/public/cpp/bindings/message_receiver.h"

namespace conduit {

class InterfaceEndpointClient;

inline constexpr uint32_t kRunMessageName = kRunMessageId;
inline constexpr uint32_t kRunOrClosePipeMessageName = kRunOrClosePipeMessageId;

inline bool IsControlMessage(const Message& message) {
  return message.name() >= kRunOrClosePipeMessageName;
}

// The interface control messages' unions. Their own namespace keeps them
// apart from the pipe control message's union of the same name.
namespace interface_control {

// A decoded `Run` input or `RunOrClosePipe` input: the union's tag and, for
// the variants that carry one, the version or the timeout.
struct RunInput {
  enum Tag : uint32_t { kVersionQuery = 0, kFlushRequest = 1 };
  Tag tag;
};
struct RunOutput {
  // The only variant: the version the peer's endpoint implements.
  uint32_t version;
};
struct RunOrClosePipeInput {
  enum Tag : uint32_t {
    kVersionRequirement = 0,
    kIdleTrackingRequest = 1,
    kAckNotice = 2,
    kIdleNotice = 3,
  };
  Tag tag;
  uint32_t version = 0;
  int64_t timeout_us = 0;
};

}  // namespace interface_control

// A response handler that also takes responders: what requests are handed
// to along with the means to reply.
class MessageReceiverWithResponder : public MessageReceiver {
 public:
  virtual bool AcceptWithResponder(
      Message* message, std::unique_ptr<MessageReceiver> responder) = 0;
};

class InterfaceControlHandler : public MessageReceiverWithResponder {
 public:
  InterfaceControlHandler(InterfaceEndpointClient* owner,
                          uint32_t interface_version)
      : owner_(owner), interface_version_(interface_version) {}

  // `RunOrClosePipe`; false closes the connection.
  bool Accept(Message* message) override;
  // `Run`: replies through `responder`; false when the request is invalid.
  bool AcceptWithResponder(Message* message,
                           std::unique_ptr<MessageReceiver> responder) override;

 private:
  InterfaceEndpointClient* const owner_;
  const uint32_t interface_version_;
};

class ControlMessageProxy {
 public:
  explicit ControlMessageProxy(InterfaceEndpointClient* owner)
      : owner_(owner) {}
  ControlMessageProxy(const ControlMessageProxy&) = delete;
  ControlMessageProxy& operator=(const ControlMessageProxy&) = delete;
  // A flush still pending completes here.
  ~ControlMessageProxy();

  // Blocks in a nested run loop until the peer answered a flush.
  void FlushForTesting();
  // Runs `done` once the peer answered a flush, or soon when the connection
  // already failed. One flush at a time: a second call replaces the first
  // closure, which is dropped unrun.
  void FlushAsyncForTesting(base::OnceClosure done);
  void SendAck();
  void SendIdleNotice();
  void OnConnectionError();

 private:
  void RunPendingFlushCallback();

  InterfaceEndpointClient* const owner_;
  bool encountered_error_ = false;
  base::OnceClosure pending_flush_callback_;
};

// The two builders.
void SendRunMessage(
    InterfaceEndpointClient* owner, interface_control::RunInput input,
    base::OnceCallback<void(std::optional<interface_control::RunOutput>)> done);
void SendRunOrClosePipeMessage(
    InterfaceEndpointClient* owner,
    const interface_control::RunOrClosePipeInput& input);

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_BINDINGS_INTERFACE_CONTROL_MESSAGE_H_
