#ifndef PORTALNET_TEST_TEST_NODES_H_
#define PORTALNET_TEST_TEST_NODES_H_

// Nodes of one test process joined over the test driver's transports, and
// the portal operations the tests of handshakes and introductions use.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/memory/ref_ptr.h"
#include "portalnet/api.h"
#include "portalnet/link_transport.h"
#include "portalnet/node.h"
#include "portalnet/node_link.h"
#include "portalnet/node_messages.h"
#include "portalnet/test/test_driver.h"

namespace portalnet {
class Router;
}  // namespace portalnet

namespace portalnet::test {

base::RefPtr<Node> NewNode(NodeType type);

// Two connected transports of the test driver.
std::pair<DriverHandle, DriverHandle> NewTransportPair();

// Both ends of one `ConnectNode` pair.
struct Joined {
  ResultCode a_result = kResultOk;
  ResultCode b_result = kResultOk;
  std::vector<ApiHandle> a;
  std::vector<ApiHandle> b;
};
// Connects `a` (first) and `b` over a new transport pair, with the flags
// and numbers of initial portals given.
Joined JoinNodes(Node& a, uint32_t a_flags, size_t a_portals, Node& b,
                 uint32_t b_flags, size_t b_portals);

ResultCode PutText(ApiHandle portal, const std::string& text,
                   std::vector<ApiHandle> handles = {});
// The next parcel's bytes and the texts of its blobs ("+<text>" each), or
// "#<code>" when there is none.
std::string GetText(ApiHandle portal);
std::string GetText(Router& router);
// A box holding a new blob of the test driver.
ApiHandle BlobBox(const std::string& text,
                  TestDriver::BlobKind kind = TestDriver::BlobKind::kNormal);
uint32_t PortalFlags(ApiHandle portal);
// Closes the portals and drops their handles.
void ClosePortals(std::vector<ApiHandle>& portals);

// A broker and a non-broker joined by one active link over an in-memory
// transport pair, sharing one primary buffer.
struct LinkedNodes {
  LinkedNodes();
  ~LinkedNodes();

  // Routers on both nodes joined by a central link on `sublink`.
  std::pair<base::RefPtr<Router>, base::RefPtr<Router>> Route(
      SublinkId sublink);

  base::RefPtr<Node> broker;
  base::RefPtr<Node> other;
  base::RefPtr<LinkTransport> transport_a;
  base::RefPtr<LinkTransport> transport_b;
  base::RefPtr<NodeLink> a;
  base::RefPtr<NodeLink> b;
};

// Delivers `message` to `to` as its peer `from` would send it; the
// receiver's result.
ResultCode Inject(NodeMessage& message, const LinkTransport& from,
                  const LinkTransport& to);

// Records the id and sequence number of what reaches a transport.
class Recorder : public NodeMessageHandler {
 public:
  bool AcceptMessage(NodeMessage& message) override {
    seen.push_back({message.id(), message.header().sequence_number});
    return true;
  }
  std::vector<std::pair<uint8_t, uint64_t>> seen;
};

}  // namespace portalnet::test

#endif  // PORTALNET_TEST_TEST_NODES_H_
