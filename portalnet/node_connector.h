#ifndef PORTALNET_NODE_CONNECTOR_H_
#define PORTALNET_NODE_CONNECTOR_H_

// `NodeConnector`: the listener of a fresh transport until the nodes at its
// two ends have greeted each other. It sends this side's greeting, checks
// the peer's, makes the `NodeLink` that takes its place on the transport,
// registers the link with the node and joins the waiting initial portals
// to the first sublinks of the link. One kind per pair of roles: broker and
// broker, broker and new non-broker (each end), a non-broker handing a
// transport to its broker (the referrer), the node at the other end of
// that transport, and the broker side of such a referral.
//
// Reference-counted; the transport holds it while it listens. Its fields
// are set before the transport is activated and only read afterwards.

#include <cstdint>
#include <vector>

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "portalnet/api.h"
#include "portalnet/driver_handles.h"
#include "portalnet/node.h"
#include "portalnet/node_messages.h"

namespace portalnet {

class LinkTransport;
class NodeLink;
class NodeLinkMemory;
class Router;

class NodeConnector : public NodeMessageHandler {
 public:
  // Run with the new link, or with null when the connection failed.
  using CompletionCallback = base::OnceCallback<void(base::RefPtr<NodeLink>)>;

  // 0 once the greeting is on its way; 3 for flags the node's type does
  // not allow, 8 when a broker has no buffer for the link, 2 when the
  // transport does not activate or take the greeting.
  static ResultCode Start(base::RefPtr<Node> node,
                          base::RefPtr<LinkTransport> transport, uint32_t flags,
                          std::vector<base::RefPtr<Router>> routers,
                          CompletionCallback callback);

  // A broker takes over `transport` from the referrer on `referrer` and
  // waits for the referred node's greeting; whether it listens.
  static bool AcceptReferral(base::RefPtr<Node> node, uint64_t referral_id,
                             uint32_t num_initial_portals,
                             base::RefPtr<NodeLink> referrer,
                             base::RefPtr<LinkTransport> transport,
                             MappedSharedMemory link_buffer,
                             MappedSharedMemory referrer_buffer);

  void HandleTransportError() override { FailConnection(); }

 protected:
  NodeConnector(base::RefPtr<Node> node, base::RefPtr<LinkTransport> transport,
                uint32_t flags, std::vector<base::RefPtr<Router>> routers,
                CompletionCallback callback);
  ~NodeConnector() override;

  // Sends this side's greeting; whether the transport took it.
  virtual bool Connect() = 0;

  bool ListenOnTransport();
  // The link that replaces this connector as the transport's listener.
  base::RefPtr<NodeLink> LinkOverTransport(
      LinkSide side, const NodeName& local_name, const NodeName& remote_name,
      NodeType remote_type, uint32_t remote_version, LinkFeatures features,
      base::RefPtr<NodeLinkMemory> memory);
  void FailConnection();
  void CompleteConnection(Node::ConnectionEntry entry,
                          uint32_t num_remote_portals);
  // Joins the first `num_remote_portals` waiting routers to `link`'s
  // initial sublinks and closes the routes of the rest.
  void AttachWaitingPortals(NodeLink* link, uint32_t num_remote_portals);

  uint32_t num_waiting_routers() const { return num_routers_; }

  const base::RefPtr<Node> node_;
  const base::RefPtr<LinkTransport> transport_;
  const uint32_t flags_;

 private:
  const uint32_t num_routers_;
  // Emptied once the routers are attached or closed.
  std::vector<base::RefPtr<Router>> routers_;
  CompletionCallback callback_;
};

}  // namespace portalnet

#endif  // PORTALNET_NODE_CONNECTOR_H_
