#ifndef CONDUIT_PUBLIC_CPP_BINDINGS_PIPE_CONTROL_MESSAGE_PROXY_H_
#define CONDUIT_PUBLIC_CPP_BINDINGS_PIPE_CONTROL_MESSAGE_PROXY_H_

// The sending side of the pipe control messages: tells the peer router
// that a local endpoint closed. Writes through `receiver` (the router's
// connector, which serialises writes); called without the router's lock.

#include <optional>

#include "conduit/public/cpp/bindings/disconnect_reason.h"
#include "conduit/public/cpp/bindings/interface_id.h"
#include "conduit/public/cpp/bindings/message.h"
#include "conduit/public/cpp/bindings/message_receiver.h"

namespace conduit {

class PipeControlMessageProxy {
 public:
  explicit PipeControlMessageProxy(MessageReceiver* receiver)
      : receiver_(receiver) {}

  void SendPeerEndpointClosed(InterfaceId id,
                              const std::optional<DisconnectReason>& reason);

  static Message BuildPeerEndpointClosedMessage(
      InterfaceId id, const std::optional<DisconnectReason>& reason);

 private:
  MessageReceiver* const receiver_;
};

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_BINDINGS_PIPE_CONTROL_MESSAGE_PROXY_H_
