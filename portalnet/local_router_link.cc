/*
 * Joins two routers of the same node through direct calls instead of messages. `CreatePair` builds
 * one reference-counted `SharedState` and two `LocalRouterLink` objects, one for each side, that
 * point at it. Each send looks up the router on the opposite side and calls it directly; once that
 * side has called `Deactivate`, the lookup returns null and the send does nothing. Lock and
 * stability calls all act on the single `RouterLinkState` held in the shared state, so both ends
 * always read the same status bits.
 */
#include "portalnet/local_router_link.h"

#include <atomic>
#include <sstream>

#include "base/check.h"
#include "base/notreached.h"
#include "base/synchronization/lock.h"
#include "portalnet/parcel.h"
#include "portalnet/router.h"

namespace portalnet {

const char* LinkTypeName(LinkType type) {
  switch (type) {
    case LinkType::kCentral:
      return "central";
    case LinkType::kPeripheralInward:
      return "peripheral-inward";
    case LinkType::kPeripheralOutward:
      return "peripheral-outward";
    case LinkType::kBridge:
      return "bridge";
  }
  NOTREACHED();
  return "";
}

const char* LinkSideName(LinkSide side) {
  return side == LinkSide::kA ? "A" : "B";
}

class LocalRouterLink::SharedState {
 public:
  SharedState(LinkType type, base::RefPtr<Router> router_a,
              base::RefPtr<Router> router_b, InitialState initial_state)
      : type_(type),
        router_a_(std::move(router_a)),
        router_b_(std::move(router_b)) {
    // The state is set up before any link can see it. For a stable pair both sides are then marked
    // stable, so locking can succeed at once; an unstable pair needs `MarkOwnSideStable` from each
    // side first.
    RouterLinkState::Initialize(&link_state_);
    if (initial_state == InitialState::kStable) {
      link_state_.SetSideStable(LinkSide::kA);
      link_state_.SetSideStable(LinkSide::kB);
    }
  }

  LinkType type() const { return type_; }
  RouterLinkState& link_state() { return link_state_; }

  // The caller gets its own reference, so the router stays alive for the whole call even if
  // `ClearRouter` runs on another thread meanwhile.
  base::RefPtr<Router> GetRouter(LinkSide side) {
    base::AutoLock lock(lock_);
    return side == LinkSide::kA ? router_a_ : router_b_;
  }
  void ClearRouter(LinkSide side) {
    base::RefPtr<Router> gone;
    {
      base::AutoLock lock(lock_);
      gone = std::move(side == LinkSide::kA ? router_a_ : router_b_);
    }
    // `gone` may be the last reference; let it go unlocked.
  }

  void AddRef() { ref_count_.fetch_add(1); }
  void Release() {
    if (ref_count_.fetch_sub(1) == 1) delete this;
  }

