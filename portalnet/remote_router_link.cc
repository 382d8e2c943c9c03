/*
 * Carries each router-link operation to a router on another node as one message on this link's
 * sublink of a node link. SendParcel turns a parcel's attached objects into message parts: portals
 * become router descriptors and start proxying after the send, driver objects ride the message or
 * a separate one, and application objects are serialised into subparcels that are sent first as
 * parcels of the same sequence number. A central link's shared RouterLinkState may arrive only
 * after the peer shares its buffer; SetLinkState then publishes it, runs the waiters queued by
 * WhenLinkStateReady and applies a stable mark requested earlier.
 */
#include "portalnet/remote_router_link.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "portalnet/api_object.h"
#include "portalnet/parcel.h"
#include "portalnet/parcel_wrapper.h"
#include "portalnet/router.h"

namespace portalnet {
namespace {

// DescribeLink reads the top bit as the side marker: a sublink of bit 63 plus 5 prints as 5.B, a
// plain 5 as 5.A.
constexpr uint64_t kSideBSublinkBit = uint64_t{1} << 63;

// Turns the application object in `box` into a subparcel holding its
// serialised bytes and handles, in `memory` when it has room. False, with
// the box untouched, when the object cannot travel.
bool SerializeApplicationObject(Box& box, NodeLinkMemory* memory) {
  const ApplicationObject& object = box.application_object();
  // The first call, with every output null, asks only whether the object can be serialised; no
  // serializer or a failed-precondition answer means it cannot travel.
  if (!object.serializer ||
      object.serializer(object.object, 0, nullptr, nullptr, nullptr, nullptr,
                        nullptr) == kResultFailedPrecondition) {
    return false;
  }
  size_t num_bytes = 0;
  size_t num_handles = 0;
  // The sizing call reports byte and handle counts: resource exhausted means something must be
  // written, ok means nothing, and any other result refuses travel.
  const ResultCode sized = object.serializer(object.object, 0, nullptr, nullptr,
                                             &num_bytes, nullptr, &num_handles);
  auto parcel = std::make_unique<Parcel>();
  if (sized == kResultResourceExhausted) {
    // The whole size is requested without partial allocation; the data_size check below catches an
    // allocation that fell short, and every failure path leaves the box untouched.
    parcel->AllocateData(num_bytes, /*allow_partial=*/false, memory);
    std::vector<DriverHandle> handles(num_handles);
    size_t bytes_written = num_bytes;
    size_t handles_written = num_handles;
    // On the writing call the counts go in as capacities and come back as what was written; more
    // than the sized amount is refused.
    if (parcel->data_size() < num_bytes ||
        object.serializer(object.object, 0, nullptr, parcel->data_view().data(),
                          &bytes_written, handles.data(),
                          &handles_written) != kResultOk ||
        bytes_written > num_bytes || handles_written > num_handles) {
      return false;
    }
    parcel->CommitData(bytes_written);
    // What the serializer hands back are handles of this API: they ride
    // the subparcel as its objects.
    std::vector<base::RefPtr<ApiObject>> objects;
    for (size_t i = 0; i < handles_written; ++i) {
      // Each handle value is the address of an ApiObject; the parcel takes its own reference
      // before the handle is released, so the object outlives the handle.
      base::RefPtr<ApiObject> attached(
          reinterpret_cast<ApiObject*>(static_cast<ApiHandle>(handles[i])));
      ApiObject::ReleaseHandle(static_cast<ApiHandle>(handles[i]));
      objects.push_back(std::move(attached));
    }
    parcel->SetObjects(std::move(objects));
  } else if (sized == kResultOk) {
    // Nothing to write: the subparcel carries no bytes and no objects.
    parcel->AllocateData(0, false, nullptr);
  } else {
    return false;
  }
  // The object now lives on in its bytes; the box gave it up.
  ApplicationObject taken = box.TakeApplicationObject();
  // The box no longer owns the object; its destructor runs now that the bytes hold its state.
  if (taken.destructor) taken.destructor(taken.object, 0, nullptr);
  // The box now holds a subparcel, which SendParcel's second pass takes out and sends.
  box.SetSubparcel(base::MakeRefCounted<ParcelWrapper>(std::move(parcel)));
  return true;
}

}  // namespace

FragmentRef<RouterLinkState> LinkStateRefFromDescriptor(
    const base::RefPtr<NodeLinkMemory>& memory,
    const FragmentDescriptor& descriptor) {
  // Checks the descriptor before touching memory: null, too small for a whole state or an offset
  // not a multiple of 8 gives a null reference.
  if (descriptor.is_null() || descriptor.size < sizeof(RouterLinkState) ||
      descriptor.offset % 8 != 0) {
    return {};
  }
  const Fragment fragment = memory->GetFragment(descriptor);
  // A descriptor that does not resolve in this memory also gives null.
  if (fragment.is_null()) return {};
  return FragmentRef<RouterLinkState>(memory, fragment);
}

RemoteRouterLink::RemoteRouterLink(base::RefPtr<NodeLink> node_link,
                                   SublinkId sublink, LinkType type,
                                   LinkSide side)
    : node_link_(std::move(node_link)),
      sublink_(sublink),
      type_(type),
      side_(side) {}

RemoteRouterLink::~RemoteRouterLink() = default;

base::RefPtr<RemoteRouterLink> RemoteRouterLink::Create(
    base::RefPtr<NodeLink> node_link, SublinkId sublink,
    FragmentRef<RouterLinkState> link_state, LinkType type, LinkSide side) {
  base::RefPtr<RemoteRouterLink> link(
      new RemoteRouterLink(std::move(node_link), sublink, type, side));
  // Only central links share a state; other types keep it null, so their lock operations answer
  // false.
  if (type == LinkType::kCentral) link->SetLinkState(std::move(link_state));
  return link;
}

void RemoteRouterLink::SetLinkState(FragmentRef<RouterLinkState> state) {
  // A null or addressable state is published at once; a null one still runs the waiters, although
  // GetSharedLinkState stays null.
  if (state.is_null() || state.is_addressable()) {
    RouterLinkState* address = state.get();
    link_state_fragment_ = std::move(state);
    std::vector<base::OnceClosure> waiters;
    {
      // Store and swap happen under lock_, the lock WhenLinkStateReady checks under, so no waiter
      // can be queued after the swap and left unrun.
      base::AutoLock hold(lock_);
      link_state_.store(address, std::memory_order_release);
      std::swap(waiters, link_state_waiters_);
    }
    // Waiters run outside the lock so they may call back into this link.
    for (auto& waiter : waiters) std::move(waiter).Run();
    // Applies a MarkOwnSideStable call made while no state was known.
    if (side_stable_requested_.load()) MarkOwnSideStable();
    return;
  }

  // The state lies in a buffer the peer has not shared yet.
  const FragmentDescriptor descriptor = state.fragment().descriptor();
  // The reference is given up here and rebuilt from the descriptor once the buffer is shared.
  state.ReleaseForTransfer();
  base::RefPtr<NodeLinkMemory> memory = node_link_->memory();
  // The callback holds a reference to this link, keeping it alive until the buffer arrives.
  memory->WaitForBufferAsync(
      descriptor.buffer_id,
      base::BindOnce(
          [](base::RefPtr<RemoteRouterLink> self,
             base::RefPtr<NodeLinkMemory> memory,
             FragmentDescriptor descriptor) {
            FragmentRef<RouterLinkState> state =
                LinkStateRefFromDescriptor(memory, descriptor);
            // Still not addressable: the link stays without a state.
            if (!state.is_addressable()) return;
            self->SetLinkState(std::move(state));
            base::RefPtr<Router> router =
                self->node_link_->FindRouter(self->sublink_);
            // Bypass attempts fail while no state is known, so the router retries them now that
            // one is.
            if (router) router->FlushLinks(FlushMode::kForceBypassAttempt);
          },
          base::RefPtr<RemoteRouterLink>(this), memory, descriptor));
}

void RemoteRouterLink::WhenLinkStateReady(base::OnceClosure callback) {
  {
    base::AutoLock hold(lock_);
    // The acquire load pairs with the release store in SetLinkState.
    if (!link_state_.load(std::memory_order_acquire)) {
      link_state_waiters_.push_back(std::move(callback));
      return;
    }
  }
  std::move(callback).Run();
}

void RemoteRouterLink::ReserveParcelData(uint64_t num_bytes, bool allow_partial,
                                         Parcel& parcel) {
  // Data reserved in the node link's memory can later travel as a fragment descriptor instead of
  // being copied into the message.
  parcel.AllocateData(num_bytes, allow_partial, node_link_->memory().get());
}

void RemoteRouterLink::SendParcel(std::unique_ptr<Parcel> parcel) {
  const std::span<const base::RefPtr<ApiObject>> objects =
      parcel->objects_view();
  std::vector<OwnedDriverHandle> driver_objects;
  std::vector<std::unique_ptr<Parcel>> subparcels;
  std::vector<uint32_t> handle_types;
  bool separate = false;
  std::vector<Router*> portals;
  // The first pass checks and serialises without taking anything out of a box: a null object, one
  // of another kind or an empty box makes the method return unsent, and the parcel is destroyed
  // with its objects.
  for (const base::RefPtr<ApiObject>& object : objects) {
    if (object && object->kind() == Router::kKind) {
      portals.push_back(static_cast<Router*>(object.get()));
      continue;
    }
    Box* box = object && object->kind() == Box::kKind
                   ? static_cast<Box*>(object.get())
                   : nullptr;
    if (!box || box->type() == Box::Type::kEmpty) return;
    // An application object that cannot be serialised for another node
    // keeps the whole parcel from being sent.
    if (box->type() == Box::Type::kApplicationObject &&
        !SerializeApplicationObject(*box, node_link_->memory().get())) {
      return;
    }
  }
  // The second pass runs in attachment order, so handle_types lines up with the objects the
  // receiver rebuilds; the first pass already ruled out null objects.
  for (const base::RefPtr<ApiObject>& object : objects) {
    if (object->kind() == Router::kKind) {
      handle_types.push_back(msg::kHandlePortal);
      continue;
    }
    auto* box = static_cast<Box*>(object.get());
    if (box->type() == Box::Type::kDriverObject) {
      OwnedDriverHandle handle = box->TakeDriverObject();
      // One driver object the transport cannot carry moves all of them to a separate message.
      if (!handle.CanTransmitOn(node_link_->transport())) separate = true;
      driver_objects.push_back(std::move(handle));
      handle_types.push_back(msg::kHandleDriverObject);
      continue;
    }
    // A subparcel box records its type even when it yields no parcel, keeping each type at its
    // object's position.
    base::RefPtr<ParcelWrapper> wrapper = box->TakeSubparcel();
    std::unique_ptr<Parcel> subparcel =
        wrapper ? wrapper->TakeParcel() : nullptr;
    if (subparcel) subparcels.push_back(std::move(subparcel));
    handle_types.push_back(msg::kHandleSubparcel);
  }
  if (separate) {
    std::replace(handle_types.begin(), handle_types.end(),
                 msg::kHandleDriverObject,
                 msg::kHandleDriverObjectSentSeparately);
  }

  uint64_t count = parcel->subparcel_count();
  // Only a top-level parcel, index 0, sends its subparcels, each before itself and with its
  // sequence number. With two subparcels the count is 3, they take indices 1 and 2, and this
  // parcel keeps 0.
  if (parcel->subparcel_index() == 0) {
    // The count must fit the 32-bit num_subparcels field.
    CHECK(subparcels.size() < UINT32_MAX);
    count = 1 + subparcels.size();
    for (size_t i = 0; i < subparcels.size(); ++i) {
      subparcels[i]->set_sequence_number(parcel->sequence_number());
      subparcels[i]->set_subparcel_count(count);
      subparcels[i]->set_subparcel_index(i + 1);
      SendParcel(std::move(subparcels[i]));
    }
  }
  subparcels.clear();

  msg::TransferParcel message;
  auto& p = message.params();
  p.sublink = sublink_;
  p.sequence_number = parcel->sequence_number();
  p.num_subparcels = static_cast<uint32_t>(count);
  p.subparcel_index = static_cast<uint32_t>(parcel->subparcel_index());
  // Data already in this node link's memory goes as a descriptor and the parcel gives up the
  // fragment; other data is copied into an inline array of one-byte elements.
  if (parcel->data_fragment_memory() == node_link_->memory().get() &&
      parcel->has_fragment_storage()) {
    p.parcel_fragment = parcel->data_fragment().descriptor();
    parcel->ReleaseDataFragment();
  } else if (parcel->data_size() > 0) {
    const uint32_t data = message.AllocateArray(1, parcel->data_size());
    message.params().parcel_data = data;
    std::span<uint8_t> bytes = message.GetArrayView<uint8_t>(data);
    std::memcpy(bytes.data(), parcel->data_view().data(), parcel->data_size());
  }
  if (!handle_types.empty()) {
    // Four-byte elements, one per uint32_t type.
    const uint32_t types = message.AllocateArray(4, handle_types.size());
    message.params().handle_types = types;
    std::span<uint32_t> view = message.GetArrayView<uint32_t>(types);
    std::copy(handle_types.begin(), handle_types.end(), view.begin());
  }

  // Each portal's router is described for this node link; it starts
  // proxying to the router made from the description once the parcel is
  // gone.
  std::vector<RouterDescriptor> descriptors(portals.size());
  // Each portal is described before the message is built, since the descriptors travel in it.
  for (size_t i = 0; i < portals.size(); ++i) {
    portals[i]->DescribeForTransfer(*node_link_, descriptors[i]);
  }
  if (!descriptors.empty()) {
    const uint32_t routers =
        message.AllocateArray(sizeof(RouterDescriptor), descriptors.size());
    message.params().new_routers = routers;
    std::span<RouterDescriptor> view =
        message.GetArrayView<RouterDescriptor>(routers);
    std::copy(descriptors.begin(), descriptors.end(), view.begin());
  }

  // The separate message goes first and carries the same sublink and sequence number as the
  // parcel.
  if (separate) {
    msg::TransferParcelDriverObjects objects_message;
    objects_message.params().sublink = sublink_;
    objects_message.params().sequence_number = parcel->sequence_number();
    objects_message.params().driver_objects =
        objects_message.AppendDriverObjects(driver_objects);
    node_link_->SendMessage(objects_message);
  } else if (!driver_objects.empty()) {
    message.params().driver_objects =
        message.AppendDriverObjects(driver_objects);
  }
  node_link_->SendMessage(message);
  // Proxying starts only after the message carrying the descriptors has gone.
  for (size_t i = 0; i < portals.size(); ++i) {
    portals[i]->StartProxyingForTransfer(*node_link_, descriptors[i]);
  }
  // The routers live on as proxies: destroying the parcel must not close
  // them as portals. The boxes it held are empty by now.
  parcel->SetObjects({});
}

void RemoteRouterLink::SendRouteClosure(uint64_t sequence_length) {
  msg::CloseRoute message;
  message.params().sublink = sublink_;
  message.params().sequence_length = sequence_length;
  node_link_->SendMessage(message);
}

void RemoteRouterLink::SendRouteDisconnect() {
  msg::DisconnectRoute message;
  message.params().sublink = sublink_;
  node_link_->SendMessage(message);
}

// The request is remembered so SetLinkState can apply it if no state is known yet.
void RemoteRouterLink::MarkOwnSideStable() {
  side_stable_requested_.store(true);
  if (RouterLinkState* state = GetSharedLinkState())
    state->SetSideStable(side_);
}

bool RemoteRouterLink::TryLockBypass(const NodeName& requester) {
  RouterLinkState* state = GetSharedLinkState();
  if (!state || !state->TryLock(side_)) return false;
  // Recorded in the shared state for the other side's IsAllowedBypassSource check.
  state->allowed_bypass_source = requester;
  return true;
}

bool RemoteRouterLink::TryLockClosure() {
  RouterLinkState* state = GetSharedLinkState();
  // The same lock as for a bypass, but no requester is recorded.
  return state && state->TryLock(side_);
}

void RemoteRouterLink::ReleaseLock() {
  if (RouterLinkState* state = GetSharedLinkState()) state->Unlock(side_);
}

bool RemoteRouterLink::WakeWaitingOtherSide() {
  RouterLinkState* state = GetSharedLinkState();
  // FlushRoute goes only when this call cleared the other side's waiting bit, so one wait draws at
  // most one message.
  if (!state || !state->ResetWaitingBit(Opposite(side_))) return false;
  msg::FlushRoute message;
  message.params().sublink = sublink_;
  node_link_->SendMessage(message);
  return true;
}

bool RemoteRouterLink::IsAllowedBypassSource(const NodeName& name) const {
  RouterLinkState* state = GetSharedLinkState();
  if (!state) return false;
  // Side B looks for side A's lock and side A for side B's; the name counts only while that lock
  // is held.
  const RouterLinkState::Status other_lock =
      side_ == LinkSide::kB ? RouterLinkState::kLockedBySideA
                            : RouterLinkState::kLockedBySideB;
  return (state->status() & other_lock) != 0 &&
         state->allowed_bypass_source == name;
}

void RemoteRouterLink::SendBypassPeer(const NodeName& target_node,
                                      SublinkId target_sublink) {
  msg::BypassPeer message;
  message.params().sublink = sublink_;
  message.params().bypass_target_node = target_node;
  message.params().bypass_target_sublink = target_sublink;
  node_link_->SendMessage(message);
}

void RemoteRouterLink::SendEndProxying(uint64_t inbound_length,
                                       uint64_t outbound_length) {
  msg::EndProxying message;
  message.params().sublink = sublink_;
  message.params().inbound_sequence_length = inbound_length;
  message.params().outbound_sequence_length = outbound_length;
  node_link_->SendMessage(message);
}

void RemoteRouterLink::SendProxyEnding(uint64_t inbound_length) {
  msg::ProxyEnding message;
  message.params().sublink = sublink_;
  message.params().inbound_sequence_length = inbound_length;
  node_link_->SendMessage(message);
}

void RemoteRouterLink::SendBypassPeerWithNewLink(
    SublinkId new_sublink, FragmentRef<RouterLinkState> link_state,
    uint64_t inbound_length) {
  msg::BypassPeerWithNewLink message;
  message.params().sublink = sublink_;
  message.params().new_sublink = new_sublink;
  // The receiver takes over this reference.
  message.params().new_link_state_fragment =
      link_state.ReleaseForTransfer().descriptor();
  message.params().inbound_sequence_length = inbound_length;
  node_link_->SendMessage(message);
}

void RemoteRouterLink::SendEndProxyingToLocalPeer(uint64_t outbound_length) {
  msg::EndProxyingToLocalPeer message;
  message.params().sublink = sublink_;
  message.params().outbound_sequence_length = outbound_length;
  node_link_->SendMessage(message);
}

// Removes this sublink's entry from the node link.
void RemoteRouterLink::Deactivate() { node_link_->RemoveRouteLink(sublink_); }

std::string RemoteRouterLink::DescribeLink() const {
  // The top bit is masked off before printing and shown instead as the .A or .B suffix.
  return std::string(LinkTypeName(type_)) + " link from " +
         node_link_->local_name().ToString() + " to " +
         node_link_->remote_name().ToString() + " via sublink " +
         std::to_string(sublink_ & ~kSideBSublinkBit) +
         ((sublink_ & kSideBSublinkBit) ? ".B" : ".A");
}

}  // namespace portalnet
