#ifndef PORTALNET_NODE_MESSAGES_H_
#define PORTALNET_NODE_MESSAGES_H_

// The node message types, their params and `NodeMessageHandler`, the
// listener through which a received message reaches its handler.
//
// Params offsets are from the start of the params struct (its 8-byte
// header included). Fields after a `// Version 1.` line exist only when
// `HasVersion(1)`; padding is written as 0 and never read.

#include <cstdint>
#include <span>

#include "base/atomic_ref_count.h"
#include "portalnet/api.h"
#include "portalnet/fragment.h"
#include "portalnet/link_types.h"
#include "portalnet/node_message.h"

namespace portalnet {

class LinkTransport;

// (name, id) of every type, in ascending id order.
#define PORTALNET_NODE_MESSAGES(V)   \
  V(GreetNonBroker, 0)               \
  V(GreetBroker, 1)                  \
  V(ReferNode, 2)                    \
  V(GreetBrokerAsReferred, 3)        \
  V(WelcomeReferredNode, 4)          \
  V(ReferralAccepted, 5)             \
  V(ReferralRejected, 6)             \
  V(GreetPeerBroker, 7)              \
  V(IntroductionRequest, 10)         \
  V(Introduce, 11)                   \
  V(IntroductionFailed, 12)          \
  V(IndirectIntroductionRequest, 13) \
  V(ShareBlockBuffer, 14)            \
  V(TransferParcel, 20)              \
  V(TransferParcelDriverObjects, 21) \
  V(CloseRoute, 22)                  \
  V(DisconnectRoute, 23)             \
  V(BypassPeer, 30)                  \
  V(ProvideBypassLink, 31)           \
  V(EndProxying, 32)                 \
  V(ProxyEnding, 33)                 \
  V(BypassPeerWithNewLink, 34)       \
  V(EndProxyingToLocalPeer, 35)      \
  V(FlushRoute, 36)                  \
  V(MemoryRequest, 64)               \
  V(MemoryGrant, 65)                 \
  V(RelayToNode, 66)                 \
  V(RelayedFromNode, 67)

namespace msg {

// Written by every sender of this system.
inline constexpr uint32_t kProtocolVersion = 0;

struct NoDefaults {
  template <typename P>
  static void SetDefaults(P&) {}
};

// What each object of a `TransferParcel` is, in object order.
inline constexpr uint32_t kHandlePortal = 0;
inline constexpr uint32_t kHandleDriverObject = 1;
inline constexpr uint32_t kHandleDriverObjectSentSeparately = 2;
inline constexpr uint32_t kHandleSubparcel = 3;

// Connection messages.
struct GreetNonBrokerParams : NoDefaults {
  ParamsHeader header;
  NodeName broker_name;
  NodeName receiver_name;
  uint32_t protocol_version;
  uint32_t num_initial_portals;
  uint32_t buffer;  // driver object: primary buffer of the link
  uint32_t padding;
  // Version 1.
  uint32_t features;  // array of uint64
  uint32_t padding1;
};
struct GreetBrokerParams : NoDefaults {
  ParamsHeader header;
  uint32_t protocol_version;
  uint32_t num_initial_portals;
  // Version 1.
  uint32_t features;
  uint32_t padding1;
};
struct ReferNodeParams : NoDefaults {
  ParamsHeader header;
  uint64_t referral_id;
  uint32_t num_initial_portals;
  uint32_t transport;  // driver object
};
struct GreetBrokerAsReferredParams : GreetBrokerParams {};
struct WelcomeReferredNodeParams : NoDefaults {
  ParamsHeader header;
  NodeName name;
  NodeName broker_name;
  NodeName referrer_name;
  uint32_t broker_protocol_version;
  uint32_t referrer_protocol_version;
  uint32_t num_initial_portals;
  uint32_t broker_link_buffer;    // driver object
  uint32_t referrer_transport;    // driver object
  uint32_t referrer_link_buffer;  // driver object
  // Version 1.
  uint32_t broker_features;
  uint32_t referrer_features;
};
struct ReferralAcceptedParams : NoDefaults {
  ParamsHeader header;
  uint64_t referral_id;
  uint32_t protocol_version;
  uint32_t num_initial_portals;
  NodeName name;
  uint32_t transport;  // driver object
  uint32_t buffer;     // driver object
  // Version 1.
  uint32_t features;
  uint32_t padding1;
};
struct ReferralRejectedParams : NoDefaults {
  ParamsHeader header;
  uint64_t referral_id;
};
struct GreetPeerBrokerParams : NoDefaults {
  ParamsHeader header;
  NodeName name;
  uint32_t protocol_version;
  uint32_t num_initial_portals;
  uint32_t buffer;  // driver object
  uint32_t padding;
  // Version 1.
  uint32_t features;
  uint32_t padding1;
};

// Introductions.
struct IntroductionRequestParams : NoDefaults {
  ParamsHeader header;
  NodeName name;
};
struct IntroduceParams : NoDefaults {
  ParamsHeader header;
  NodeName name;
  uint8_t link_side;         // LinkSide
  uint8_t remote_node_type;  // NodeType
  uint16_t padding;
  uint32_t remote_protocol_version;
  uint32_t transport;  // driver object
  uint32_t buffer;     // driver object
  // Version 1.
  uint32_t remote_features;
  uint32_t padding1;
};
struct IntroductionFailedParams : NoDefaults {
  ParamsHeader header;
  NodeName name;
};
struct IndirectIntroductionRequestParams : NoDefaults {
  ParamsHeader header;
  NodeName source_name;
  NodeName target_name;
};

// Shared memory.
struct ShareBlockBufferParams : NoDefaults {
  ParamsHeader header;
  uint64_t buffer_id;
  uint32_t block_size;
  uint32_t buffer;  // driver object
};
struct MemoryRequestParams : NoDefaults {
  ParamsHeader header;
  uint32_t size;
  uint32_t padding;
};
struct MemoryGrantParams : NoDefaults {
  ParamsHeader header;
  uint32_t size;
  uint32_t buffer;  // driver object
};

// Routes.
struct TransferParcelParams {
  ParamsHeader header;
  uint64_t sublink;
  uint64_t sequence_number;
  uint32_t subparcel_index;
  uint32_t num_subparcels;
  FragmentDescriptor parcel_fragment;
  uint32_t parcel_data;   // array of bytes
  uint32_t handle_types;  // array of uint32
  uint32_t new_routers;   // array of 96-byte router descriptors
  uint32_t padding;
  DriverObjectRange driver_objects;
  static void SetDefaults(TransferParcelParams& p) {
    p.parcel_fragment = FragmentDescriptor();
  }
};
struct TransferParcelDriverObjectsParams : NoDefaults {
  ParamsHeader header;
  uint64_t sublink;
  uint64_t sequence_number;
  DriverObjectRange driver_objects;
};
struct CloseRouteParams : NoDefaults {
  ParamsHeader header;
  uint64_t sublink;
  uint64_t sequence_length;
};
struct DisconnectRouteParams : NoDefaults {
  ParamsHeader header;
  uint64_t sublink;
};
struct BypassPeerParams : NoDefaults {
  ParamsHeader header;
  uint64_t sublink;
  uint64_t reserved0;
  NodeName bypass_target_node;
  uint64_t bypass_target_sublink;
};
struct ProvideBypassLinkParams {
  ParamsHeader header;
  NodeName proxy_peer_node_name;
  uint64_t proxy_peer_sublink;
  uint64_t inbound_sequence_length_from_proxy;
  uint64_t new_sublink;
  FragmentDescriptor new_link_state_fragment;
  static void SetDefaults(ProvideBypassLinkParams& p) {
    p.new_link_state_fragment = FragmentDescriptor();
  }
};
struct EndProxyingParams : NoDefaults {
  ParamsHeader header;
  uint64_t sublink;
  uint64_t inbound_sequence_length;
  uint64_t outbound_sequence_length;
};
struct ProxyEndingParams : NoDefaults {
  ParamsHeader header;
  uint64_t sublink;
  uint64_t inbound_sequence_length;
};
struct BypassPeerWithNewLinkParams {
  ParamsHeader header;
  uint64_t sublink;
  uint64_t new_sublink;
  FragmentDescriptor new_link_state_fragment;
  uint64_t inbound_sequence_length;
  static void SetDefaults(BypassPeerWithNewLinkParams& p) {
    p.new_link_state_fragment = FragmentDescriptor();
  }
};
struct EndProxyingToLocalPeerParams : NoDefaults {
  ParamsHeader header;
  uint64_t sublink;
  uint64_t outbound_sequence_length;
};
struct FlushRouteParams : NoDefaults {
  ParamsHeader header;
  uint64_t sublink;
};

// Relays.
struct RelayToNodeParams : NoDefaults {
  ParamsHeader header;
  NodeName destination;
  uint32_t data;  // array of bytes: the whole inner message
  uint32_t padding;
  DriverObjectRange driver_objects;
};
struct RelayedFromNodeParams : NoDefaults {
  ParamsHeader header;
  NodeName source;
  uint32_t data;
  uint32_t padding;
  DriverObjectRange driver_objects;
};

#define PORTALNET_DECLARE_MESSAGE(name, id) \
  using name = TypedNodeMessage<name##Params, id>;
PORTALNET_NODE_MESSAGES(PORTALNET_DECLARE_MESSAGE)
#undef PORTALNET_DECLARE_MESSAGE

}  // namespace msg

// The listener of one transport. Every handler answers true to accept a
// message (also one it ignores) and false to reject it as bad; the
// defaults reject, so a message the receiver does not expect is bad.
// Reference-counted across threads.
class NodeMessageHandler {
 public:
  NodeMessageHandler() = default;
  NodeMessageHandler(const NodeMessageHandler&) = delete;
  NodeMessageHandler& operator=(const NodeMessageHandler&) = delete;