 private:
  std::atomic<uint32_t> ref_count_{0};
  const LinkType type_;
  base::Lock lock_;
  RouterLinkState link_state_;
  base::RefPtr<Router> router_a_;
  base::RefPtr<Router> router_b_;
};

std::pair<base::RefPtr<RouterLink>, base::RefPtr<RouterLink>>
LocalRouterLink::CreatePair(LinkType type, base::RefPtr<Router> router_a,
                            base::RefPtr<Router> router_b,
                            InitialState initial_state) {
  // Both links share this one state. Router A sits behind side A, so link A's peer is router B,
  // and link B's peer is router A.
  auto state = base::MakeRefCounted<SharedState>(
      type, std::move(router_a), std::move(router_b), initial_state);
  base::RefPtr<RouterLink> a(new LocalRouterLink(LinkSide::kA, state));
  base::RefPtr<RouterLink> b(new LocalRouterLink(LinkSide::kB, state));
  return {std::move(a), std::move(b)};
}

LocalRouterLink::LocalRouterLink(LinkSide side, base::RefPtr<SharedState> state)
    : side_(side), state_(std::move(state)) {}

LocalRouterLink::~LocalRouterLink() = default;

LinkType LocalRouterLink::GetLinkType() const { return state_->type(); }

RouterLinkState* LocalRouterLink::GetSharedLinkState() const {
  return &state_->link_state();
}

// The link state lives in ordinary memory and is fully built by the `SharedState` constructor, so
// there is nothing to wait for and the callback runs right away.
void LocalRouterLink::WhenLinkStateReady(base::OnceClosure callback) {
  std::move(callback).Run();
}

base::RefPtr<Router> LocalRouterLink::LocalPeerRouter() const {
  return state_->GetRouter(Opposite(side_));
}

void LocalRouterLink::ReserveParcelData(uint64_t num_bytes, bool allow_partial,
                                        Parcel& parcel) {
  // Null is passed as the third argument because no shared buffer sits behind a local link.
  parcel.AllocateData(num_bytes, allow_partial, nullptr);
}

// When the peer side is deactivated, the parcel is destroyed as this function returns, together
// with any objects attached to it.
void LocalRouterLink::SendParcel(std::unique_ptr<Parcel> parcel) {
  base::RefPtr<Router> peer = LocalPeerRouter();
  if (!peer) return;
  // On a central link the parcel moves to the other side of the route, so it arrives inbound at
  // the peer; on any other type it continues outward.
  if (state_->type() == LinkType::kCentral) {
    peer->ReceiveInboundParcel(std::move(parcel));
  } else {
    peer->ReceiveOutboundParcel(std::move(parcel));
  }
}

void LocalRouterLink::SendRouteClosure(uint64_t sequence_length) {
  if (base::RefPtr<Router> peer = LocalPeerRouter()) {
    // The link type is passed along so that the peer knows which of its links delivered the
    // closure.
    peer->ReceiveRouteClosure(state_->type(), sequence_length);
  }
}

void LocalRouterLink::SendRouteDisconnect() {
  if (base::RefPtr<Router> peer = LocalPeerRouter()) {
    peer->ReceiveRouteDisconnect(state_->type());
  }
}

void LocalRouterLink::MarkOwnSideStable() {
  state_->link_state().SetSideStable(side_);
}

// The requester is stored only after the lock is won. The other side reads it through
// `IsAllowedBypassSource` while this side holds the lock.
bool LocalRouterLink::TryLockBypass(const NodeName& requester) {
  if (!state_->link_state().TryLock(side_)) return false;
  state_->link_state().allowed_bypass_source = requester;
  return true;
}

bool LocalRouterLink::TryLockClosure() {
  return state_->link_state().TryLock(side_);
}

void LocalRouterLink::ReleaseLock() { state_->link_state().Unlock(side_); }

bool LocalRouterLink::WakeWaitingOtherSide() {
  // The peer is flushed only if it had set its waiting bit. True is returned even when the peer
  // router is already gone.
  if (!state_->link_state().ResetWaitingBit(Opposite(side_))) return false;
  if (base::RefPtr<Router> peer = LocalPeerRouter()) {
    peer->FlushLinks(FlushMode::kForceBypassAttempt);
  }
  return true;
}

bool LocalRouterLink::IsAllowedBypassSource(const NodeName& name) const {
  const RouterLinkState& state = state_->link_state();
  // Only a lock held by the other side counts. Example: link A locks for requester {1,2}; link B
  // then accepts {1,2} and rejects {1,3}, while link A itself rejects {1,2}.
  const RouterLinkState::Status other_lock =
      side_ == LinkSide::kA ? RouterLinkState::kLockedBySideB
                            : RouterLinkState::kLockedBySideA;
  return (state.status() & other_lock) && state.allowed_bypass_source == name;
}

void LocalRouterLink::SendBypassPeerWithNewLink(
    SublinkId, FragmentRef<RouterLinkState> link_state, uint64_t) {
  // Nothing is sent over a local link, and the fragment reference is released here.
  link_state.reset();
}

// Clears this side's router, so the peer link's `LocalPeerRouter` returns null from now on.
void LocalRouterLink::Deactivate() { state_->ClearRouter(side_); }

std::string LocalRouterLink::DescribeLink() const {
  std::ostringstream text;
  // Example: "B-side link to local peer 0x… on A side". The pointer is null once side A has been
  // deactivated.
  text << LinkSideName(side_) << "-side link to local peer "
       << static_cast<const void*>(LocalPeerRouter().get()) << " on "
       << LinkSideName(Opposite(side_)) << " side";
  return text.str();
}

}  // namespace portalnet
