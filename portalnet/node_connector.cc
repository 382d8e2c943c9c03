/*
 * Runs the greeting exchange on a fresh transport, with one NodeConnector subclass for each
 * pairing of node roles. Start picks the subclass from the node's type and the role bits of the
 * flags, makes it the transport's listener, activates the transport and sends the greeting;
 * AcceptReferral does the same for a broker taking over a referred transport, but that connector
 * waits for the peer to greet first. When the peer's message arrives, the matching handler maps
 * the link buffer, builds the NodeLink that replaces the connector on the transport, and calls
 * CompleteConnection, which registers the link, runs the callback and joins the waiting routers to
 * the link's initial sublinks. Every failure goes through FailConnection, which reports null and
 * closes the route of each waiting router.
 */
#include "portalnet/node_connector.h"

#include <algorithm>
#include <utility>

#include "base/functional/bind.h"
#include "portalnet/link_transport.h"
#include "portalnet/node_link.h"
#include "portalnet/node_link_memory.h"
#include "portalnet/remote_router_link.h"
#include "portalnet/router.h"
#include "portalnet/router_link.h"

namespace portalnet {
namespace {

// The bits that choose a connection's role; Start expects at most one of them, and the other bits,
// such as kConnectToMemoryDelegate, are left in the flags for the connector. With flags
// kConnectToBroker | kConnectToMemoryDelegate, the role is kConnectToBroker.
constexpr uint32_t kRoleFlags =
    kConnectToBroker | kConnectViaReferrer | kConnectAsReferrer;

// A non-broker's greeting, which names nothing: the broker names it.
template <typename Greeting>
bool SendNonBrokerGreeting(LinkTransport& transport,
                           uint32_t num_initial_portals,
                           LinkFeatures features) {
  // Shared by GreetBroker and GreetBrokerAsReferred. Both carry the same fields and no name, since
  // the node has none until a broker answers.
  Greeting greet;
  greet.params().protocol_version = msg::kProtocolVersion;
  greet.params().num_initial_portals = num_initial_portals;
  greet.params().features = greet.AppendFeatures(features);
  return transport.Transmit(greet) == kResultOk;
}

// Link memory over `mapping`, or null when the peer's buffer is unusable.
base::RefPtr<NodeLinkMemory> MakeMemory(const base::RefPtr<Node>& node,
                                        LinkSide side, LinkFeatures features,
                                        SharedMemoryMapping mapping) {
  // An invalid mapping means the peer's handle did not map, or the local buffer was already moved
  // out; callers then return false from their handler.
  if (!mapping.is_valid()) return nullptr;
  return NodeLinkMemory::Create(node, side, features, std::move(mapping));
}

// Both ends of a link between two brokers; the greater name is side A and
// its buffer serves the link.
class PeerBrokerConnector : public NodeConnector {
 public:
  // Reading node_ in the initializer is valid even though `node` was moved, because the base class
  // sets node_ before these members are initialized.
  PeerBrokerConnector(base::RefPtr<Node> node,
                      base::RefPtr<LinkTransport> transport, uint32_t flags,
                      std::vector<base::RefPtr<Router>> routers,
                      CompletionCallback callback, MappedSharedMemory buffer)
      : NodeConnector(std::move(node), std::move(transport), flags,
                      std::move(routers), std::move(callback)),
        own_name_(node_->OwnName()),
        buffer_(std::move(buffer)) {}

  bool Connect() override {
    // Both brokers send their own buffer, and each computes its side independently, so only the
    // greater-named broker's buffer ends up serving the link.
    msg::GreetPeerBroker greet;
    greet.params().name = own_name_;
    greet.params().protocol_version = msg::kProtocolVersion;
    greet.params().num_initial_portals = num_waiting_routers();
    // TakeHandle moves only the memory handle into the message and leaves buffer_.mapping in
    // place, so the local mapping is still there if this broker turns out to be side A.
    greet.params().buffer =
        greet.AppendDriverObject(buffer_.memory.TakeHandle());
    greet.params().features = greet.AppendFeatures(node_->features());
    return transport_->Transmit(greet) == kResultOk;
  }