  // The receive path: validates the message and dispatches it.
  virtual bool HandleTransportMessage(std::span<const uint8_t> bytes,
                                      std::span<const DriverHandle> handles,
                                      const LinkTransport& transport,
                                      DriverHandle envelope);
  virtual void HandleTransportError() {}
  virtual void HandleTransportDeactivated() {}
  virtual ~NodeMessageHandler() = default;

  virtual bool AcceptMessage(NodeMessage& message);
  // Unassigned ids are accepted and ignored, so that newer peers may add
  // message types.
  virtual bool DispatchById(NodeMessage& message);

#define PORTALNET_DECLARE_HANDLER(name, id) \
  virtual bool On##name(msg::name&) { return false; }
  PORTALNET_NODE_MESSAGES(PORTALNET_DECLARE_HANDLER)
#undef PORTALNET_DECLARE_HANDLER

  void AddRef() { ref_count_.Increment(); }
  void Release() {
    if (ref_count_.Decrement()) delete this;
  }

 private:
  base::AtomicRefCount ref_count_;
};

// Rebuilds the message inside `relayed` and dispatches it to `handler`
// when it is one that may travel through a broker (`ShareBlockBuffer`,
// `TransferParcelDriverObjects`); any other inner message is dropped and
// true returned. False when the inner message is malformed.
bool DispatchRelayedMessage(NodeMessageHandler& handler,
                            msg::RelayedFromNode& relayed);

}  // namespace portalnet

#endif  // PORTALNET_NODE_MESSAGES_H_
