/*
 * Connects this node to one remote node over a transport and a shared link memory, and turns that
 * link's traffic into calls on the node, the connector and routers. Outgoing control messages are
 * built by the Send and Request methods; a message whose driver objects this transport cannot
 * carry is wrapped and relayed through the node's broker. Incoming handlers first check the
 * sender's and this node's types, then pass the work on, and return false for messages that break
 * the protocol. Parcels are rebuilt from TransferParcel messages and may be held while a
 * fragment's buffer is awaited, a split half or a subparcel is missing, or the sublink has no
 * router yet; one counter caps everything held. A link starts active or deferred until Activate;
 * Deactivate or a transport error runs TearDown, which drops held state, fails pending referrals
 * and has the node forget the link, while retired sublink ids are remembered for a while so late
 * parcels for them are dropped.
 */
#include "portalnet/node_link.h"

#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/functional/bind.h"
#include "portalnet/api_object.h"
#include "portalnet/node.h"
#include "portalnet/node_connector.h"
#include "portalnet/node_link_memory.h"
#include "portalnet/parcel.h"
#include "portalnet/parcel_wrapper.h"
#include "portalnet/remote_router_link.h"
#include "portalnet/router.h"

namespace portalnet {

// Keeps two generations of ids. When more than kRetention has passed since the last rotation, the
// older generation is dropped and the current one becomes the older, so an id stays findable for
// at least kRetention after it was inserted.
void RetiredSublinkSet::MaybeRotate(base::TimeTicks now) {
  // With both sets empty nothing can age, and last_rotation_ is left as it was; the first rotation
  // after such a quiet spell may therefore come right after an insert, which only moves ids into
  // the older set.
  if (current_.empty() && older_.empty()) return;
  if (now - last_rotation_ <= kRetention) return;
  older_.clear();
  std::swap(older_, current_);
  last_rotation_ = now;
}

void RetiredSublinkSet::Insert(SublinkId id, base::TimeTicks now) {
  MaybeRotate(now);
  current_.insert(id);
}

// Rotating here as well lets ids expire even when no new id is inserted.
bool RetiredSublinkSet::Contains(SublinkId id, base::TimeTicks now) {
  MaybeRotate(now);
  return current_.contains(id) || older_.contains(id);
}

void RetiredSublinkSet::Clear(base::TimeTicks now) {
  older_.clear();
  current_.clear();
  last_rotation_ = now;
}

// available_features_ keeps only the features both this node and the remote report, so a feature
// either side lacks is treated as unavailable.
NodeLink::NodeLink(Params params, NodeLinkState state)
    : node_(std::move(params.node)),
      link_side_(params.link_side),
      local_name_(params.local_name),
      remote_name_(params.remote_name),
      remote_type_(params.remote_type),
      remote_protocol_version_(params.remote_protocol_version),
      remote_features_(params.remote_features),
      available_features_(node_->features() & params.remote_features),
      transport_(std::move(params.transport)),
      memory_(std::move(params.memory)),
      state_(state),
      retired_sublinks_(base::TimeTicksNow()) {}

NodeLink::~NodeLink() {
  // A link still active is still the transport's listener: whoever dropped
  // the last reference skipped `Deactivate`.
  CHECK(state_ != NodeLinkState::kActive);
}

// The link is active at once and installs itself as the transport's listener and the memory's
// link; unlike Activate, it does not call the transport's Activate.
base::RefPtr<NodeLink> NodeLink::CreateActivated(Params params) {
  base::RefPtr<NodeLink> link(
      new NodeLink(std::move(params), NodeLinkState::kActive));
  link->transport_->set_listener(link);
  link->memory_->SetNodeLink(link);
  return link;
}

// A deferred link is not the transport's listener and receives nothing until Activate is called,
// which lets its owner set it up first.
base::RefPtr<NodeLink> NodeLink::CreateDeferred(Params params) {
  return base::RefPtr<NodeLink>(
      new NodeLink(std::move(params), NodeLinkState::kInactive));
}

// The listener and the memory's link are installed before the state turns active and before the
// transport starts, so the first message that arrives finds a complete link.
void NodeLink::Activate() {
  transport_->set_listener(base::RefPtr<NodeLink>(this));
  memory_->SetNodeLink(base::RefPtr<NodeLink>(this));
  {
    // state_ is read under lock_ by Deactivate and AddRouteLink, so it changes only under the
    // lock.
    base::AutoLock hold(lock_);
    state_ = NodeLinkState::kActive;
  }
  transport_->Activate();
}

// Only the call that moves the state from active to deactivated goes on, so TearDown runs at most
// once this way; a link that was never activated returns here.
void NodeLink::Deactivate() {
  {
    base::AutoLock hold(lock_);
    if (state_ != NodeLinkState::kActive) return;
    state_ = NodeLinkState::kDeactivated;
  }
  // Keeps this link alive while the node and the memory let go of it.
  base::RefPtr<NodeLink> self(this);
  TearDown();
  transport_->Deactivate();
  memory_->SetNodeLink(nullptr);
}

// Messages sent directly get the next number from an atomic counter, so concurrent senders never
// share a number; a relayed message gets its number only when the relay is sent on the broker
// link.
void NodeLink::SendMessage(NodeMessage& message) {
  if (message.CanTransmitOn(*transport_)) {
    message.header().sequence_number =
        next_sequence_number_.fetch_add(1, std::memory_order_seq_cst);
    transport_->Transmit(message);
    return;
  }
  // Its objects must go through the broker; without one it is dropped.
  base::RefPtr<NodeLink> broker = node_->CurrentBrokerLink();
  if (broker) broker->RelayToNodeVia(remote_name_, message);
}

// Sent on the link to the broker. The inner message's serialized bytes are copied into an array of
// the relay, and its driver objects are moved out of it, so the inner message is left without
// them.
void NodeLink::RelayToNodeVia(const NodeName& destination,
                              NodeMessage& message) {
  msg::RelayToNode relay;
  relay.params().destination = destination;
  const std::span<const uint8_t> inner = message.data();
  const uint32_t data = relay.AllocateArray(1, inner.size());
  relay.params().data = data;
  std::span<uint8_t> bytes = relay.GetArrayView<uint8_t>(data);
  std::copy(inner.begin(), inner.end(), bytes.begin());
  std::vector<OwnedDriverHandle> objects;
  for (uint32_t i = 0; i < message.num_driver_objects(); ++i) {
    objects.push_back(message.TakeDriverObject(i));
  }
  relay.params().driver_objects = relay.AppendDriverObjects(objects);
  SendMessage(relay);
}

void NodeLink::SendReferNode(base::RefPtr<LinkTransport> transport,
                             uint32_t num_initial_portals,
                             ReferralCallback callback) {
  // The id is chosen and the callback stored before sending, so the broker's answer can always
  // find its callback.
  uint64_t referral_id;
  {
    base::AutoLock hold(lock_);
    // Skips ids still pending, for instance after the counter wraps; try_emplace leaves the
    // callback unmoved when the id is taken, so the retry still has it.
    do {
      referral_id = next_referral_id_++;
    } while (!pending_referrals_.try_emplace(referral_id, std::move(callback))
                  .second);
  }
  msg::ReferNode message;
  message.params().referral_id = referral_id;
  message.params().num_initial_portals = num_initial_portals;
  // The driver transport travels; the object that wrapped it does not.
  message.params().transport =
      message.AppendDriverObject(transport->TakeDriverTransport());
  SendMessage(message);
}

void NodeLink::SendIntroductionRequest(const NodeName& name) {
  msg::IntroductionRequest message;
  message.params().name = name;
  SendMessage(message);
}

void NodeLink::SendIntroductionFailed(const NodeName& name) {
  msg::IntroductionFailed message;
  message.params().name = name;
  SendMessage(message);
}

void NodeLink::SendIntroduce(const NodeName& name, LinkSide side, NodeType type,
                             uint32_t protocol_version, LinkFeatures features,
                             base::RefPtr<LinkTransport> transport,
                             SharedMemoryObject buffer) {
  msg::Introduce message;
  message.params().name = name;
  message.params().link_side = static_cast<uint8_t>(side);
  message.params().remote_node_type = static_cast<uint8_t>(type);
  message.params().remote_protocol_version = protocol_version;
  message.params().transport =
      message.AppendDriverObject(transport->TakeDriverTransport());
  message.params().buffer = message.AppendDriverObject(buffer.TakeHandle());
  message.params().remote_features = message.AppendFeatures(features);
  SendMessage(message);
}

void NodeLink::ShareBlockBuffer(BufferId id, uint32_t block_size,
                                SharedMemoryObject memory) {
  msg::ShareBlockBuffer message;
  message.params().buffer_id = id;
  message.params().block_size = block_size;
  message.params().buffer = message.AppendDriverObject(memory.TakeHandle());
  SendMessage(message);
}

// Callbacks queue per size, first in first out; OnMemoryGrant hands each grant to the oldest
// request of the size it names. Zero is refused here as the receiving side refuses it.
void NodeLink::RequestMemory(uint32_t size, MemoryCallback callback) {
  CHECK(size > 0);
  {
    base::AutoLock hold(lock_);
    pending_memory_requests_[size].push_back(std::move(callback));
  }
  msg::MemoryRequest message;
  message.params().size = size;
  SendMessage(message);
}

base::RefPtr<RemoteRouterLink> NodeLink::AddRouteLink(
    SublinkId sublink, FragmentRef<RouterLinkState> link_state, LinkType type,
    LinkSide side, base::RefPtr<Router> router) {
  // The router link is made before lock_ is taken and is simply dropped when the sublink cannot be
  // added.
  base::RefPtr<RemoteRouterLink> link = RemoteRouterLink::Create(
      base::RefPtr<NodeLink>(this), sublink, std::move(link_state), type, side);
  base::AutoLock hold(lock_);
  // After Deactivate, TearDown has already emptied sublinks_, so an entry added now would never be
  // told that the link was lost.
  if (state_ == NodeLinkState::kDeactivated) return nullptr;
  const bool inserted =
      sublinks_.try_emplace(sublink, Sublink{link, std::move(router)}).second;
  // A sublink id already in use is refused and the existing entry kept.
  if (!inserted) return nullptr;
  return link;
}

// Remembering the id lets DeliverParcel drop parcels still in flight for it instead of holding
// them for a sublink that will not come back.
void NodeLink::RemoveRouteLink(SublinkId sublink) {
  base::AutoLock hold(lock_);
  sublinks_.erase(sublink);
  retired_sublinks_.Insert(sublink, base::TimeTicksNow());
}

// Returns a copy so the caller can use the entry after lock_ is released.
std::optional<NodeLink::Sublink> NodeLink::FindSublink(SublinkId sublink) {
  base::AutoLock hold(lock_);
  auto it = sublinks_.find(sublink);
  if (it == sublinks_.end()) return std::nullopt;
  return it->second;
}

base::RefPtr<Router> NodeLink::FindRouter(SublinkId sublink) {
  base::AutoLock hold(lock_);
  auto it = sublinks_.find(sublink);
  return it == sublinks_.end() ? nullptr : it->second.receiver;
}

bool NodeLink::IsRetiredSublink(SublinkId sublink) {
  base::AutoLock hold(lock_);
  return retired_sublinks_.Contains(sublink, base::TimeTicksNow());
}

bool NodeLink::DispatchRelayed(msg::RelayedFromNode& relayed) {
  return DispatchRelayedMessage(*this, relayed);
}

void NodeLink::HandleTransportError() { TearDown(); }

// The held tables are swapped out under lock_ and dealt with after it is released, so routers,
// referral callbacks and the node are called without lock_ held.
void NodeLink::TearDown() {
  absl::flat_hash_map<SublinkId, Sublink> sublinks;
  absl::flat_hash_map<uint64_t, ReferralCallback> referrals;
  absl::flat_hash_map<SublinkId, std::vector<std::unique_ptr<Parcel>>> waiting;
  absl::flat_hash_map<ParcelKey, SubparcelAssembly> assemblies;
  {
    base::AutoLock hold(lock_);
    std::swap(sublinks, sublinks_);
    std::swap(referrals, pending_referrals_);
    std::swap(waiting, parcels_awaiting_sublink_);
    std::swap(assemblies, subparcel_assemblies_);
    // split_parcels_ is not swapped out, so the held count is set back to just those halves; for
    // example, 2 stored halves and 3 parcels waiting for a sublink leave the count at 2.
    num_held_parcels_ = split_parcels_.size();
    retired_sublinks_.Clear(base::TimeTicksNow());
  }
  for (auto& [id, sublink] : sublinks) {
    sublink.receiver->HandleLinkLost(sublink.router_link.get());
  }
  // Each pending referral is answered with no link and zero portals.
  for (auto& [id, callback] : referrals) std::move(callback).Run(nullptr, 0);

  base::RefPtr<NodeLink> self(this);
  node_->ForgetLink(this);
  memory_->ClearBufferWaiters();
}

// Removing the entry means each referral is answered at most once; an unknown id yields an empty
// callback, which the callers treat as a protocol error.
NodeLink::ReferralCallback NodeLink::TakePendingReferral(uint64_t id) {
  base::AutoLock hold(lock_);
  auto it = pending_referrals_.find(id);
  if (it == pending_referrals_.end()) return ReferralCallback();
  ReferralCallback callback = std::move(it->second);
  pending_referrals_.erase(it);
  return callback;
}

// Pairs with the increment in OnReferNode.
void NodeLink::EndIncomingReferral() { num_incoming_referrals_.fetch_sub(1); }

bool NodeLink::OnReferNode(msg::ReferNode& m) {
  // Only a broker takes referrals, and only from a non-broker.
  if (remote_type_ != NodeType::kNonBroker ||
      node_->type() != NodeType::kBroker) {
    return false;
  }
  OwnedDriverHandle transport = m.TakeDriverObject(m.params().transport);
  if (!transport) return false;
  const uint64_t referral_id = m.params().referral_id;
  MappedSharedMemory link_buffer;
  MappedSharedMemory referrer_buffer;
  // The counter is raised even when it is already at kMaxIncomingReferrals; then no buffers are
  // made and the rejection path below lowers it again.
  if (num_incoming_referrals_.fetch_add(1) < kMaxIncomingReferrals) {
    link_buffer = NodeLinkMemory::AllocatePrimaryBuffer(node_->driver());
    referrer_buffer = NodeLinkMemory::AllocatePrimaryBuffer(node_->driver());
  }
  // A refusal caused by the cap or by a failed allocation is answered with ReferralRejected and is
  // not a protocol error.
  if (!link_buffer.is_valid() || !referrer_buffer.is_valid()) {
    EndIncomingReferral();
    msg::ReferralRejected rejected;
    rejected.params().referral_id = referral_id;
    SendMessage(rejected);
    return true;
  }
  // The referral's connector ends the count when it goes.
  return NodeConnector::AcceptReferral(
      node_, referral_id, m.params().num_initial_portals,
      base::RefPtr<NodeLink>(this),
      base::MakeRefCounted<LinkTransport>(std::move(transport)),
      std::move(link_buffer), std::move(referrer_buffer));
}

// Runs on the referrer. The new link to the referred node takes side A, the same side the
// referrer's end holds in the tests.
bool NodeLink::OnReferralAccepted(msg::ReferralAccepted& m) {
  if (remote_type_ != NodeType::kBroker) return false;
  ReferralCallback callback = TakePendingReferral(m.params().referral_id);
  if (!callback) return false;
  OwnedDriverHandle transport = m.TakeDriverObject(m.params().transport);
  SharedMemoryObject buffer(m.TakeDriverObject(m.params().buffer));
  const LinkFeatures features = m.GetFeatures(1, m.params().features);
  base::RefPtr<NodeLinkMemory> memory;
  // A missing transport or an unmappable buffer fails the referral through the callback, while the
  // message itself still counts as valid.
  if (transport) {
    SharedMemoryMapping mapping = buffer.Map();
    if (mapping.is_valid()) {
      memory = NodeLinkMemory::Create(node_, LinkSide::kA, features,
                                      std::move(mapping));
    }
  }
  if (!memory) {
    std::move(callback).Run(nullptr, 0);
    return true;
  }
  // Deferred so the callback can take the link and set up its portals before anything received on
  // the new transport is handled; Activate follows the callback.
  base::RefPtr<NodeLink> link = CreateDeferred(
      {.node = node_,
       .link_side = LinkSide::kA,
       .local_name = local_name_,
       .remote_name = m.params().name,
       .remote_type = NodeType::kNonBroker,
       .remote_protocol_version = 0,
       .remote_features = features,
       .transport = base::MakeRefCounted<LinkTransport>(std::move(transport)),
       .memory = std::move(memory)});
  std::move(callback).Run(link, m.params().num_initial_portals);
  link->Activate();
  return true;
}

// Only a broker serves introductions; the requesting link is passed along so the answer can go
// back on it.
bool NodeLink::OnIntroductionRequest(msg::IntroductionRequest& m) {
  if (node_->type() != NodeType::kBroker) return false;
  node_->HandleIntroductionRequest(base::RefPtr<NodeLink>(this),
                                   m.params().name);
  return true;
}

bool NodeLink::OnIntroduce(msg::Introduce& m) {
  // Introductions are taken only from a broker, and need both a mappable buffer and a transport.
  if (remote_type_ != NodeType::kBroker) return false;
  SharedMemoryObject buffer(m.TakeDriverObject(m.params().buffer));
  OwnedDriverHandle transport = m.TakeDriverObject(m.params().transport);
  SharedMemoryMapping mapping = buffer.Map();
  if (!mapping.is_valid() || !transport) return false;
  const LinkSide side = static_cast<LinkSide>(m.params().link_side);
  const LinkFeatures features = m.GetFeatures(1, m.params().remote_features);
  base::RefPtr<NodeLinkMemory> memory =
      NodeLinkMemory::Create(node_, side, features, std::move(mapping));
  if (!memory) return false;
  node_->AdoptIntroduction(
      base::RefPtr<NodeLink>(this), m.params().name, side,
      static_cast<NodeType>(m.params().remote_node_type),
      m.params().remote_protocol_version, features,
      base::MakeRefCounted<LinkTransport>(std::move(transport)),
      std::move(memory));
  return true;
}

bool NodeLink::OnIntroductionFailed(msg::IntroductionFailed& m) {
  if (remote_type_ != NodeType::kBroker) return false;
  node_->RecordIntroductionFailure(this, m.params().name);
  return true;
}

bool NodeLink::OnIndirectIntroductionRequest(
    msg::IndirectIntroductionRequest& m) {
  // Handled only between two brokers, and only on the end of the link whose side is A.
  if (remote_type_ != NodeType::kBroker || node_->type() != NodeType::kBroker ||
      link_side_ == LinkSide::kB) {
    return false;
  }
  return node_->HandleIndirectIntroductionRequest(base::RefPtr<NodeLink>(this),
                                                  m.params().target_name,
                                                  m.params().source_name);
}

bool NodeLink::OnReferralRejected(msg::ReferralRejected& m) {
  if (remote_type_ != NodeType::kBroker) return false;
  ReferralCallback callback = TakePendingReferral(m.params().referral_id);
  if (!callback) return false;
  std::move(callback).Run(nullptr, 0);
  return true;
}

// A buffer that cannot be mapped is a protocol error; AddBlockBuffer decides whether the id and
// block size are accepted.
bool NodeLink::OnShareBlockBuffer(msg::ShareBlockBuffer& m) {
  SharedMemoryObject memory(m.TakeDriverObject(m.params().buffer));
  SharedMemoryMapping mapping = memory.Map();
  if (!mapping.is_valid()) return false;
  return memory_->AddBlockBuffer(m.params().buffer_id, m.params().block_size,
                                 std::move(mapping));
}

// A sublink that is not known, for instance one already removed, is not an error, so the message
// is ignored.
bool NodeLink::OnCloseRoute(msg::CloseRoute& m) {
  std::optional<Sublink> sublink = FindSublink(m.params().sublink);
  if (!sublink) return true;
  return sublink->receiver->ReceiveRouteClosure(
      sublink->router_link->GetLinkType(), m.params().sequence_length);
}

bool NodeLink::OnDisconnectRoute(msg::DisconnectRoute& m) {
  std::optional<Sublink> sublink = FindSublink(m.params().sublink);
  if (!sublink) return true;
  return sublink->receiver->ReceiveRouteDisconnect(
      sublink->router_link->GetLinkType());
}

bool NodeLink::OnBypassPeer(msg::BypassPeer& m) {
  std::optional<Sublink> sublink = FindSublink(m.params().sublink);
  if (!sublink) return true;
  return sublink->receiver->BypassPeer(sublink->router_link.get(),
                                       m.params().bypass_target_node,
                                       m.params().bypass_target_sublink);
}

// The new link state is checked first; a proxy node that is no longer linked is ignored, but a
// known proxy link without that router is an error.
bool NodeLink::OnProvideBypassLink(msg::ProvideBypassLink& m) {
  const auto& p = m.params();
  FragmentRef<RouterLinkState> state =
      LinkStateRefFromDescriptor(memory_, p.new_link_state_fragment);
  if (state.is_null()) return false;
  base::RefPtr<NodeLink> to_proxy = node_->FindLink(p.proxy_peer_node_name);
  // The proxy's node is gone: its routes are disconnected already.
  if (!to_proxy) return true;
  base::RefPtr<Router> router = to_proxy->FindRouter(p.proxy_peer_sublink);
  if (!router) return false;
  return router->AdoptBypassLink(*this, p.new_sublink, std::move(state),
                                 p.inbound_sequence_length_from_proxy);
}

// Here and in the next handlers an unknown sublink is ignored rather than treated as an error.
bool NodeLink::OnEndProxying(msg::EndProxying& m) {
  base::RefPtr<Router> router = FindRouter(m.params().sublink);
  if (!router) return true;
  return router->EndProxying(m.params().inbound_sequence_length,
                             m.params().outbound_sequence_length);
}

bool NodeLink::OnProxyEnding(msg::ProxyEnding& m) {
  base::RefPtr<Router> router = FindRouter(m.params().sublink);
  if (!router) return true;
  return router->NoteProxyEnding(m.params().inbound_sequence_length);
}

bool NodeLink::OnBypassPeerWithNewLink(msg::BypassPeerWithNewLink& m) {
  FragmentRef<RouterLinkState> state =
      LinkStateRefFromDescriptor(memory_, m.params().new_link_state_fragment);
  if (state.is_null()) return false;
  base::RefPtr<Router> router = FindRouter(m.params().sublink);
  if (!router) return true;
  return router->AdoptBypassLink(*this, m.params().new_sublink,
                                 std::move(state),
                                 m.params().inbound_sequence_length);
}

bool NodeLink::OnEndProxyingToLocalPeer(msg::EndProxyingToLocalPeer& m) {
  base::RefPtr<Router> router = FindRouter(m.params().sublink);
  if (!router) return true;
  return router->EndProxyingToLocalPeer(m.params().outbound_sequence_length);
}

bool NodeLink::OnFlushRoute(msg::FlushRoute& m) {
  base::RefPtr<Router> router = FindRouter(m.params().sublink);
  if (router) router->FlushLinks(FlushMode::kForceBypassAttempt);
  return true;
}

bool NodeLink::OnMemoryRequest(msg::MemoryRequest& m) {
  const uint32_t size = m.params().size;
  // A zero size is a protocol error; a size above kMaxMemoryGrantSize is answered with a grant
  // holding no memory, so the requester's callback still runs and receives an invalid object.
  if (size == 0) return false;
  SharedMemoryObject memory;
  if (size <= kMaxMemoryGrantSize) {
    memory = SharedMemoryObject::Create(transport_->driver(), size);
  }
  msg::MemoryGrant grant;
  // The grant repeats the requested size, which the requester uses to find its queued callback.
  grant.params().size = size;
  grant.params().buffer = grant.AppendDriverObject(memory.TakeHandle());
  SendMessage(grant);
  return true;
}

bool NodeLink::OnMemoryGrant(msg::MemoryGrant& m) {
  MemoryCallback callback;
  {
    base::AutoLock hold(lock_);
    auto it = pending_memory_requests_.find(m.params().size);
    // A grant for a size nobody asked for is a protocol error.
    if (it == pending_memory_requests_.end()) return false;
    callback = std::move(it->second.front());
    it->second.pop_front();
    // Empty queues are erased so a later stray grant of that size is refused.
    if (it->second.empty()) pending_memory_requests_.erase(it);
  }
  std::move(callback).Run(
      SharedMemoryObject(m.TakeDriverObject(m.params().buffer)));
  return true;
}

bool NodeLink::OnRelayToNode(msg::RelayToNode& m) {
  if (node_->type() != NodeType::kBroker) return false;
  // The source passed on is this link's remote name, not anything the message claims.
  return node_->ForwardRelay(remote_name_, m);
}

bool NodeLink::OnRelayedFromNode(msg::RelayedFromNode& m) {
  if (remote_type_ != NodeType::kBroker) return false;
  return node_->ReceiveRelay(m);
}

}  // namespace portalnet

