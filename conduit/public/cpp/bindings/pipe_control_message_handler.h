#ifndef CONDUIT_PUBLIC_CPP_BINDINGS_PIPE_CONTROL_MESSAGE_HANDLER_H_
#define CONDUIT_PUBLIC_CPP_BINDINGS_PIPE_CONTROL_MESSAGE_HANDLER_H_

// The receiving side of the pipe control messages: validates a message on
// interface 0xFFFFFFFF and tells the router (its delegate) that a peer
// endpoint closed, or hands it the pipe of a pause-until-flush request. An
// invalid message, or one the delegate refuses, is rejected (the router
// then closes the pipe); an asynchronous flush announcement is accepted and
// ignored. Runs on the router's sequence.

#include <optional>
#include <string>

#include "conduit/public/cpp/bindings/disconnect_reason.h"
#include "conduit/public/cpp/bindings/interface_id.h"
#include "conduit/public/cpp/bindings/message_receiver.h"
#include "conduit/public/cpp/system/message_pipe.h"

namespace conduit {

class Message;

class PipeControlDelegate {
 public:
  virtual bool OnPeerEndpointClosed(
      InterfaceId id, const std::optional<DisconnectReason>& reason) = 0;
  virtual bool WaitForFlushToComplete(ScopedMessagePipeHandle flush_pipe) = 0;

 protected:
  virtual ~PipeControlDelegate() = default;
};

class PipeControlMessageHandler : public MessageReceiver {
 public:
  explicit PipeControlMessageHandler(PipeControlDelegate* delegate);
  PipeControlMessageHandler(const PipeControlMessageHandler&) = delete;
  PipeControlMessageHandler& operator=(const PipeControlMessageHandler&) =
      delete;
  ~PipeControlMessageHandler() override;

  // Names the handler in validation reports.
  void SetDescription(std::string description) {
    description_ = std::move(description);
  }

  static bool IsPipeControlMessage(const Message& message);
  // The id of a peer-endpoint-closed message, read without touching the
  // message; nothing for any other message.
  static std::optional<InterfaceId> PeekPeerClosedId(const Message& message);

  bool WantsSerializedMessages() override { return false; }
  bool Accept(Message* message) override;

 private:
  bool Validate(Message* message);

  std::string description_;
  PipeControlDelegate* const delegate_;
};

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_BINDINGS_PIPE_CONTROL_MESSAGE_HANDLER_H_
