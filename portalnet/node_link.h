#ifndef PORTALNET_NODE_LINK_H_
#define PORTALNET_NODE_LINK_H_

// `NodeLink`: one node's end of a link to another node, over one
// transport. What it holds so far is what link memory needs of it: sending
// a new block buffer to the peer.

#include <cstdint>

#include "base/memory/ref_ptr.h"
#include "portalnet/driver_handles.h"
#include "portalnet/fragment.h"
#include "portalnet/link_transport.h"
#include "portalnet/node_messages.h"

namespace portalnet {

class NodeLink : public NodeMessageHandler {
 public:
  explicit NodeLink(base::RefPtr<LinkTransport> transport)
      : transport_(std::move(transport)) {}

  LinkTransport& transport() const { return *transport_; }

  // Tells the peer about a buffer of `block_size` blocks added to the
  // link's memory.
  void ShareBlockBuffer(BufferId id, uint32_t block_size,
                        SharedMemoryObject memory) {
    msg::ShareBlockBuffer message;
    message.params().buffer_id = id;
    message.params().block_size = block_size;
    message.params().buffer = message.AppendDriverObject(memory.TakeHandle());
    transport_->Transmit(message);
  }

 private:
  const base::RefPtr<LinkTransport> transport_;
};

}  // namespace portalnet

#endif  // PORTALNET_NODE_LINK_H_