  bool OnGreetPeerBroker(msg::GreetPeerBroker& m) override {
    SharedMemoryObject received(m.TakeDriverObject(m.params().buffer));
    const NodeName sender = m.params().name;
    // Example: own name n7 and sender n3 give n3 < n7, so this broker is side A and uses its own
    // mapping. The peer sees n7 < n3 as false, becomes side B and maps the buffer it received.
    const LinkSide side = sender < own_name_ ? LinkSide::kA : LinkSide::kB;
    const LinkFeatures features = m.GetFeatures(1, m.params().features);
    base::RefPtr<NodeLinkMemory> memory = MakeMemory(
        node_, side, features,
        side == LinkSide::kA ? std::move(buffer_.mapping) : received.Map());
    if (!memory) return false;
    base::RefPtr<NodeLink> link = LinkOverTransport(
        side, own_name_, sender, NodeType::kBroker, m.params().protocol_version,
        features, std::move(memory));
    // A link between brokers is its own broker entry, as ConnectionEntry requires.
    CompleteConnection({link, link}, m.params().num_initial_portals);
    return true;
  }

 private:
  const NodeName own_name_;
  MappedSharedMemory buffer_;
};

// A broker admitting a non-broker that it names.
class NewNonBrokerConnector : public NodeConnector {
 public:
  // The new node's name is chosen here, before any message is sent, and it is delivered in the
  // greeting as receiver_name.
  NewNonBrokerConnector(base::RefPtr<Node> node,
                        base::RefPtr<LinkTransport> transport, uint32_t flags,
                        std::vector<base::RefPtr<Router>> routers,
                        CompletionCallback callback, MappedSharedMemory buffer)
      : NodeConnector(std::move(node), std::move(transport), flags,
                      std::move(routers), std::move(callback)),
        own_name_(node_->OwnName()),
        assigned_name_(node_->MakeRandomName()),
        buffer_(std::move(buffer)) {}

  bool Connect() override {
    msg::GreetNonBroker greet;
    greet.params().broker_name = own_name_;
    greet.params().receiver_name = assigned_name_;
    greet.params().protocol_version = msg::kProtocolVersion;
    greet.params().num_initial_portals = num_waiting_routers();
    greet.params().buffer =
        greet.AppendDriverObject(buffer_.memory.TakeHandle());
    greet.params().features = greet.AppendFeatures(node_->features());
    return transport_->Transmit(greet) == kResultOk;
  }

  // The broker is always side A toward its non-brokers, and the primary buffer it sent in its
  // greeting serves the link.
  bool OnGreetBroker(msg::GreetBroker& m) override {
    const LinkFeatures features = m.GetFeatures(1, m.params().features);
    base::RefPtr<NodeLinkMemory> memory =
        MakeMemory(node_, LinkSide::kA, features, std::move(buffer_.mapping));
    if (!memory) return false;
    base::RefPtr<NodeLink> link = LinkOverTransport(
        LinkSide::kA, own_name_, assigned_name_, NodeType::kNonBroker,
        m.params().protocol_version, features, std::move(memory));
    // A null broker marks a non-broker admitted directly by this broker.
    CompleteConnection({link, nullptr}, m.params().num_initial_portals);
    return true;
  }

 private:
  const NodeName own_name_;
  const NodeName assigned_name_;
  MappedSharedMemory buffer_;
};

// A non-broker connecting to the broker that will name it.
class OwnBrokerConnector : public NodeConnector {
 public:
  using NodeConnector::NodeConnector;

  bool Connect() override {
    return SendNonBrokerGreeting<msg::GreetBroker>(
        *transport_, num_waiting_routers(), node_->features());
  }

  // The name in receiver_name is how this non-broker learns its own name; it becomes the link's
  // local name.
  bool OnGreetNonBroker(msg::GreetNonBroker& m) override {
    SharedMemoryObject received(m.TakeDriverObject(m.params().buffer));
    const LinkFeatures features = m.GetFeatures(1, m.params().features);
    base::RefPtr<NodeLinkMemory> memory =
        MakeMemory(node_, LinkSide::kB, features, received.Map());
    if (!memory) return false;
    base::RefPtr<NodeLink> link = LinkOverTransport(
        LinkSide::kB, m.params().receiver_name, m.params().broker_name,
        NodeType::kBroker, m.params().protocol_version, features,
        std::move(memory));
    // The delegate is set before CompleteConnection, so shared-memory requests made from the
    // callback can already go to the broker.
    if (flags_ & kConnectToMemoryDelegate) node_->SetMemoryDelegate(link);
    CompleteConnection({link, link}, m.params().num_initial_portals);
    return true;
  }
};

// A non-broker handing a transport to its broker, so that the node at the
// other end joins the broker's network and gets a direct link back here.
class ReferrerConnector : public NodeConnector {
 public:
  // The base gets no transport, because `referred` is never listened on here; it is handed to the
  // broker. For that reason FailConnection has no transport to deactivate.
  ReferrerConnector(base::RefPtr<Node> node,
                    base::RefPtr<LinkTransport> referred, uint32_t flags,
                    std::vector<base::RefPtr<Router>> routers,
                    CompletionCallback callback,
                    base::RefPtr<NodeLink> broker_link)
      : NodeConnector(std::move(node), nullptr, flags, std::move(routers),
                      std::move(callback)),
        referred_(std::move(referred)),
        broker_link_(std::move(broker_link)) {}

