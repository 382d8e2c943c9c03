/*
 * Builds nodes of one test process on the test driver's function table and joins them in one of
 * two ways. JoinNodes runs the public ConnectNode call on both ends of a fresh transport pair.
 * LinkedNodes instead wires a broker and a non-broker together directly with two activated
 * NodeLinks over one shared primary buffer. The remaining helpers move text and driver blobs
 * through a portal's Router, and render one received parcel as a single string that a test can
 * compare. LinkedNodes::Route needs the links that the LinkedNodes constructor registers, and its
 * destructor disconnects both nodes.
 */
#include "portalnet/test/test_nodes.h"

#include <cstdio>
#include <span>

#include "base/check.h"
#include "portalnet/api_object.h"
#include "portalnet/link_transport.h"
#include "portalnet/node_link_memory.h"
#include "portalnet/portal_traps.h"
#include "portalnet/remote_router_link.h"
#include "portalnet/router.h"
#include "portalnet/test/test_driver.h"

namespace portalnet::test {

base::RefPtr<Node> NewNode(NodeType type) {
  return base::MakeRefCounted<Node>(type, TestDriver::Table(), nullptr);
}

std::pair<DriverHandle, DriverHandle> NewTransportPair() {
  DriverHandle first = 0;
  DriverHandle second = 0;
  // CreateTransports fills both handles; the CHECK stops the test rather than hand back a pair of
  // zero handles.
  CHECK(TestDriver::Table().CreateTransports(0, 0, 0, nullptr, &first,
                                             &second) == kResultOk);
  return {first, second};
}

Joined JoinNodes(Node& a, uint32_t a_flags, size_t a_portals, Node& b,
                 uint32_t b_flags, size_t b_portals) {
  auto [ta, tb] = NewTransportPair();
  Joined joined;
  joined.a.resize(a_portals);
  joined.b.resize(b_portals);
  // `a` connects before `b`; each vector, sized beforehand, receives that side's initial portal
  // handles. The results are stored, not checked, so a test can assert a refused connection.
  joined.a_result = a.ConnectNode(ta, a_flags, joined.a);
  joined.b_result = b.ConnectNode(tb, b_flags, joined.b);
  return joined;
}

ResultCode PutText(ApiHandle portal, const std::string& text,
                   std::vector<ApiHandle> handles) {
  // As<Router> gives null for a handle that is not a router, and the CHECK stops the test there.
  Router* router = ApiObject::As<Router>(portal);
  CHECK(router);
  return router->Put(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()),
                               text.size()),
      handles);
}

ApiHandle BlobBox(const std::string& text, TestDriver::BlobKind kind) {
  // The Box takes the new blob through an OwnedDriverHandle, and the returned handle carries the
  // box.
  return ApiObject::ToHandle(base::MakeRefCounted<Box>(OwnedDriverHandle(
      &TestDriver::Table(), TestDriver::CreateBlob(text, 0, kind))));
}

LinkedNodes::LinkedNodes() {
  broker = base::MakeRefCounted<Node>(NodeType::kBroker, TestDriver::Table(),
                                      nullptr);
  other = base::MakeRefCounted<Node>(NodeType::kNonBroker, TestDriver::Table(),
                                     nullptr);
  // One allocation serves both sides: the broker maps the original, and the non-broker maps a
  // clone of the same shared memory.
  MappedSharedMemory primary =
      NodeLinkMemory::AllocatePrimaryBuffer(TestDriver::Table());
  CHECK(primary.is_valid());
  SharedMemoryObject copy = primary.memory.Clone();
  auto [ta, tb] =
      LinkTransport::CreatePair(TestDriver::Table(), nullptr, nullptr);
  transport_a = ta;
  transport_b = tb;
  const NodeName broker_name = broker->OwnName();
  // The non-broker's name is drawn from the broker rather than from the non-broker itself.
  const NodeName other_name = broker->MakeRandomName();
  a = NodeLink::CreateActivated(
      {.node = broker,
       .link_side = LinkSide::kA,
       .local_name = broker_name,
       .remote_name = other_name,
       .remote_type = NodeType::kNonBroker,
       .transport = ta,
       .memory = NodeLinkMemory::Create(broker, LinkSide::kA, 0,
                                        std::move(primary.mapping))});
  b = NodeLink::CreateActivated(
      {.node = other,
       .link_side = LinkSide::kB,
       .local_name = other_name,
       .remote_name = broker_name,
       .remote_type = NodeType::kBroker,
       .transport = tb,
       .memory = NodeLinkMemory::Create(other, LinkSide::kB, 0, copy.Map())});
  broker->RegisterConnection(other_name, {a, nullptr});
  other->RegisterConnection(broker_name, {b, b});
  // Transports are activated only after both links exist and are registered, so anything arriving
  // already finds its connection.
  CHECK(ta->Activate() == kResultOk);
  CHECK(tb->Activate() == kResultOk);
}