namespace portalnet {
namespace {

// Caps a parcel's subparcel count, which also bounds the slot vector DeliverParcel sizes from it.
constexpr uint32_t kMaxSubparcels = 1024;

}  // namespace

// One budget covers split halves, parcels waiting for a sublink and subparcels waiting for
// assembly.
bool NodeLink::CanHoldParcel() const {
  return num_held_parcels_ < kMaxHeldParcels;
}

bool NodeLink::OnTransferParcel(msg::TransferParcel& m) {
  auto& p = m.params();
  const std::span<uint32_t> handle_types =
      m.GetArrayView<uint32_t>(p.handle_types);
  std::vector<OwnedDriverHandle> driver_objects =
      m.TakeDriverObjects(p.driver_objects);
  size_t next_object = 0;
  const std::span<RouterDescriptor> routers =
      m.GetArrayView<RouterDescriptor>(p.new_routers);
  size_t next_router = 0;
  bool bad = false;
  bool split = false;
  std::vector<base::RefPtr<ApiObject>> objects;
  objects.reserve(handle_types.size());
  // Walks the handle types in order, taking the next driver object or router descriptor as each
  // type needs; a missing driver object fails at once, while other faults set bad and are acted on
  // after the loop.
  for (const uint32_t type : handle_types) {
    switch (type) {
      case msg::kHandleDriverObject:
        if (next_object == driver_objects.size()) return false;
        objects.push_back(base::MakeRefCounted<Box>(
            std::move(driver_objects[next_object++])));
        break;
      // A null slot marks an object that comes in a separate TransferParcelDriverObjects message;
      // JoinSplitParcel fills it.
      case msg::kHandleDriverObjectSentSeparately:
        split = true;
        objects.push_back(nullptr);
        break;
      // An empty wrapper that DeliverParcel fills with its subparcel once all pieces have arrived.
      case msg::kHandleSubparcel:
        objects.push_back(
            base::MakeRefCounted<Box>(base::MakeRefCounted<ParcelWrapper>()));
        break;
      case msg::kHandlePortal: {
        if (next_router == routers.size()) {
          bad = true;
          objects.push_back(nullptr);
          break;
        }
        RouterDescriptor descriptor;
        std::memcpy(&descriptor, &routers[next_router++], sizeof(descriptor));
        base::RefPtr<Router> router =
            Router::FromTransferDescriptor(descriptor, *this, p.sublink);
        if (!router) bad = true;
        objects.push_back(std::move(router));
        break;
      }
      default:
        bad = true;
        objects.push_back(nullptr);
        break;
    }
  }
  // The index must lie below the count and the count must be at most 1024; a count of 0 fails
  // because no index is below it.
  if (p.num_subparcels > kMaxSubparcels ||
      p.subparcel_index >= p.num_subparcels) {
    return false;
  }
  auto parcel = std::make_unique<Parcel>(p.sequence_number);
  parcel->set_subparcel_count(p.num_subparcels);
  parcel->set_subparcel_index(p.subparcel_index);
  parcel->SetObjects(std::move(objects));
  parcel->SetEnvelope(m.TakeEnvelope());
  // Every driver object and descriptor must be used exactly once; for example, two driver objects
  // with only one driver object handle type leave next_object at 1 and fail.
  if (bad || next_object != driver_objects.size() ||
      next_router != routers.size()) {
    return false;
  }

  const SublinkId sublink = p.sublink;
  // A null fragment means the data is inlined in the message; it is copied into a vector the
  // parcel owns.
  if (p.parcel_fragment.is_null()) {
    const std::span<uint8_t> data = m.GetArrayView<uint8_t>(p.parcel_data);
    std::vector<uint8_t> bytes(data.begin(), data.end());
    const std::span<uint8_t> view(bytes);
    parcel->SetInlinedData(std::move(bytes), view);
  } else {
    const Fragment fragment = memory_->GetFragment(p.parcel_fragment);
    if (fragment.is_null()) return false;
    // The fragment's buffer is not yet known here; the parcel waits for it and the message counts
    // as handled.
    if (fragment.is_pending()) {
      WaitForParcelFragmentToResolve(sublink, std::move(parcel),
                                     p.parcel_fragment, split);
      return true;
    }
    if (!parcel->AdoptDataFragment(memory_, fragment)) return false;
  }
  // A parcel with separately sent objects is the main half and waits for its objects half.
  if (split) return StashSplitHalf(sublink, std::move(parcel), true);
  return DeliverParcel(sublink, std::move(parcel));
}

// Carries only the objects of a split parcel; it is paired with its main half by sublink and
// sequence number.
bool NodeLink::OnTransferParcelDriverObjects(
    msg::TransferParcelDriverObjects& m) {
  std::vector<OwnedDriverHandle> driver_objects =
      m.TakeDriverObjects(m.params().driver_objects);
  std::vector<base::RefPtr<ApiObject>> objects;
  for (OwnedDriverHandle& object : driver_objects) {
    objects.push_back(base::MakeRefCounted<Box>(std::move(object)));
  }
  auto parcel = std::make_unique<Parcel>(m.params().sequence_number);
  parcel->SetObjects(std::move(objects));
  return StashSplitHalf(m.params().sublink, std::move(parcel), false);
}

void NodeLink::WaitForParcelFragmentToResolve(
    SublinkId sublink, std::unique_ptr<Parcel> parcel,
    const FragmentDescriptor& descriptor, bool split) {
  // The wrapper carries the parcel into the callback, which also holds a reference to this link
  // until the buffer arrives.
  auto wrapper = base::MakeRefCounted<ParcelWrapper>(std::move(parcel));
  memory_->WaitForBufferAsync(
      descriptor.buffer_id,
      base::BindOnce(
          [](base::RefPtr<NodeLink> self, SublinkId sublink, bool split,
             base::RefPtr<ParcelWrapper> wrapper,
             FragmentDescriptor descriptor) {
            const Fragment fragment = self->memory_->GetFragment(descriptor);
            std::unique_ptr<Parcel> parcel = wrapper->TakeParcel();
            // No caller is left to receive a false result, so a fragment that cannot be used tears
            // the link down instead.
            if (!fragment.is_addressable() ||
                !parcel->AdoptDataFragment(self->memory_, fragment)) {
              self->HandleTransportError();
              return;
            }
            if (split) {
              self->StashSplitHalf(sublink, std::move(parcel), true);
            } else {
              self->DeliverParcel(sublink, std::move(parcel));
            }
          },
          base::RefPtr<NodeLink>(this), sublink, split, std::move(wrapper),
          descriptor));
}

// Halves are paired by sublink and sequence number; the first to arrive is held within the budget,
// and the second of the other kind completes the pair.
bool NodeLink::StashSplitHalf(SublinkId sublink, std::unique_ptr<Parcel> half,
                              bool is_main) {
  std::unique_ptr<Parcel> other;
  {
    base::AutoLock hold(lock_);
    const ParcelKey key(sublink, half->sequence_number());
    auto it = split_parcels_.find(key);
    if (it == split_parcels_.end()) {
      if (!CanHoldParcel()) return false;
      split_parcels_.emplace(key, std::make_pair(std::move(half), is_main));
      ++num_held_parcels_;
      return true;
    }
    // Two halves of one kind: the peer sent a parcel twice.
    if (it->second.second == is_main) return false;
    other = std::move(it->second.first);
    split_parcels_.erase(it);
    --num_held_parcels_;
  }
  // Arguments are ordered so JoinSplitParcel always gets the main half first, whichever half came
  // last.
  if (is_main)
    return JoinSplitParcel(sublink, std::move(half), std::move(other));
  return JoinSplitParcel(sublink, std::move(other), std::move(half));
}

// The main half's null slots are filled, in order, from the objects half. For example, slots A,
// null, B, null with objects x, y give A, x, B, y; with only x the second null fails, and with x,
// y, z the third object is left over and the join fails.
bool NodeLink::JoinSplitParcel(SublinkId sublink, std::unique_ptr<Parcel> main,
                               std::unique_ptr<Parcel> objects) {
  const std::span<const base::RefPtr<ApiObject>> slots = main->objects_view();
  const std::span<const base::RefPtr<ApiObject>> given =
      objects->objects_view();
  if (slots.size() < given.size()) return false;
  std::vector<base::RefPtr<ApiObject>> joined;
  size_t next = 0;
  for (const base::RefPtr<ApiObject>& slot : slots) {
    if (slot) {
      joined.push_back(slot);
      continue;
    }
    if (next == given.size()) return false;
    joined.push_back(given[next++]);
  }
  if (next != given.size()) return false;
  objects->SetObjects({});
  main->SetObjects(std::move(joined));
  return DeliverParcel(sublink, std::move(main));
}

bool NodeLink::DeliverParcel(SublinkId sublink,
                             std::unique_ptr<Parcel> parcel) {
  // FindSublink takes lock_ itself, so it runs before the lock is taken here.
  std::optional<Sublink> target = FindSublink(sublink);
  {
    base::AutoLock hold(lock_);
    if (!target) {
      // Parcels for a recently retired sublink are dropped without error; others are held, within
      // the budget, until DeliverParcelsAwaitingSublink is called for that sublink.
      if (retired_sublinks_.Contains(sublink, base::TimeTicksNow())) {
        return true;
      }
      if (!CanHoldParcel()) return false;
      parcels_awaiting_sublink_[sublink].push_back(std::move(parcel));
      ++num_held_parcels_;
      return true;
    }
  }
  const uint64_t count = parcel->subparcel_count();
  // Pieces are gathered by sublink and sequence number; the first piece sets the slot count and a
  // piece naming a different count fails.
  if (count > 1) {
    std::vector<std::unique_ptr<Parcel>> slots;
    {
      base::AutoLock hold(lock_);
      const ParcelKey key(sublink, parcel->sequence_number());
      auto it = subparcel_assemblies_.find(key);
      if (it == subparcel_assemblies_.end()) {
        it = subparcel_assemblies_.emplace(key, SubparcelAssembly()).first;
        it->second.slots.resize(count);
      } else if (it->second.slots.size() != count) {
        return false;
      }
      SubparcelAssembly& assembly = it->second;
      std::unique_ptr<Parcel>& slot = assembly.slots[parcel->subparcel_index()];
      // A duplicate index or a full budget fails; an assembly that was only just made for this
      // piece is removed again.
      if (slot || !CanHoldParcel()) {
        if (assembly.num_received == 0) subparcel_assemblies_.erase(it);
        return false;
      }
      slot = std::move(parcel);
      ++num_held_parcels_;
      // Only the piece that completes the set goes on; the slots leave the budget together, one
      // per piece.
      if (++assembly.num_received < count) return true;
      slots = std::move(assembly.slots);
      subparcel_assemblies_.erase(it);
      num_held_parcels_ -= slots.size();
    }
    // Piece 0 is the outer parcel; each subparcel box among its objects, in order, gets the next
    // piece. With 3 pieces, two boxes take pieces 1 and 2, while a single box leaves piece 2
    // unused and fails.
    parcel = std::move(slots[0]);
    size_t next = 1;
    for (const base::RefPtr<ApiObject>& object : parcel->objects_view()) {
      if (!object || object->kind() != Box::kKind) continue;
      auto* box = static_cast<Box*>(object.get());
      if (box->type() != Box::Type::kSubparcel) continue;
      if (next == slots.size()) return false;
      box->subparcel()->SetParcel(std::move(slots[next++]));
    }
    if (next != slots.size()) return false;
  }

  parcel->set_remote_source(base::RefPtr<NodeLink>(this));
  // Central and outward peripheral links carry parcels inbound to the router; inward peripheral
  // and bridge links carry them outbound.
  switch (target->router_link->GetLinkType()) {
    case LinkType::kCentral:
    case LinkType::kPeripheralOutward:
      return target->receiver->ReceiveInboundParcel(std::move(parcel));
    case LinkType::kPeripheralInward:
    case LinkType::kBridge:
      return target->receiver->ReceiveOutboundParcel(std::move(parcel));
  }
  // Reached only for a link type outside the four listed.
  return false;
}

// Releases the held parcels from the budget and delivers them again in arrival order, without
// lock_ held; DeliverParcel's results are not checked here.
void NodeLink::DeliverParcelsAwaitingSublink(SublinkId sublink) {
  std::vector<std::unique_ptr<Parcel>> parcels;
  {
    base::AutoLock hold(lock_);
    auto it = parcels_awaiting_sublink_.find(sublink);
    if (it == parcels_awaiting_sublink_.end()) return;
    parcels = std::move(it->second);
    parcels_awaiting_sublink_.erase(it);
    num_held_parcels_ -= parcels.size();
  }
  for (auto& parcel : parcels) DeliverParcel(sublink, std::move(parcel));
}

}  // namespace portalnet
