/*
 * Describes every node message for the receive path and turns raw transport bytes into typed
 * messages for a NodeMessageHandler. Compile-time tables record, per message id, its params size,
 * the byte span of each params version, and the fields whose contents receipt must check: arrays,
 * driver objects, object ranges and small enums. HandleTransportMessage reads the id from the
 * third header byte, builds the matching typed message, and lets it deserialize itself against
 * that info. It then dispatches the message through AcceptMessage and DispatchById to the On<name>
 * handler. DispatchRelayedMessage repeats the rebuild for the few types a broker may forward.
 */
#include "portalnet/node_messages.h"

#include <array>
#include <cstddef>
#include <memory>

#include "portalnet/link_transport.h"

namespace portalnet {
namespace {

using namespace msg;  // NOLINT: the tables name every params struct.

// The sizes peers rely on.
static_assert(sizeof(GreetNonBrokerParams) == 64);
static_assert(sizeof(GreetBrokerParams) == 24);
static_assert(sizeof(ReferNodeParams) == 24);
static_assert(sizeof(GreetBrokerAsReferredParams) == 24);
// Worked size: an 8-byte header, three 16-byte NodeNames and ten uint32s give 8 + 48 + 40 = 88.
static_assert(sizeof(WelcomeReferredNodeParams) == 88);
static_assert(sizeof(ReferralAcceptedParams) == 56);
static_assert(sizeof(ReferralRejectedParams) == 16);
static_assert(sizeof(GreetPeerBrokerParams) == 48);
static_assert(sizeof(IntroductionRequestParams) == 24);
static_assert(sizeof(IntroduceParams) == 48);
static_assert(sizeof(IntroductionFailedParams) == 24);
static_assert(sizeof(IndirectIntroductionRequestParams) == 40);
static_assert(sizeof(ShareBlockBufferParams) == 24);
static_assert(sizeof(TransferParcelParams) == 72);
static_assert(sizeof(TransferParcelDriverObjectsParams) == 32);
static_assert(sizeof(CloseRouteParams) == 24);
static_assert(sizeof(DisconnectRouteParams) == 16);
static_assert(sizeof(BypassPeerParams) == 48);
static_assert(sizeof(ProvideBypassLinkParams) == 64);
static_assert(sizeof(EndProxyingParams) == 32);
static_assert(sizeof(ProxyEndingParams) == 24);
static_assert(sizeof(BypassPeerWithNewLinkParams) == 48);
static_assert(sizeof(EndProxyingToLocalPeerParams) == 24);
static_assert(sizeof(FlushRouteParams) == 16);
static_assert(sizeof(MemoryRequestParams) == 16);
static_assert(sizeof(MemoryGrantParams) == 16);
static_assert(sizeof(RelayToNodeParams) == 40);
static_assert(sizeof(RelayedFromNodeParams) == 40);

// Only fields that receipt checks are listed; plain fields need nothing.
#define ARRAY(P, f, element) \
  ParamField { offsetof(P, f), 4, element, 0, ParamKind::kArray }
#define OBJECT(P, f) \
  ParamField { offsetof(P, f), 4, 0, 0, ParamKind::kDriverObject }
#define RANGE(P, f) \
  ParamField { offsetof(P, f), 8, 0, 0, ParamKind::kDriverObjectRange }
#define ENUM8(P, f, max) \
  ParamField { offsetof(P, f), 1, 0, max, ParamKind::kEnumerated }

// Each table lists the checked fields of one params version, suffix 0 for version 0 and suffix 1
// for version 1. The macros fill in the field offset, its width, the array element size and the
// enum maximum. The width is 4 bytes for an array offset or object index, 8 for an object range
// and 1 for an enum.
constexpr ParamField kGreetNonBroker0[] = {
    OBJECT(GreetNonBrokerParams, buffer)};
constexpr ParamField kGreetNonBroker1[] = {
    ARRAY(GreetNonBrokerParams, features, 8)};
constexpr ParamField kGreetBroker1[] = {ARRAY(GreetBrokerParams, features, 8)};
constexpr ParamField kReferNode0[] = {OBJECT(ReferNodeParams, transport)};
constexpr ParamField kWelcomeReferredNode0[] = {
    OBJECT(WelcomeReferredNodeParams, broker_link_buffer),
    OBJECT(WelcomeReferredNodeParams, referrer_transport),
    OBJECT(WelcomeReferredNodeParams, referrer_link_buffer)};
constexpr ParamField kWelcomeReferredNode1[] = {
    ARRAY(WelcomeReferredNodeParams, broker_features, 8),
    ARRAY(WelcomeReferredNodeParams, referrer_features, 8)};
constexpr ParamField kReferralAccepted0[] = {
    OBJECT(ReferralAcceptedParams, transport),
    OBJECT(ReferralAcceptedParams, buffer)};
constexpr ParamField kReferralAccepted1[] = {
    ARRAY(ReferralAcceptedParams, features, 8)};
constexpr ParamField kGreetPeerBroker0[] = {
    OBJECT(GreetPeerBrokerParams, buffer)};
constexpr ParamField kGreetPeerBroker1[] = {
    ARRAY(GreetPeerBrokerParams, features, 8)};
// link_side and remote_node_type are single bytes allowed only 0 or 1, so a value of 2 fails
// receipt.
constexpr ParamField kIntroduce0[] = {
    ENUM8(IntroduceParams, link_side, 1),
    ENUM8(IntroduceParams, remote_node_type, 1),
    OBJECT(IntroduceParams, transport), OBJECT(IntroduceParams, buffer)};
constexpr ParamField kIntroduce1[] = {
    ARRAY(IntroduceParams, remote_features, 8)};
constexpr ParamField kShareBlockBuffer0[] = {
    OBJECT(ShareBlockBufferParams, buffer)};
constexpr ParamField kTransferParcel0[] = {
    ARRAY(TransferParcelParams, parcel_data, 1),
    ARRAY(TransferParcelParams, handle_types, 4),
    ARRAY(TransferParcelParams, new_routers, 96),
    RANGE(TransferParcelParams, driver_objects)};
constexpr ParamField kTransferParcelDriverObjects0[] = {
    RANGE(TransferParcelDriverObjectsParams, driver_objects)};
constexpr ParamField kMemoryGrant0[] = {OBJECT(MemoryGrantParams, buffer)};
constexpr ParamField kRelayToNode0[] = {
    ARRAY(RelayToNodeParams, data, 1),
    RANGE(RelayToNodeParams, driver_objects)};
constexpr ParamField kRelayedFromNode0[] = {
    ARRAY(RelayedFromNodeParams, data, 1),
    RANGE(RelayedFromNodeParams, driver_objects)};

#undef ARRAY
#undef OBJECT
#undef RANGE
#undef ENUM8

// One version covering [8, size).
template <typename P>
constexpr ParamsVersion V0(std::span<const ParamField> fields = {}) {
  // Example: DisconnectRouteParams is 16 bytes, so its only version starts at offset 8 and spans 8
  // bytes, the sublink.
  return ParamsVersion{0, sizeof(ParamsHeader),
                       sizeof(P) - sizeof(ParamsHeader), fields};
}
// Version 0 up to `end`, version 1 from there to the end of `P`.
template <typename P>
constexpr std::array<ParamsVersion, 2> V01(
    uint32_t end, std::span<const ParamField> fields0,
    std::span<const ParamField> fields1) {
  // Example: GreetNonBrokerParams has features at offset 56 in a 64-byte struct. Version 0 is then
  // [8, 56), 48 bytes, and version 1 is [56, 64), 8 bytes. The 8 subtracted from end is the
  // ParamsHeader size.
  return {
      ParamsVersion{0, sizeof(ParamsHeader), end - 8, fields0},
      ParamsVersion{1, end, static_cast<uint32_t>(sizeof(P) - end), fields1}};
}

constexpr auto kGreetNonBrokerV =
    V01<GreetNonBrokerParams>(offsetof(GreetNonBrokerParams, features),
                              kGreetNonBroker0, kGreetNonBroker1);
// Version 0 of GreetBroker has no checked fields, so its first list is empty.
constexpr auto kGreetBrokerV = V01<GreetBrokerParams>(
    offsetof(GreetBrokerParams, features), {}, kGreetBroker1);
constexpr ParamsVersion kReferNodeV[] = {V0<ReferNodeParams>(kReferNode0)};
constexpr auto kWelcomeReferredNodeV = V01<WelcomeReferredNodeParams>(
    offsetof(WelcomeReferredNodeParams, broker_features), kWelcomeReferredNode0,
    kWelcomeReferredNode1);
constexpr auto kReferralAcceptedV =
    V01<ReferralAcceptedParams>(offsetof(ReferralAcceptedParams, features),
                                kReferralAccepted0, kReferralAccepted1);
constexpr ParamsVersion kReferralRejectedV[] = {V0<ReferralRejectedParams>()};
constexpr auto kGreetPeerBrokerV =
    V01<GreetPeerBrokerParams>(offsetof(GreetPeerBrokerParams, features),
                               kGreetPeerBroker0, kGreetPeerBroker1);
constexpr ParamsVersion kIntroductionRequestV[] = {
    V0<IntroductionRequestParams>()};
constexpr auto kIntroduceV = V01<IntroduceParams>(
    offsetof(IntroduceParams, remote_features), kIntroduce0, kIntroduce1);
constexpr ParamsVersion kIntroductionFailedV[] = {
    V0<IntroductionFailedParams>()};
constexpr ParamsVersion kIndirectIntroductionRequestV[] = {
    V0<IndirectIntroductionRequestParams>()};
constexpr ParamsVersion kShareBlockBufferV[] = {
    V0<ShareBlockBufferParams>(kShareBlockBuffer0)};
constexpr ParamsVersion kTransferParcelV[] = {
    V0<TransferParcelParams>(kTransferParcel0)};
constexpr ParamsVersion kTransferParcelDriverObjectsV[] = {
    V0<TransferParcelDriverObjectsParams>(kTransferParcelDriverObjects0)};
constexpr ParamsVersion kCloseRouteV[] = {V0<CloseRouteParams>()};
constexpr ParamsVersion kDisconnectRouteV[] = {V0<DisconnectRouteParams>()};
constexpr ParamsVersion kBypassPeerV[] = {V0<BypassPeerParams>()};
constexpr ParamsVersion kProvideBypassLinkV[] = {V0<ProvideBypassLinkParams>()};
constexpr ParamsVersion kEndProxyingV[] = {V0<EndProxyingParams>()};
constexpr ParamsVersion kProxyEndingV[] = {V0<ProxyEndingParams>()};
constexpr ParamsVersion kBypassPeerWithNewLinkV[] = {
    V0<BypassPeerWithNewLinkParams>()};
constexpr ParamsVersion kEndProxyingToLocalPeerV[] = {
    V0<EndProxyingToLocalPeerParams>()};
constexpr ParamsVersion kFlushRouteV[] = {V0<FlushRouteParams>()};
constexpr ParamsVersion kMemoryRequestV[] = {V0<MemoryRequestParams>()};
constexpr ParamsVersion kMemoryGrantV[] = {
    V0<MemoryGrantParams>(kMemoryGrant0)};
constexpr ParamsVersion kRelayToNodeV[] = {
    V0<RelayToNodeParams>(kRelayToNode0)};
constexpr ParamsVersion kRelayedFromNodeV[] = {
    V0<RelayedFromNodeParams>(kRelayedFromNode0)};
// GreetBrokerAsReferred shares GreetBroker's params layout and versions. The alias lets the table
// macro form the k<name>V name for id 3.
constexpr const auto& kGreetBrokerAsReferredV = kGreetBrokerV;

constexpr std::array<MessageInfo, 256> MakeInfoTable() {
  std::array<MessageInfo, 256> table{};
// Ids absent from PORTALNET_NODE_MESSAGES keep a value-initialized entry whose name is null.
// FindMessageInfo relies on that null to report an id as unassigned.
#define PORTALNET_INFO(name, id) \
  table[id] = MessageInfo{id, #name, sizeof(name##Params), k##name##V};
  PORTALNET_NODE_MESSAGES(PORTALNET_INFO)
#undef PORTALNET_INFO
  return table;
}
constexpr std::array<MessageInfo, 256> kInfoTable = MakeInfoTable();

// A message object of the type `id` names, ready to receive; a plain one
// for an unassigned id.
std::unique_ptr<NodeMessage> MakeForReceipt(uint8_t id) {
  switch (id) {
#define PORTALNET_MAKE(name, id) \
  case id:                       \
    return std::make_unique<name>(name::ForReceipt());
    PORTALNET_NODE_MESSAGES(PORTALNET_MAKE)
#undef PORTALNET_MAKE
  }
  // Such a message still goes through deserialization and DispatchById, which accepts it without
  // calling a handler.
  return std::make_unique<NodeMessage>();
}

}  // namespace

// Any uint8_t indexes the 256-entry table, so no bounds check is needed. A null result means the
// id is unassigned.
const MessageInfo* FindMessageInfo(uint8_t id) {
  const MessageInfo& info = kInfoTable[id];
  return info.name ? &info : nullptr;
}

bool NodeMessageHandler::HandleTransportMessage(
    std::span<const uint8_t> bytes, std::span<const DriverHandle> handles,
    const LinkTransport& transport, DriverHandle envelope) {
  // The id is byte 2 of the header. With fewer bytes than a MessageHeader there is no id to read,
  // and info stays null.
  const MessageInfo* info = bytes.size() >= sizeof(MessageHeader)
                                ? FindMessageInfo(bytes[2])
                                : nullptr;
  // 0xFF is not an assigned id, so a short or unknown message becomes a plain NodeMessage and is
  // deserialized with null info.
  std::unique_ptr<NodeMessage> message = MakeForReceipt(info ? info->id : 0xFF);
  // The envelope gets an owner before deserialization. It therefore goes with the message on every
  // return, including rejection.
  if (envelope) {
    message->set_envelope(OwnedDriverHandle(&transport.driver(), envelope));
  }
  if (!message->DeserializeFromTransport(bytes, handles, transport, info)) {
    return false;
  }
  // Dispatch goes through the virtual AcceptMessage, so a subclass may intercept a message before
  // DispatchById.
  return AcceptMessage(*message);
}

bool NodeMessageHandler::AcceptMessage(NodeMessage& message) {
  return DispatchById(message);
}

bool NodeMessageHandler::DispatchById(NodeMessage& message) {
  // Only the receive path and typed senders make messages of assigned ids,
  // so the object is of the type its id names.
  switch (message.id()) {
// Each case casts to the typed message for its id and calls its On<name> handler, whose default
// answers false.
#define PORTALNET_DISPATCH(name, id) \
  case id:                           \
    return On##name(static_cast<msg::name&>(message));
    PORTALNET_NODE_MESSAGES(PORTALNET_DISPATCH)
#undef PORTALNET_DISPATCH
  }
  return true;
}

bool DispatchRelayedMessage(NodeMessageHandler& handler,
                            msg::RelayedFromNode& relayed) {
  // The inner bytes and the driver objects are both taken before any check. The objects then
  // belong to the local vector and go with it when the inner message is rejected or dropped.
  const std::span<uint8_t> inner =
      relayed.GetArrayView<uint8_t>(relayed.params().data);
  std::vector<OwnedDriverHandle> objects =
      relayed.TakeDriverObjects(relayed.params().driver_objects);
  // An inner message needs at least a MessageHeader, whose byte 2 is the id.
  if (inner.size() < sizeof(MessageHeader)) return false;
  std::unique_ptr<NodeMessage> message;
  switch (inner[2]) {
    case msg::ShareBlockBuffer::kId:
      message = std::make_unique<msg::ShareBlockBuffer>(
          msg::ShareBlockBuffer::ForReceipt());
      break;
    case msg::TransferParcelDriverObjects::kId:
      message = std::make_unique<msg::TransferParcelDriverObjects>(
          msg::TransferParcelDriverObjects::ForReceipt());
      break;
    default:
      // Nothing else may travel through a broker; dropped.
      return true;
  }
  // FindMessageInfo cannot return null here, because both accepted ids are assigned.
  if (!message->DeserializeRelayed(inner, std::move(objects),
                                   *FindMessageInfo(inner[2]))) {
    return false;
  }
  // The rebuilt message is dispatched like a direct one, so it reaches OnShareBlockBuffer or
  // OnTransferParcelDriverObjects.
  return handler.AcceptMessage(*message);
}

}  // namespace portalnet
