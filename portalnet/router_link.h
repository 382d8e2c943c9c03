#ifndef PORTALNET_ROUTER_LINK_H_
#define PORTALNET_ROUTER_LINK_H_

// `RouterLink`: how a router reaches the router at the other side of one
// of its edges. A local link joins two routers of this node by direct
// calls; a remote link turns each operation into a node message. Routers
// call their links with their own mutex released, except the operations
// that only read the link or act atomically on its shared state
// (`GetLinkType`, `LocalPeerRouter`, `MarkOwnSideStable`, `TryLock*`,
// `ReleaseLock`).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "portalnet/link_types.h"
#include "portalnet/node_link_memory.h"
#include "portalnet/router_link_state.h"

namespace portalnet {

class Parcel;
class RemoteRouterLink;
class Router;

enum class LinkType : uint32_t {
  kCentral = 0,
  kPeripheralInward = 1,
  kPeripheralOutward = 2,
  kBridge = 3,
};

const char* LinkTypeName(LinkType type);
const char* LinkSideName(LinkSide side);

class RouterLink {
 public:
  RouterLink(const RouterLink&) = delete;
  RouterLink& operator=(const RouterLink&) = delete;

  virtual LinkType GetLinkType() const = 0;
  // Null while a remote link waits for its state.
  virtual RouterLinkState* GetSharedLinkState() const = 0;
  virtual void WhenLinkStateReady(base::OnceClosure callback) = 0;
  // The router on the other side when it is on this node and reachable.
  virtual base::RefPtr<Router> LocalPeerRouter() const = 0;
  virtual RemoteRouterLink* AsRemoteLink() = 0;
  virtual void ReserveParcelData(uint64_t num_bytes, bool allow_partial,
                                 Parcel& parcel) = 0;
  virtual void SendParcel(std::unique_ptr<Parcel> parcel) = 0;
  virtual void SendRouteClosure(uint64_t sequence_length) = 0;
  virtual void SendRouteDisconnect() = 0;
  virtual void MarkOwnSideStable() = 0;
  virtual bool TryLockBypass(const NodeName& requester) = 0;
  virtual bool TryLockClosure() = 0;
  virtual void ReleaseLock() = 0;
  virtual bool WakeWaitingOtherSide() = 0;
  virtual bool IsAllowedBypassSource(const NodeName& name) const = 0;
  virtual void SendBypassPeer(const NodeName& target_node,
                              SublinkId target_sublink) = 0;
  virtual void SendEndProxying(uint64_t inbound_length,
                               uint64_t outbound_length) = 0;
  virtual void SendProxyEnding(uint64_t inbound_length) = 0;
  virtual void SendBypassPeerWithNewLink(
      SublinkId new_sublink, FragmentRef<RouterLinkState> link_state,
      uint64_t inbound_length) = 0;
  virtual void SendEndProxyingToLocalPeer(uint64_t outbound_length) = 0;
  virtual void Deactivate() = 0;
  virtual std::string DescribeLink() const = 0;

  void AddRef() { ref_count_.fetch_add(1); }
  void Release() {
    if (ref_count_.fetch_sub(1) == 1) delete this;
  }

 protected:
  RouterLink() = default;
  virtual ~RouterLink() = default;

 private:
  std::atomic<uint32_t> ref_count_{0};
};

}  // namespace portalnet

#endif  // PORTALNET_ROUTER_LINK_H_
