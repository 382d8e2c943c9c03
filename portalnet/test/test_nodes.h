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
#include "portalnet/node.h"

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

ResultCode PutText(ApiHandle portal, const std::string& text);
// The next parcel's bytes, or "#<code>" when there is none.
std::string GetText(ApiHandle portal);
uint32_t PortalFlags(ApiHandle portal);
// Closes the portals and drops their handles.
void ClosePortals(std::vector<ApiHandle>& portals);

}  // namespace portalnet::test

#endif  // PORTALNET_TEST_TEST_NODES_H_
