#ifndef PORTALNET_LOCAL_ROUTER_LINK_H_
#define PORTALNET_LOCAL_ROUTER_LINK_H_

// `LocalRouterLink`: one end of a pair of links that joins two routers of
// this node by direct calls. Both ends share one state: the link type, a
// `RouterLinkState` in ordinary memory and a reference to each router,
// which `Deactivate` clears for its own side so that the peer can no
// longer reach it. The shared mutex guards only the router references;
// each call takes the peer's reference briefly and calls it unlocked.

#include <string>
#include <utility>

#include "base/memory/ref_ptr.h"
#include "portalnet/router_link.h"

namespace portalnet {

class LocalRouterLink : public RouterLink {
 public:
  enum class InitialState { kUnstable, kStable };

  // Link of side A (router A's, leading to B) and of side B.
  static std::pair<base::RefPtr<RouterLink>, base::RefPtr<RouterLink>>
  CreatePair(LinkType type, base::RefPtr<Router> router_a,
             base::RefPtr<Router> router_b, InitialState initial_state);

  LinkType GetLinkType() const override;
  RouterLinkState* GetSharedLinkState() const override;
  void WhenLinkStateReady(base::OnceClosure callback) override;
  base::RefPtr<Router> LocalPeerRouter() const override;
  RemoteRouterLink* AsRemoteLink() override { return nullptr; }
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
  void SendBypassPeer(const NodeName&, SublinkId) override {}
  void SendEndProxying(uint64_t, uint64_t) override {}
  void SendProxyEnding(uint64_t) override {}
  void SendBypassPeerWithNewLink(SublinkId,
                                 FragmentRef<RouterLinkState> link_state,
                                 uint64_t) override;
  void SendEndProxyingToLocalPeer(uint64_t) override {}
  void Deactivate() override;
  std::string DescribeLink() const override;

 private:
  class SharedState;

  LocalRouterLink(LinkSide side, base::RefPtr<SharedState> state);
  ~LocalRouterLink() override;

  const LinkSide side_;
  const base::RefPtr<SharedState> state_;
};

}  // namespace portalnet

#endif  // PORTALNET_LOCAL_ROUTER_LINK_H_
