#ifndef PORTALNET_ROUTER_H_
#define PORTALNET_ROUTER_H_

// `Router`: one hop of a route, the path that joins two portals; each
// portal is a router. Towards the other end of its route a router has an
// outward side; a proxy also has an inward side towards the portal that
// replaced it, and a router merged with another route a bridge side. It
// queues parcels by sequence number in both directions, forwards them when
// flushed, reports the portal's status and fires its traps.
//
// Any thread may call a router. Its mutex guards all its state; under it
// the router calls no trap handler, no other router and no link operation
// that can reach another router. Several routers are locked together in
// ascending address order. Parcels and trap events gathered under the lock
// are delivered after it is released.
//
// `RouterSide`: a router's connection in one direction, with a main link
// and, while a link is being retired, its `LinkDecay` with the sequence
// limits up to which the old link is still used.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "portalnet/api.h"
#include "portalnet/api_object.h"
#include "portalnet/fragment.h"
#include "portalnet/link_types.h"
#include "portalnet/node_link_memory.h"
#include "portalnet/parcel.h"
#include "portalnet/parcel_sequence_queue.h"
#include "portalnet/portal_traps.h"
#include "portalnet/router_link.h"

namespace portalnet {

struct LinkDecay {
  // None while the decay waits for a link to be attached.
  base::RefPtr<RouterLink> retiring_link;
  std::optional<uint64_t> send_limit;
  std::optional<uint64_t> receive_limit;
};

class RouterSide {
 public:
  const base::RefPtr<RouterLink>& main_link() const { return main_link_; }
  base::RefPtr<RouterLink> TakeMainLink() { return std::move(main_link_); }
  LinkDecay* decay() const { return retiring_.get(); }
  RouterLink* decaying_link() const {
    return retiring_ ? retiring_->retiring_link.get() : nullptr;
  }
  base::RefPtr<RouterLink> TakeDecayingLink() {
    return retiring_ ? std::move(retiring_->retiring_link) : nullptr;
  }

  // Completes a deferred decay, else replaces the main link.
  void AttachLink(base::RefPtr<RouterLink> link);
  // Moves the main link (possibly none) into a new decay; false when one
  // is under way.
  bool BeginDecay();
  // Undoes a decay that has no limit yet: the retiring link is the main
  // link again. False when there is no such decay.
  bool CancelDecay();
  bool ShouldUseDecayingLink(uint64_t n) const {
    return retiring_ && (!retiring_->send_limit || *retiring_->send_limit > n);
  }
  // Ends the decay once both limits are known and reached.
  bool EndDecayIfDone(uint64_t length_sent, uint64_t length_received);
  // A decay whose link has not finished yet.
  bool has_unfinished_decay() const { return retiring_ != nullptr; }
  // Forgets `link` wherever this side holds it; false when it holds none.
  bool RemoveLink(const RouterLink* link);

 private:
  base::RefPtr<RouterLink> main_link_;
  std::unique_ptr<LinkDecay> retiring_;
};

enum class FlushMode { kNormal, kForceBypassAttempt };

class NodeLink;

// How a router that travels to another node inside a parcel is rebuilt
// there: one element of a `TransferParcel`'s router array.
struct RouterDescriptor {
  static constexpr uint8_t kPeerClosed = 1;
  // The new router's outward link goes straight to the old router's
  // outward peer, and the link to the old router starts out decaying.
  static constexpr uint8_t kProxySkipped = 2;

  uint64_t peer_final_length = 0;
  SublinkId outward_sublink = 0;
  FragmentDescriptor outward_link_state;
  SublinkId decaying_sublink = 0;
  uint64_t outbound_base = 0;
  uint64_t inbound_base = 0;
  // 0: the inbound base.
  uint64_t decaying_inbound_length = 0;
  uint8_t flags = 0;
  uint8_t padding[7] = {};
  NodeName bypass_target_node = {};
  SublinkId bypass_target_sublink = 0;
};
static_assert(sizeof(RouterDescriptor) == 96);

class Router : public ApiObject {
 public:
  static constexpr ApiObjectKind kKind = ApiObjectKind::kPortal;