LinkedNodes::~LinkedNodes() {
  broker->DisconnectAll();
  other->DisconnectAll();
}

std::pair<base::RefPtr<Router>, base::RefPtr<Router>> LinkedNodes::Route(
    SublinkId sublink) {
  auto ra = base::MakeRefCounted<Router>();
  auto rb = base::MakeRefCounted<Router>();
  // Each side reads the initial state for `sublink` from its own mapping of the one shared buffer,
  // and takes the opposite LinkSide.
  ra->AttachOutwardLink(
      a->AddRouteLink(sublink, a->memory()->GetInitialLinkState(sublink),
                      LinkType::kCentral, LinkSide::kA, ra));
  rb->AttachOutwardLink(
      b->AddRouteLink(sublink, b->memory()->GetInitialLinkState(sublink),
                      LinkType::kCentral, LinkSide::kB, rb));
  return {ra, rb};
}

ResultCode Inject(NodeMessage& message, const LinkTransport& from,
                  const LinkTransport& to) {
  // Serializing as `from` turns the message's objects into what that transport carries; a failure
  // stops the test.
  CHECK(message.SerializeForTransport(from));
  const std::span<const uint8_t> data = message.data();
  const std::span<const DriverHandle> handles = message.transport_handles();
  // Bytes and handles are copied into the vectors Deliver takes, and the receiver's result is
  // returned.
  return TestDriver::Deliver(
      to.driver_handle(), std::vector<uint8_t>(data.begin(), data.end()),
      std::vector<DriverHandle>(handles.begin(), handles.end()));
}

std::string GetText(ApiHandle portal) {
  Router* router = ApiObject::As<Router>(portal);
  CHECK(router);
  return GetText(*router);
}

std::string GetText(Router& router) {
  // Get is given room for 256 bytes and 4 handles; num_bytes and num_handles come back as the
  // counts received.
  char buffer[256];
  size_t num_bytes = sizeof(buffer);
  ApiHandle handles[4] = {};
  size_t num_handles = 4;
  const ResultCode result =
      router.Get(0, buffer, &num_bytes, handles, &num_handles, nullptr);
  if (result != kResultOk) {
    char code[16];
    // For example, a result of 3 becomes "#3".
    std::snprintf(code, sizeof(code), "#%u", result);
    return code;
  }
  std::string text(buffer, num_bytes);
  for (size_t i = 0; i < num_handles; ++i) {
    Box* box = ApiObject::As<Box>(handles[i]);
    text += '+';
    // A parcel "hi" with one blob holding "x" gives "hi+x"; a handle that is not a driver-object
    // box adds "+?".
    text += box && box->type() == Box::Type::kDriverObject
                ? TestDriver::BlobData(box->driver_object().handle())
                : std::string("?");
    // Each received handle is released once read, so the test holds none afterwards.
    ApiObject::ReleaseHandle(handles[i]);
  }
  return text;
}

uint32_t PortalFlags(ApiHandle portal) {
  Router* router = ApiObject::As<Router>(portal);
  CHECK(router);
  // The first field tells GetPortalStatus the size of the struct it may fill.
  PortalStatus status = {sizeof(PortalStatus), 0, 0, 0, 0};
  router->GetPortalStatus(status);
  return status.flags;
}

void ClosePortals(std::vector<ApiHandle>& portals) {
  for (ApiHandle& portal : portals) {
    // Handles that are not routers are still released, and every slot is zeroed so that the vector
    // keeps no stale handle.
    if (Router* router = ApiObject::As<Router>(portal)) router->ClosePortal();
    ApiObject::ReleaseHandle(portal);
    portal = 0;
  }
}

}  // namespace portalnet::test
