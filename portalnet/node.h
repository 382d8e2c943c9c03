#ifndef PORTALNET_NODE_H_
#define PORTALNET_NODE_H_

// `Node`: one process's place in the node transport. A broker names itself
// when made, names the non-brokers that connect to it, introduces nodes to
// each other and relays messages whose objects cannot travel directly; a
// non-broker takes its name from its broker. The node keeps its links to
// other nodes keyed by their names, its broker link, the links to other
// brokers and the link it may get shared memory over.
//
// Reference-counted; thread-safe. The node never holds its lock while it
// calls a link, the driver or a callback, so callbacks may call back in.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "portalnet/api.h"
#include "portalnet/api_object.h"
#include "portalnet/driver_handles.h"
#include "portalnet/link_types.h"
#include "portalnet/node_messages.h"

namespace portalnet {

class LinkTransport;
class NodeLink;
class NodeLinkMemory;

class Node : public ApiObject {
 public:
  static constexpr ApiObjectKind kKind = ApiObjectKind::kNode;

  // Names this node may wait for introductions to at once, and callers
  // that may wait for one name. Requests beyond them get no link at once,
  // so that peers asking a broker for unknown names cannot make it grow
  // without bound.
  static constexpr size_t kMaxPendingIntroductions = 1024;
  static constexpr size_t kMaxIntroductionWaiters = 64;

  // Run with the link to a node, or with null when there is none.
  using LinkCallback = base::OnceCallback<void(base::RefPtr<NodeLink>)>;

  // How a connection came about: null for a broker's own non-brokers, the
  // link itself for broker links, else the broker that made it possible.
  struct ConnectionEntry {
    base::RefPtr<NodeLink> link;
    base::RefPtr<NodeLink> broker;
  };

  // `driver` must outlive the node. A missing `options` means all zero.
  Node(NodeType type, const TransportDriver& driver,
       const NodeOptions* options);

  ResultCode Close() override;

  // Starts the handshake over `transport` (owned by this node from now on,
  // whatever the result) and fills each slot of `portals` with a new portal
  // that is joined to the peer's once the link stands. On failure every
  // slot is 0 again: 3 for flags this node's type does not allow, 8 when a
  // broker has no buffer for the link, 2 when the transport fails at once.
  ResultCode ConnectNode(DriverHandle transport, uint32_t flags,
                         std::span<ApiHandle> portals);
  bool CanTravelFrom(const Router*) const override { return false; }

  NodeType type() const { return type_; }
  const TransportDriver& driver() const { return driver_; }
  const NodeOptions& options() const { return options_; }
  LinkFeatures features() const { return features_; }

  NodeName OwnName();
  NodeName MakeRandomName() const;
  base::RefPtr<NodeLink> CurrentBrokerLink();
  // A link to the node already registered is forgotten first.
  bool RegisterConnection(const NodeName& name, ConnectionEntry entry);
  // Only when `link` is the registered link to its remote node: drops it,
  // deactivates it, and fails what waited on it alone.
  void ForgetLink(NodeLink* link);
  std::optional<ConnectionEntry> LookUpConnection(const NodeName& name);
  base::RefPtr<NodeLink> FindLink(const NodeName& name);
  void SetMemoryDelegate(base::RefPtr<NodeLink> link);
  // A shared-memory region of `size` bytes for one of this node's links,
  // asked of the memory delegate when there is one, else made through
  // the driver at once; an empty object on failure.
  void AllocateSharedBuffer(
      size_t size, base::OnceCallback<void(SharedMemoryObject)> callback);
  void WhenBrokerLinkReady(
      base::OnceCallback<void(base::RefPtr<NodeLink>)> callback);
  void DisconnectAll();

  // Introductions. `ObtainLink` answers with the link to `name`, at once
  // when there is one, else after brokers introduced the node (null when
  // none can).
  void ObtainLink(const NodeName& name, LinkCallback callback);
  void HandleIntroductionRequest(base::RefPtr<NodeLink> from,
                                 const NodeName& for_node);
  bool HandleIndirectIntroductionRequest(base::RefPtr<NodeLink> from,
                                         const NodeName& our_node,
                                         const NodeName& their_node);
  void IntroducePair(base::RefPtr<NodeLink> first,
                     base::RefPtr<NodeLink> second);
  void AdoptIntroduction(base::RefPtr<NodeLink> from_broker,
                         const NodeName& name, LinkSide side,
                         NodeType remote_type, uint32_t remote_version,
                         LinkFeatures remote_features,
                         base::RefPtr<LinkTransport> transport,
                         base::RefPtr<NodeLinkMemory> memory);
  void RecordIntroductionFailure(NodeLink* from_broker, const NodeName& name);
  void FailPendingIntroductions();

  // Relays (brokers forward, every node receives).
  bool ForwardRelay(const NodeName& from_node, msg::RelayToNode& relay);
  bool ReceiveRelay(msg::RelayedFromNode& relayed);

 private:
  struct IntroductionWait {
    absl::flat_hash_set<NodeName> brokers_awaited;
    std::vector<LinkCallback> callbacks;
  };

  ~Node() override;

  const NodeType type_;
  const TransportDriver& driver_;
  NodeOptions options_ = {};
  LinkFeatures features_ = 0;

  base::Lock lock_;
  NodeName own_name_;
  base::RefPtr<NodeLink> broker_link_;
  base::RefPtr<NodeLink> memory_delegate_;
  absl::flat_hash_map<NodeName, ConnectionEntry> connections_;
  std::vector<base::OnceCallback<void(base::RefPtr<NodeLink>)>>
      broker_link_waiters_;
  absl::flat_hash_map<NodeName, base::RefPtr<NodeLink>> other_brokers_;
  absl::flat_hash_map<NodeName, std::unique_ptr<IntroductionWait>>
      pending_introductions_;
  // Pairs this broker is introducing right now, the smaller name first.
  absl::flat_hash_set<std::pair<NodeName, NodeName>> introductions_in_progress_;
};

// The features a node with `options` offers.
LinkFeatures FeaturesFromOptions(const NodeOptions& options);

}  // namespace portalnet

#endif  // PORTALNET_NODE_H_
