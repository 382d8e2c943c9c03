#ifndef PORTALNET_REMOTE_ROUTER_LINK_H_
#define PORTALNET_REMOTE_ROUTER_LINK_H_

// `RemoteRouterLink`: the router link that joins a router of this node to
// a router of another node, on one sublink of a node link. Every operation
// that must reach the other router becomes one node message on that
// sublink. A central link also shares a `RouterLinkState` with the other
// side in the node link's memory; the lock operations work on it alone and
// answer false while it is not known yet.
//
// Made only by `NodeLink::AddRouteLink`. Thread-safe.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "portalnet/link_types.h"
#include "portalnet/node_link.h"
#include "portalnet/node_link_memory.h"
#include "portalnet/router_link.h"

namespace portalnet {

class RemoteRouterLink : public RouterLink {
 public:
  static base::RefPtr<RemoteRouterLink> Create(
      base::RefPtr<NodeLink> node_link, SublinkId sublink,
      FragmentRef<RouterLinkState> link_state, LinkType type, LinkSide side);

  const base::RefPtr<NodeLink>& node_link() const { return node_link_; }
  SublinkId sublink() const { return sublink_; }

  // RouterLink.
  LinkType GetLinkType() const override { return type_; }
  RouterLinkState* GetSharedLinkState() const override {
    return link_state_.load(std::memory_order_acquire);
  }
  void WhenLinkStateReady(base::OnceClosure callback) override;
  base::RefPtr<Router> LocalPeerRouter() const override { return nullptr; }
  RemoteRouterLink* AsRemoteLink() override { return this; }
  void ReserveParcelData(uint64_t num_bytes, bool allow_partial,
                         Parcel& parcel) override;
  void SendParcel(std::unique_ptr<Parcel> parcel) override;
  void SendRouteClosure(uint64_t sequence_length) override;
  void SendRouteDisconnect() override;
  void MarkOwnSideStable() override;
  bool TryLockBypass(const NodeName& requester) override;
  bool TryLockClosure() override;
  void ReleaseLock() override;
  bool WakeWaitingOtherSide() override;
  bool IsAllowedBypassSource(const NodeName& name) const override;
  void SendBypassPeer(const NodeName& target_node,
                      SublinkId target_sublink) override;
  void SendEndProxying(uint64_t inbound_length,
                       uint64_t outbound_length) override;
  void SendProxyEnding(uint64_t inbound_length) override;
  void SendBypassPeerWithNewLink(SublinkId new_sublink,
                                 FragmentRef<RouterLinkState> link_state,
                                 uint64_t inbound_length) override;
  void SendEndProxyingToLocalPeer(uint64_t outbound_length) override;
  void Deactivate() override;
  std::string DescribeLink() const override;

 private:
  RemoteRouterLink(base::RefPtr<NodeLink> node_link, SublinkId sublink,
                   LinkType type, LinkSide side);
  ~RemoteRouterLink() override;

  void SetLinkState(FragmentRef<RouterLinkState> state);

  const base::RefPtr<NodeLink> node_link_;
  const SublinkId sublink_;
  const LinkType type_;
  const LinkSide side_;
  std::atomic<bool> side_stable_requested_{false};
  FragmentRef<RouterLinkState> link_state_fragment_;
  std::atomic<RouterLinkState*> link_state_{nullptr};

  base::Lock lock_;
  std::vector<base::OnceClosure> link_state_waiters_;
};

// The link-state reference a descriptor from the peer gives in `memory`:
// null unless it is not null, holds a whole state, is 8-aligned and
// resolves (possibly to a buffer not shared yet).
FragmentRef<RouterLinkState> LinkStateRefFromDescriptor(
    const base::RefPtr<NodeLinkMemory>& memory,
    const FragmentDescriptor& descriptor);

}  // namespace portalnet

#endif  // PORTALNET_REMOTE_ROUTER_LINK_H_