  bool Connect() override {
    // The callbacks below hold this reference, which keeps the connector alive while it waits,
    // since no transport holds it.
    base::RefPtr<ReferrerConnector> self(this);
    // With no broker link yet, Connect runs again once the node has one; that second call takes
    // the send path.
    if (!broker_link_) {
      node_->WhenBrokerLinkReady(base::BindOnce(
          [](base::RefPtr<ReferrerConnector> self,
             base::RefPtr<NodeLink> link) {
            self->broker_link_ = std::move(link);
            self->Connect();
          },
          self));
      return true;
    }
    broker_link_->SendReferNode(
        referred_, num_waiting_routers(),
        base::BindOnce(&ReferrerConnector::OnReferral, self));
    return true;
  }

 private:
  // Receives the link to the referred node, or null when the broker rejected the referral. On
  // success the broker link is recorded as the link that made the connection possible.
  void OnReferral(base::RefPtr<NodeLink> link, uint32_t num_remote_portals) {
    if (link) {
      CompleteConnection({link, broker_link_}, num_remote_portals);
      return;
    }
    FailConnection();
  }

  const base::RefPtr<LinkTransport> referred_;
  base::RefPtr<NodeLink> broker_link_;
};

// The node at the far end of a referrer's transport: it greets the broker
// that took the transport over and learns its name, its broker link and
// its link to the referrer from the welcome.
class InheritedBrokerConnector : public NodeConnector {
 public:
  using NodeConnector::NodeConnector;

  bool Connect() override {
    return SendNonBrokerGreeting<msg::GreetBrokerAsReferred>(
        *transport_, num_waiting_routers(), node_->features());
  }

  // All three driver objects are taken before anything is checked. If any of them is missing or
  // fails to map, the message is refused as a whole.
  bool OnWelcomeReferredNode(msg::WelcomeReferredNode& m) override {
    SharedMemoryObject broker_buffer(
        m.TakeDriverObject(m.params().broker_link_buffer));
    SharedMemoryObject referrer_buffer(
        m.TakeDriverObject(m.params().referrer_link_buffer));
    OwnedDriverHandle referrer_transport =
        m.TakeDriverObject(m.params().referrer_transport);
    SharedMemoryMapping broker_mapping = broker_buffer.Map();
    SharedMemoryMapping referrer_mapping = referrer_buffer.Map();
    if (!broker_mapping.is_valid() || !referrer_mapping.is_valid() ||
        !referrer_transport) {
      return false;
    }
    const LinkFeatures broker_features =
        m.GetFeatures(1, m.params().broker_features);
    const LinkFeatures referrer_features =
        m.GetFeatures(1, m.params().referrer_features);
    base::RefPtr<NodeLinkMemory> broker_memory = MakeMemory(
        node_, LinkSide::kB, broker_features, std::move(broker_mapping));
    base::RefPtr<NodeLinkMemory> referrer_memory = MakeMemory(
        node_, LinkSide::kB, referrer_features, std::move(referrer_mapping));
    if (!broker_memory || !referrer_memory) return false;

    const NodeName name = m.params().name;
    const NodeName broker_name = m.params().broker_name;
    // The broker link runs over the transport this connector listens on, which is the one the
    // referrer handed to the broker.
    base::RefPtr<NodeLink> broker_link =
        LinkOverTransport(LinkSide::kB, name, broker_name, NodeType::kBroker, 0,
                          broker_features, std::move(broker_memory));
    if (flags_ & kConnectToMemoryDelegate)
      node_->SetMemoryDelegate(broker_link);
    // Registered directly, because CompleteConnection below registers only the referrer link.
    node_->RegisterConnection(broker_name, {broker_link, broker_link});

    // The link to the referrer runs over the new transport carried in the welcome, and it is
    // created inactive.
    base::RefPtr<NodeLink> referrer_link = NodeLink::CreateDeferred(
        {.node = node_,
         .link_side = LinkSide::kB,
         .local_name = name,
         .remote_name = m.params().referrer_name,
         .remote_type = NodeType::kNonBroker,
         .remote_protocol_version = 0,
         .remote_features = referrer_features,
         .transport =
             base::MakeRefCounted<LinkTransport>(std::move(referrer_transport)),
         .memory = std::move(referrer_memory)});
    // The referrer link is registered and the initial portals are joined to it here, while
    // activation comes only on the next line.
    CompleteConnection({referrer_link, broker_link},
                       m.params().num_initial_portals);
    referrer_link->Activate();
    return true;
  }
};

// A broker's side of a referral: it waits on the referred node's transport
// for its greeting, then links it to itself and to its referrer.
class IncomingReferralConnector : public NodeConnector {
 public:
  // A referral has no local portals, no flags and no callback, so CompleteConnection and
  // FailConnection only register the link or deactivate the transport, and closing the routers
  // touches nothing.
  IncomingReferralConnector(base::RefPtr<Node> node,
                            base::RefPtr<LinkTransport> transport,
                            uint64_t referral_id, uint32_t num_referrer_portals,
                            base::RefPtr<NodeLink> referrer,
                            MappedSharedMemory link_buffer,
                            MappedSharedMemory referrer_buffer)
      : NodeConnector(std::move(node), std::move(transport), 0, {},
                      CompletionCallback()),
        referral_id_(referral_id),
        num_referrer_portals_(num_referrer_portals),
        referrer_(std::move(referrer)),
        own_name_(node_->OwnName()),
        assigned_name_(node_->MakeRandomName()),
        link_buffer_(std::move(link_buffer)),
        referrer_buffer_(std::move(referrer_buffer)) {}

