#ifndef PORTALNET_NODE_LINK_H_
#define PORTALNET_NODE_LINK_H_

// `NodeLink`: this node's end of its connection to one other node, over
// one transport. It carries any number of routes, each on a sublink, stamps
// every message it sends with the link's next sequence number (or relays it
// through the broker when its driver objects cannot travel here), checks
// and handles what the peer sends, and keeps the requests in flight on the
// link. A failing transport or a dropped connection tears it down and tells
// every router on it.
//
// The peer may be a compromised process: every table it can make this side
// fill has a bound (see the constants below).
//
// Reference-counted; thread-safe. The mutex is never held while a message
// is sent or a router, the node or a callback is called.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/time/time.h"
#include "portalnet/api.h"
#include "portalnet/driver_handles.h"
#include "portalnet/fragment.h"
#include "portalnet/link_transport.h"
#include "portalnet/link_types.h"
#include "portalnet/node_link_memory.h"
#include "portalnet/node_messages.h"
#include "portalnet/router_link_state.h"

namespace portalnet {

class Node;
class Parcel;
class ParcelWrapper;
class RemoteRouterLink;
class Router;
enum class LinkType : uint32_t;

enum class NodeLinkState { kInactive = 0, kActive = 1, kDeactivated = 2 };

// Ids of sublinks a link no longer serves, remembered for at least
// `kRetention` so that late parcels for them are dropped instead of held.
class RetiredSublinkSet {
 public:
  static constexpr base::TimeDelta kRetention =
      base::TimeDelta::FromMicroseconds(300'000'000);

  explicit RetiredSublinkSet(base::TimeTicks now) : last_rotation_(now) {}

  void Insert(SublinkId id, base::TimeTicks now);
  bool Contains(SublinkId id, base::TimeTicks now);
  void Clear(base::TimeTicks now);

 private:
  void MaybeRotate(base::TimeTicks now);

  absl::flat_hash_set<SublinkId> older_;
  absl::flat_hash_set<SublinkId> current_;
  base::TimeTicks last_rotation_;
};

class NodeLink : public NodeMessageHandler {
 public:
  // The largest region a peer's memory request is granted; larger
  // requests are answered like a failed allocation, so that one peer
  // cannot make this process create sections without bound.
  static constexpr uint32_t kMaxMemoryGrantSize = 64 * 1024 * 1024;

  // The most parcels a link holds for the peer at once: halves of split
  // parcels, subparcels being assembled and parcels for sublinks not yet
  // known. A message that would hold one more is refused, so that one peer
  // cannot make this process grow without bound.
  static constexpr size_t kMaxHeldParcels = 4096;

  // The most referrals a broker serves for one referrer at once: each
  // holds two new link buffers and a transport until the referred node
  // greets. More are rejected, so that one peer cannot make the broker
  // allocate without bound.
  static constexpr uint32_t kMaxIncomingReferrals = 64;

  using ReferralCallback =
      base::OnceCallback<void(base::RefPtr<NodeLink>, uint32_t)>;
  using MemoryCallback = base::OnceCallback<void(SharedMemoryObject)>;

  struct Sublink {
    base::RefPtr<RemoteRouterLink> router_link;
    base::RefPtr<Router> receiver;
  };

  struct Params {
    base::RefPtr<Node> node;
    LinkSide link_side = LinkSide::kA;
    NodeName local_name = {};
    NodeName remote_name = {};
    NodeType remote_type = NodeType::kBroker;
    uint32_t remote_protocol_version = 0;
    LinkFeatures remote_features = 0;
    base::RefPtr<LinkTransport> transport;
    base::RefPtr<NodeLinkMemory> memory;
  };

  // For a transport already running: the link becomes its listener and
  // starts active.
  static base::RefPtr<NodeLink> CreateActivated(Params params);
  // Inactive; nothing is bound until `Activate`.
  static base::RefPtr<NodeLink> CreateDeferred(Params params);

  void Activate();
  // Only an active link is deactivated; anything else is ignored.
  void Deactivate();

  const base::RefPtr<Node>& node() const { return node_; }
  LinkSide link_side() const { return link_side_; }
  const NodeName& local_name() const { return local_name_; }
  const NodeName& remote_name() const { return remote_name_; }
  NodeType remote_type() const { return remote_type_; }
  uint32_t remote_protocol_version() const { return remote_protocol_version_; }
  LinkFeatures remote_features() const { return remote_features_; }
  LinkFeatures available_features() const { return available_features_; }
  LinkTransport& transport() const { return *transport_; }
  const base::RefPtr<NodeLinkMemory>& memory() const { return memory_; }

  // Sending.
  void SendMessage(NodeMessage& message);
  void SendReferNode(base::RefPtr<LinkTransport> transport,
                     uint32_t num_initial_portals, ReferralCallback callback);
  void SendIntroductionRequest(const NodeName& name);
  void SendIntroductionFailed(const NodeName& name);
  // Offers the peer a link to `name` over `transport` and `buffer`.
  void SendIntroduce(const NodeName& name, LinkSide side, NodeType type,
                     uint32_t protocol_version, LinkFeatures features,
                     base::RefPtr<LinkTransport> transport,
                     SharedMemoryObject buffer);
  // Tells the peer about a buffer of `block_size` blocks added to the
  // link's memory.
  void ShareBlockBuffer(BufferId id, uint32_t block_size,
                        SharedMemoryObject memory);
  // Every call sends its own request; grants of one size complete the
  // callbacks of that size oldest first. `size` must not be 0.
  void RequestMemory(uint32_t size, MemoryCallback callback);
  void RelayToNodeVia(const NodeName& destination, NodeMessage& message);