  Router();

  ResultCode Close() override {
    ClosePortal();
    return kResultOk;
  }
  bool CanTravelFrom(const Router* sender) const override;

  // Two portals joined by a stable central local link.
  static std::pair<base::RefPtr<Router>, base::RefPtr<Router>>
  CreatePortalPair();
  void AttachOutwardLink(base::RefPtr<RouterLink> link);

  // Portal operations; the API has checked the handles' kinds.
  void ClosePortal();
  void GetPortalStatus(PortalStatus& status);
  ResultCode Put(std::span<const uint8_t> data,
                 std::span<const ApiHandle> handles);
  ResultCode BeginPut(uint32_t flags, void** data, size_t* num_bytes,
                      uintptr_t* transaction);
  ResultCode EndPut(uintptr_t transaction, size_t num_bytes_produced,
                    std::span<const ApiHandle> handles, uint32_t flags);
  ResultCode Get(uint32_t flags, void* data, size_t* num_bytes,
                 ApiHandle* handles, size_t* num_handles, ApiHandle* parcel);
  ResultCode BeginGet(uint32_t flags, const void** data, size_t* num_bytes,
                      ApiHandle* handles, size_t* num_handles,
                      uintptr_t* transaction);
  ResultCode EndGet(uintptr_t transaction, uint32_t flags, ApiHandle* parcel);
  ResultCode AddTrap(const TrapConditions& conditions, TrapEventHandler handler,
                     uintptr_t context, uint32_t* satisfied_conditions,
                     PortalStatus* status);
  // Merges this portal's route with `other`'s.
  ResultCode JoinRoutes(Router* other);

  std::unique_ptr<Parcel> MakeOutboundParcel(size_t num_bytes,
                                             bool allow_partial);
  // On failure the parcel is handed back, so that the caller can take its
  // objects out before destroying it.
  ResultCode DispatchOutboundParcel(std::unique_ptr<Parcel>& parcel);

  // Entry points for links; they always succeed and drop what they cannot
  // accept.
  bool ReceiveInboundParcel(std::unique_ptr<Parcel> parcel);
  bool ReceiveOutboundParcel(std::unique_ptr<Parcel> parcel);
  // False when the length is refused: already fixed lower, too far ahead,
  // or shorter than what is already queued.
  bool ReceiveRouteClosure(LinkType from, uint64_t sequence_length);
  bool ReceiveRouteDisconnect(LinkType from);
  void HandleLinkLost(RouterLink* link);
  void FlushLinks(FlushMode mode = FlushMode::kNormal);

  // The route bypass protocol. A proxy left behind by a transfer removes
  // itself; the two halves of a bridge left by merged routes link their
  // outward peers directly and then retire.
  bool TryBypassSelf();
  void TryBypassBridge();
  // Handlers of the bypass messages; false rejects the message.
  bool BypassPeer(RouterLink* requester, const NodeName& target_node,
                  SublinkId target_sublink);
  bool AdoptBypassLink(NodeLink& from, SublinkId new_sublink,
                       FragmentRef<RouterLinkState> link_state,
                       uint64_t inbound_length_from_proxy);
  bool EndProxying(uint64_t inbound_length, uint64_t outbound_length);
  bool NoteProxyEnding(uint64_t inbound_length);
  bool EndProxyingToLocalPeer(uint64_t outbound_length);
  // The peer asked to link past this router could not reach the node it
  // was given: this proxy or bridge stays on the route for good.
  bool CancelBypass(RouterLink* from);