  // The referred node greets first.
  bool Connect() override { return true; }

  // Besides failing locally, this tells the referrer that the referral failed, so its pending
  // SendReferNode can resolve with no link.
  void HandleTransportError() override {
    msg::ReferralRejected rejected;
    rejected.params().referral_id = referral_id_;
    referrer_->SendMessage(rejected);
    FailConnection();
  }

  bool OnGreetBrokerAsReferred(msg::GreetBrokerAsReferred& m) override {
    const LinkFeatures features = m.GetFeatures(1, m.params().features);
    base::RefPtr<NodeLinkMemory> memory = MakeMemory(
        node_, LinkSide::kA, features, std::move(link_buffer_.mapping));
    if (!memory) return false;
    // Makes a new transport pair between the referrer and the referred node. One end goes to the
    // referrer in ReferralAccepted and the other to the referred node in the welcome.
    auto [for_referrer, for_referred] = LinkTransport::CreatePair(
        node_->driver(), &referrer_->transport(), transport_.get());
    // Returning true means the greeting was handled; the failure itself is reported through
    // HandleTransportError.
    if (!for_referrer) {
      // Without a transport between the two nodes the referral fails at
      // both ends.
      HandleTransportError();
      return true;
    }
    base::RefPtr<NodeLink> link =
        LinkOverTransport(LinkSide::kA, own_name_, assigned_name_,
                          NodeType::kNonBroker, 0, features, std::move(memory));
    // Zero remote portals, because the initial portals of a referral join the referrer, not this
    // broker.
    CompleteConnection({link, nullptr}, 0);

    msg::WelcomeReferredNode welcome;
    welcome.params().name = assigned_name_;
    welcome.params().broker_name = own_name_;
    welcome.params().referrer_name = referrer_->remote_name();
    welcome.params().broker_protocol_version = msg::kProtocolVersion;
    welcome.params().referrer_protocol_version =
        referrer_->remote_protocol_version();
    welcome.params().num_initial_portals = num_referrer_portals_;
    welcome.params().broker_link_buffer =
        welcome.AppendDriverObject(link_buffer_.memory.TakeHandle());
    welcome.params().referrer_transport =
        welcome.AppendDriverObject(for_referred->TakeDriverTransport());
    // The referred node gets a clone of the referrer buffer's handle, and the referrer gets the
    // original below, so both ends map the same region.
    welcome.params().referrer_link_buffer = welcome.AppendDriverObject(
        referrer_buffer_.memory.Clone().TakeHandle());
    welcome.params().broker_features =
        welcome.AppendFeatures(node_->features());
    welcome.params().referrer_features =
        welcome.AppendFeatures(referrer_->remote_features());
    link->SendMessage(welcome);

    // Passes on the referred node's greeting (its version, its portal count, its features) with
    // its new name, so the referrer can build its end of the direct link.
    msg::ReferralAccepted accepted;
    accepted.params().referral_id = referral_id_;
    accepted.params().protocol_version = m.params().protocol_version;
    accepted.params().num_initial_portals = m.params().num_initial_portals;
    accepted.params().name = assigned_name_;
    accepted.params().transport =
        accepted.AppendDriverObject(for_referrer->TakeDriverTransport());
    accepted.params().buffer =
        accepted.AppendDriverObject(referrer_buffer_.memory.TakeHandle());
    accepted.params().features =
        accepted.AppendFeatures(link->remote_features());
    referrer_->SendMessage(accepted);
    return true;
  }