  // Sublinks.
  base::RefPtr<RemoteRouterLink> AddRouteLink(
      SublinkId sublink, FragmentRef<RouterLinkState> link_state, LinkType type,
      LinkSide side, base::RefPtr<Router> router);
  void RemoveRouteLink(SublinkId sublink);
  std::optional<Sublink> FindSublink(SublinkId sublink);
  base::RefPtr<Router> FindRouter(SublinkId sublink);
  bool IsRetiredSublink(SublinkId sublink);

  // Delivers the parcels that arrived for `sublink` before it was
  // registered, in arrival order.
  void DeliverParcelsAwaitingSublink(SublinkId sublink);

  // An inner message the broker relayed from this link's peer.
  bool DispatchRelayed(msg::RelayedFromNode& relayed);

  // A referral from this link's peer is over (accepted or failed).
  void EndIncomingReferral();

  // NodeMessageHandler.
  void HandleTransportError() override;
  bool OnReferNode(msg::ReferNode& m) override;
  bool OnReferralAccepted(msg::ReferralAccepted& m) override;
  bool OnIntroductionRequest(msg::IntroductionRequest& m) override;
  bool OnIntroduce(msg::Introduce& m) override;
  bool OnIntroductionFailed(msg::IntroductionFailed& m) override;
  bool OnIndirectIntroductionRequest(
      msg::IndirectIntroductionRequest& m) override;
  bool OnReferralRejected(msg::ReferralRejected& m) override;
  bool OnShareBlockBuffer(msg::ShareBlockBuffer& m) override;
  bool OnTransferParcel(msg::TransferParcel& m) override;
  bool OnTransferParcelDriverObjects(
      msg::TransferParcelDriverObjects& m) override;
  bool OnCloseRoute(msg::CloseRoute& m) override;
  bool OnDisconnectRoute(msg::DisconnectRoute& m) override;
  bool OnBypassPeer(msg::BypassPeer& m) override;
  bool OnProvideBypassLink(msg::ProvideBypassLink& m) override;
  bool OnEndProxying(msg::EndProxying& m) override;
  bool OnProxyEnding(msg::ProxyEnding& m) override;
  bool OnBypassPeerWithNewLink(msg::BypassPeerWithNewLink& m) override;
  bool OnEndProxyingToLocalPeer(msg::EndProxyingToLocalPeer& m) override;
  bool OnFlushRoute(msg::FlushRoute& m) override;
  bool OnMemoryRequest(msg::MemoryRequest& m) override;
  bool OnMemoryGrant(msg::MemoryGrant& m) override;
  bool OnRelayToNode(msg::RelayToNode& m) override;
  bool OnRelayedFromNode(msg::RelayedFromNode& m) override;

 private:
  explicit NodeLink(Params params, NodeLinkState state);
  ~NodeLink() override;

  void TearDown();
  // Null when no referral of that id is pending.
  ReferralCallback TakePendingReferral(uint64_t id);

  using ParcelKey = std::pair<SublinkId, uint64_t>;
  struct SubparcelAssembly {
    uint64_t num_received = 0;
    std::vector<std::unique_ptr<Parcel>> slots;
  };

  void WaitForParcelFragmentToResolve(SublinkId sublink,
                                      std::unique_ptr<Parcel> parcel,
                                      const FragmentDescriptor& descriptor,
                                      bool split);
  bool StashSplitHalf(SublinkId sublink, std::unique_ptr<Parcel> half,
                      bool is_main);
  bool JoinSplitParcel(SublinkId sublink, std::unique_ptr<Parcel> main,
                       std::unique_ptr<Parcel> objects);
  bool DeliverParcel(SublinkId sublink, std::unique_ptr<Parcel> parcel);
  // Under `lock_`: whether one more parcel may be held.
  bool CanHoldParcel() const;

  const base::RefPtr<Node> node_;
  const LinkSide link_side_;
  const NodeName local_name_;
  const NodeName remote_name_;
  const NodeType remote_type_;
  const uint32_t remote_protocol_version_;
  const LinkFeatures remote_features_;
  const LinkFeatures available_features_;
  const base::RefPtr<LinkTransport> transport_;
  const base::RefPtr<NodeLinkMemory> memory_;

  std::atomic<uint64_t> next_sequence_number_{0};
  std::atomic<uint32_t> num_incoming_referrals_{0};

  base::Lock lock_;
  NodeLinkState state_;
  absl::flat_hash_map<SublinkId, Sublink> sublinks_;
  RetiredSublinkSet retired_sublinks_;
  absl::flat_hash_map<uint32_t, std::deque<MemoryCallback>>
      pending_memory_requests_;
  uint64_t next_referral_id_ = 0;
  absl::flat_hash_map<uint64_t, ReferralCallback> pending_referrals_;
  // A split parcel's first half, with whether it is the main half.
  absl::flat_hash_map<ParcelKey, std::pair<std::unique_ptr<Parcel>, bool>>
      split_parcels_;
  absl::flat_hash_map<ParcelKey, SubparcelAssembly> subparcel_assemblies_;
  absl::flat_hash_map<SublinkId, std::vector<std::unique_ptr<Parcel>>>
      parcels_awaiting_sublink_;
  size_t num_held_parcels_ = 0;
};

}  // namespace portalnet

#endif  // PORTALNET_NODE_LINK_H_
