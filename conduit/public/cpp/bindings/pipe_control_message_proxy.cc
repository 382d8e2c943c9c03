/*
 * Builds a peer-endpoint-closed control message from an interface id and an optional reason, and
 * writes it to the receiver given at construction. The static builder returns the message without
 * sending it, so tests can inspect it first.
 */
#include "conduit/public/cpp/bindings/pipe_control_message_proxy.h"

#include "conduit/public/cpp/bindings/pipe_control_message.h"

namespace conduit {

void PipeControlMessageProxy::SendPeerEndpointClosed(
    InterfaceId id, const std::optional<DisconnectReason>& reason) {
  Message message = BuildPeerEndpointClosedMessage(id, reason);
  message.set_interface_name("PipeControlMessageProxy");
  receiver_->Accept(&message);  // A failed write changes nothing here.
}

// static
Message PipeControlMessageProxy::BuildPeerEndpointClosedMessage(
    InterfaceId id, const std::optional<DisconnectReason>& reason) {
  RunOrClosePipeInput input;
  input.tag = RunOrClosePipeInput::Tag::kPeerEndpointClosedEvent;
  input.id = id;
  input.reason = reason;
  return internal::BuildRunOrClosePipeMessage(std::move(input));
}

}  // namespace conduit