 private:
  // Runs when the last reference goes, whether the referral completed or failed, and tells the
  // referrer link that this incoming referral is over.
  ~IncomingReferralConnector() override { referrer_->EndIncomingReferral(); }

  const uint64_t referral_id_;
  const uint32_t num_referrer_portals_;
  const base::RefPtr<NodeLink> referrer_;
  const NodeName own_name_;
  const NodeName assigned_name_;
  MappedSharedMemory link_buffer_;
  MappedSharedMemory referrer_buffer_;
};

}  // namespace

// num_routers_ is declared before routers_, so it reads the size of `routers` before that vector
// is moved into routers_. The count stays available after routers_ is emptied.
NodeConnector::NodeConnector(base::RefPtr<Node> node,
                             base::RefPtr<LinkTransport> transport,
                             uint32_t flags,
                             std::vector<base::RefPtr<Router>> routers,
                             CompletionCallback callback)
    : node_(std::move(node)),
      transport_(std::move(transport)),
      flags_(flags),
      num_routers_(static_cast<uint32_t>(routers.size())),
      routers_(std::move(routers)),
      callback_(std::move(callback)) {}

NodeConnector::~NodeConnector() = default;

base::RefPtr<NodeLink> NodeConnector::LinkOverTransport(
    LinkSide side, const NodeName& local_name, const NodeName& remote_name,
    NodeType remote_type, uint32_t remote_version, LinkFeatures features,
    base::RefPtr<NodeLinkMemory> memory) {
  // The link takes the same transport, which makes it the transport's listener in place of this
  // connector.
  return NodeLink::CreateActivated({.node = node_,
                                    .link_side = side,
                                    .local_name = local_name,
                                    .remote_name = remote_name,
                                    .remote_type = remote_type,
                                    .remote_protocol_version = remote_version,
                                    .remote_features = features,
                                    .transport = transport_,
                                    .memory = std::move(memory)});
}

ResultCode NodeConnector::Start(base::RefPtr<Node> node,
                                base::RefPtr<LinkTransport> transport,
                                uint32_t flags,
                                std::vector<base::RefPtr<Router>> routers,
                                CompletionCallback callback) {
  // The broker link is read for every node but used only by ReferrerConnector. When it is null,
  // that connector waits for one.
  const NodeType type = node->type();
  base::RefPtr<NodeLink> broker_link = node->CurrentBrokerLink();
  const uint32_t role = flags & kRoleFlags;

  base::RefPtr<NodeConnector> connector;
  if (type == NodeType::kBroker) {
    // For a broker, role 0 means admitting a new non-broker and kConnectToBroker means a peer
    // broker. Any other role, or a mix of role bits, is refused before a buffer is made.
    if (role != 0 && role != kConnectToBroker) return kResultInvalidArgument;
    MappedSharedMemory buffer =
        NodeLinkMemory::AllocatePrimaryBuffer(node->driver());
    if (!buffer.is_valid()) return kResultResourceExhausted;
    if (role == kConnectToBroker) {
      connector = base::RefPtr<NodeConnector>(
          new PeerBrokerConnector(node, transport, flags, std::move(routers),
                                  std::move(callback), std::move(buffer)));
    } else {
      connector = base::RefPtr<NodeConnector>(
          new NewNonBrokerConnector(node, transport, flags, std::move(routers),
                                    std::move(callback), std::move(buffer)));
    }
  } else {
    switch (role) {
      case kConnectToBroker:
        connector = base::RefPtr<NodeConnector>(new OwnBrokerConnector(
            node, transport, flags, std::move(routers), std::move(callback)));
        break;
      case kConnectViaReferrer:
        connector = base::RefPtr<NodeConnector>(new InheritedBrokerConnector(
            node, transport, flags, std::move(routers), std::move(callback)));
        break;
      // kConnectAsReferrer never listens: its transport travels to the broker, so it skips
      // ListenOnTransport and the failure handling below.
      case kConnectAsReferrer:
        connector = base::RefPtr<NodeConnector>(
            new ReferrerConnector(node, transport, flags, std::move(routers),
                                  std::move(callback), std::move(broker_link)));
        // The referrer never activates the transport: it travels to the
        // broker.
        return connector->Connect() ? kResultOk : kResultUnknown;
      // This also covers role 0 and mixed role bits, since a non-broker must name how it connects.
      default:
        return kResultInvalidArgument;
    }
  }
  // ListenOnTransport has already failed the connection when it returns false.
  if (!connector->ListenOnTransport()) return kResultUnknown;
  if (!connector->Connect()) {
    // Nothing will answer a greeting that never left.
    connector->FailConnection();
    return kResultUnknown;
  }
  return kResultOk;
}

bool NodeConnector::AcceptReferral(
    base::RefPtr<Node> node, uint64_t referral_id, uint32_t num_initial_portals,
    base::RefPtr<NodeLink> referrer, base::RefPtr<LinkTransport> transport,
    MappedSharedMemory link_buffer, MappedSharedMemory referrer_buffer) {
  // No greeting is sent from here; Connect is never called, and this connector only listens for
  // GreetBrokerAsReferred.
  base::RefPtr<NodeConnector> connector(new IncomingReferralConnector(
      std::move(node), std::move(transport), referral_id, num_initial_portals,
      std::move(referrer), std::move(link_buffer), std::move(referrer_buffer)));
  return connector->ListenOnTransport();
}

bool NodeConnector::ListenOnTransport() {
  // The listener is set before activation, so the first message on the transport has a handler.
  // The transport keeps the connector alive while it listens.
  transport_->set_listener(base::RefPtr<NodeMessageHandler>(this));
  if (transport_->Activate() != kResultOk) {
    FailConnection();
    return false;
  }
  return true;
}

void NodeConnector::FailConnection() {
  // The callback is moved out, so it runs at most once across FailConnection and
  // CompleteConnection.
  if (callback_) std::move(callback_).Run(nullptr);
  AttachWaitingPortals(nullptr, 0);
  // The check is needed because the referrer's connector has no transport.
  if (transport_) transport_->Deactivate();
}

void NodeConnector::CompleteConnection(Node::ConnectionEntry entry,
                                       uint32_t num_remote_portals) {
  // A copy of the link is kept because the entry is moved into the node on the next line.
  base::RefPtr<NodeLink> link = entry.link;
  // The link is registered before the callback runs, so the node already knows it when the
  // callback sees it.
  node_->RegisterConnection(link->remote_name(), std::move(entry));
  if (callback_) std::move(callback_).Run(link);
  AttachWaitingPortals(link.get(), num_remote_portals);
}

void NodeConnector::AttachWaitingPortals(NodeLink* link,
                                         uint32_t num_remote_portals) {
  // Moving the vector out and then clearing it leaves routers_ empty, so a later call attaches or
  // closes nothing twice.
  std::vector<base::RefPtr<Router>> routers = std::move(routers_);
  routers_.clear();
  // Example: 3 waiting routers and 2 remote portals join routers 0 and 1 and close router 2. A
  // null link joins none and closes all 3.
  const size_t joined =
      link ? std::min<size_t>(num_remote_portals, routers.size()) : 0;
  for (size_t i = 0; i < joined; ++i) {
    // Router i uses sublink i and the i-th initial link state from the link's memory, so both ends
    // pair their portals in the same order.
    base::RefPtr<RemoteRouterLink> route =
        link->AddRouteLink(i, link->memory()->GetInitialLinkState(i),
                           LinkType::kCentral, link->link_side(), routers[i]);
    if (route) {
      routers[i]->AttachOutwardLink(std::move(route));
    } else {
      // When no route can be added, the router sees a disconnect instead of a normal closure.
      routers[i]->ReceiveRouteDisconnect(LinkType::kCentral);
    }
  }
  for (size_t i = joined; i < routers.size(); ++i) {
    // Routers with no partner portal on the peer are closed normally, as if the peer had closed
    // after sending nothing.
    routers[i]->ReceiveRouteClosure(LinkType::kCentral, 0);
  }
}

}  // namespace portalnet