  // Transfer to another node. The sender describes the router for the
  // node link the parcel goes over, then starts proxying once the parcel
  // is sent; the receiver builds a router from the description (null when
  // it does not fit the link: the parcel is then refused).
  void DescribeForTransfer(NodeLink& link, RouterDescriptor& descriptor);
  void StartProxyingForTransfer(NodeLink& link,
                                const RouterDescriptor& descriptor);
  static base::RefPtr<Router> FromTransferDescriptor(
      const RouterDescriptor& descriptor, NodeLink& link,
      SublinkId parcel_sublink);

  // The main outward link in words ("none" without one), for logs and
  // tests.
  std::string DescribeOutwardLink() const;

 private:
  bool DescribeForTransferPastLocalPeer(NodeLink& link, Router& local_peer,
                                        RouterDescriptor& descriptor);
  void DescribeForTransferAsProxy(NodeLink& link, bool locked,
                                  RouterDescriptor& descriptor);
  void BypassPeerWithNewRemoteLink(base::RefPtr<RouterLink> requester,
                                   NodeLink& link, SublinkId target_sublink,
                                   FragmentRef<RouterLinkState> link_state);
  bool BypassPeerOnSameNode(RouterLink& requester, SublinkId target_sublink);
  void StartSelfBypassToLocalPeer(Router& local_peer,
                                  base::RefPtr<RouterLink> inward,
                                  FragmentRef<RouterLinkState> link_state);
  // Bridge bypass when both outward peers are on this node.
  void BypassBridgeBetweenLocalPeers(Router& other, Router& peer,
                                     Router& other_peer, RouterLink& ours,
                                     RouterLink& theirs);
  // Bridge bypass when this half's outward peer is on this node and the
  // other half's is not: the local peer gets a link to the remote one.
  void StartBridgeBypassFromLocalPeer(FragmentRef<RouterLinkState> link_state);
  // Runs `StartBridgeBypassFromLocalPeer` once a state fragment of `link`
  // is available.
  void StartBridgeBypassWithStateFrom(NodeLink& link);
  // The bridge halves' branches of the proxy-ending handlers.
  bool EndBridgeProxying(uint64_t inbound_length, uint64_t outbound_length);
  bool EndBridgeProxyingToLocalPeer(uint64_t length);
  // The router on the other side of this half's decaying bridge link.
  base::RefPtr<Router> OtherBridgeHalf() const;

  ~Router() override;

  bool is_terminal() const { return !inward_side_ && !bridge_side_; }
  // Sets peer closed and dead once every inbound parcel has been read, and
  // tells the traps that a parcel was consumed.
  void NoteParcelConsumed(PendingTrapEvents& events);
  // A terminal router learnt that nothing more will come from outward.
  void NoteOtherEndClosed(PendingTrapEvents& events);
  bool CheckTravellers(std::span<const ApiHandle> handles,
                       std::vector<base::RefPtr<ApiObject>>& objects) const;
  ResultCode SendWithObjects(std::unique_ptr<Parcel> parcel,
                             std::vector<base::RefPtr<ApiObject>> objects,
                             std::span<const ApiHandle> handles);
  static void Wrap(std::unique_ptr<Parcel> parcel, ApiHandle* out);
  base::RefPtr<Router> LocalPeer() const;

  mutable base::Lock lock_;
  bool other_end_closed_ = false;
  bool route_broken_ = false;
  // A bypass of this router was refused; it is not asked for again.
  bool bypass_refused_ = false;
  bool get_in_progress_ = false;
  uint32_t status_flags_ = 0;
  PortalTraps traps_;
  RouterSide outward_side_;
  std::unique_ptr<RouterSide> inward_side_;
  std::unique_ptr<RouterSide> bridge_side_;
  ParcelSequenceQueue inbound_;
  ParcelSequenceQueue outbound_;
  std::unique_ptr<ParcelSet> get_transactions_;
  std::unique_ptr<ParcelSet> put_transactions_;
};

}  // namespace portalnet

#endif  // PORTALNET_ROUTER_H_
