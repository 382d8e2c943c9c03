/*
 * Moves pending interface endpoints into and out of messages. A remote becomes a handle index plus
 * its interface version in the wire struct. A receiver takes its pipe back out of the message's
 * handle list and keeps a strong reference to the receiving connection group when the message
 * carries a non-empty one.
 */
#include "conduit/public/cpp/bindings/pending_interface_endpoints.h"

#include "conduit/public/cpp/bindings/message.h"

namespace conduit {

void SerializePendingRemote(PendingInterfaceRemote remote, Message* message,
                            PendingRemoteData* data) {
  const uint32_t version = remote.version();
  SerializeHandle(ScopedHandle(remote.TakePipe().release()), message,
                  &data->handle);
  data->version = version;
}

bool DeserializePendingReceiver(uint32_t index, Message* message,
                                PendingInterfaceReceiver* receiver) {
  ScopedHandle handle = TakeHandleFromMessage(index, message);
  receiver->pipe_.reset(MessagePipeHandle(handle.release().value()));
  if (const ConnectionGroupRef* group = message->receiver_connection_group();
      group && *group) {
    receiver->connection_group_ = *group;  // A strong copy.
  }
  return true;
}

}  // namespace conduit
