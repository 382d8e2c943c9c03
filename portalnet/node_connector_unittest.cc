#include "portalnet/node_connector.h"

#include <string>
#include <tuple>
#include <vector>

#include "base/functional/bind.h"
#include "gtest/gtest.h"
#include "portalnet/link_transport.h"
#include "portalnet/node.h"
#include "portalnet/node_link.h"
#include "portalnet/portal_traps.h"
#include "portalnet/test/test_driver.h"
#include "portalnet/test/test_nodes.h"

namespace portalnet {
namespace {

using test::ClosePortals;
using test::GetText;
using test::JoinNodes;
using test::NewNode;
using test::NewTransportPair;
using test::PortalFlags;
using test::PutText;
using test::TestDriver;

const std::string kNothing = "#14";

TEST(NodeConnectorTest, BrokerNamesANonBrokerAndJoinsTheirPortals) {
  base::RefPtr<Node> x = NewNode(NodeType::kBroker);
  base::RefPtr<Node> n = NewNode(NodeType::kNonBroker);
  // The broker greets first; the non-broker's end holds the greeting
  // until it starts.
  test::Joined joined = JoinNodes(*x, 0, 5, *n, kConnectToBroker, 3);
  ASSERT_EQ(joined.a_result, kResultOk);
  ASSERT_EQ(joined.b_result, kResultOk);

  const NodeName n_name = n->OwnName();
  ASSERT_TRUE(n_name.is_valid());
  base::RefPtr<NodeLink> broker_link = n->CurrentBrokerLink();
  ASSERT_TRUE(broker_link);
  EXPECT_EQ(broker_link->remote_name(), x->OwnName());
  EXPECT_EQ(broker_link->link_side(), LinkSide::kB);
  base::RefPtr<NodeLink> to_n = x->FindLink(n_name);
  ASSERT_TRUE(to_n);
  EXPECT_EQ(to_n->link_side(), LinkSide::kA);
  EXPECT_EQ(to_n->remote_type(), NodeType::kNonBroker);
  EXPECT_EQ(x->LookUpConnection(n_name)->broker, nullptr);

  // Portals 0-2 are joined pairwise; the broker's 3 and 4 have no peer.
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(PutText(joined.a[i], "to n " + std::to_string(i)), kResultOk);
    ASSERT_EQ(PutText(joined.b[i], "to x " + std::to_string(i)), kResultOk);
  }
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(GetText(joined.b[i]), "to n " + std::to_string(i));
    EXPECT_EQ(GetText(joined.a[i]), "to x " + std::to_string(i));
    EXPECT_EQ(PortalFlags(joined.a[i]) & kPortalStatusPeerClosed, 0u);
  }
  EXPECT_NE(PortalFlags(joined.a[3]) & kPortalStatusPeerClosed, 0u);
  EXPECT_NE(PortalFlags(joined.a[4]) & kPortalStatusPeerClosed, 0u);

  ClosePortals(joined.a);
  ClosePortals(joined.b);
  n->DisconnectAll();
  x->DisconnectAll();
}

TEST(NodeConnectorTest, BrokersAgreeOnSidesAndKeepTheirNames) {
  base::RefPtr<Node> x = NewNode(NodeType::kBroker);
  base::RefPtr<Node> y = NewNode(NodeType::kBroker);
  const NodeName x_name = x->OwnName();
  const NodeName y_name = y->OwnName();
  test::Joined joined =
      JoinNodes(*x, kConnectToBroker, 1, *y, kConnectToBroker, 1);
  ASSERT_EQ(joined.a_result, kResultOk);
  ASSERT_EQ(joined.b_result, kResultOk);
  EXPECT_EQ(x->OwnName(), x_name);
  EXPECT_EQ(y->OwnName(), y_name);

  base::RefPtr<NodeLink> xy = x->FindLink(y_name);
  base::RefPtr<NodeLink> yx = y->FindLink(x_name);
  ASSERT_TRUE(xy && yx);
  EXPECT_EQ(xy->link_side(), x_name > y_name ? LinkSide::kA : LinkSide::kB);
  EXPECT_EQ(yx->link_side(), Opposite(xy->link_side()));
  EXPECT_EQ(x->LookUpConnection(y_name)->broker, xy);
  EXPECT_FALSE(x->CurrentBrokerLink());

  // Both ends use side A's buffer: a parcel large enough to live in link
  // memory crosses.
  const std::string big(100, 'b');
  ASSERT_EQ(PutText(joined.a[0], big), kResultOk);
  EXPECT_EQ(GetText(joined.b[0]), big);

  ClosePortals(joined.a);
  ClosePortals(joined.b);
  x->DisconnectAll();
  y->DisconnectAll();
}

TEST(NodeConnectorTest, FlagsTheNodeTypeDoesNotAllowFailAtOnce) {
  struct Case {
    const char* name;
    NodeType type;
    uint32_t flags;
    bool fail_allocation;
    ResultCode expected;
  };
  const Case kCases[] = {
      {"broker as referrer", NodeType::kBroker, kConnectAsReferrer, false,
       kResultInvalidArgument},
      {"broker via referrer", NodeType::kBroker,
       kConnectToBroker | kConnectViaReferrer, false, kResultInvalidArgument},
      {"non-broker with no role", NodeType::kNonBroker,
       kConnectToMemoryDelegate, false, kResultInvalidArgument},
      {"non-broker with two roles", NodeType::kNonBroker,
       kConnectToBroker | kConnectAsReferrer, false, kResultInvalidArgument},
      {"broker without a link buffer", NodeType::kBroker, 0, true,
       kResultResourceExhausted},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::RefPtr<Node> node = NewNode(c.type);
    auto [mine, theirs] = NewTransportPair();
    std::vector<ApiHandle> portals(2);
    TestDriver::SetFailAllocations(c.fail_allocation);
    EXPECT_EQ(node->ConnectNode(mine, c.flags, portals), c.expected);
    TestDriver::SetFailAllocations(false);
    // No portal is handed out, nothing was sent and the transport is
    // closed.
    EXPECT_EQ(portals, std::vector<ApiHandle>(2, 0));
    EXPECT_EQ(TestDriver::NumQueued(theirs), 0u);
    EXPECT_FALSE(TestDriver::IsOpen(mine));
    TestDriver::Table().Close(theirs, 0, nullptr);
  }
}

// A referrer R hands a transport to its broker B; the node N at the other
// end joins B's network and gets a direct link to R.
struct Referral {
  base::RefPtr<Node> b = NewNode(NodeType::kBroker);
  base::RefPtr<Node> r = NewNode(NodeType::kNonBroker);
  base::RefPtr<Node> n = NewNode(NodeType::kNonBroker);
  std::vector<ApiHandle> r_portals = std::vector<ApiHandle>(2);
  std::vector<ApiHandle> n_portals = std::vector<ApiHandle>(3);
  DriverHandle r_end = 0;
  DriverHandle n_end = 0;

  // The referrer starts first, so that its greeting reaches the broker
  // before anything it sends once it is named.
  void ConnectReferrerToBroker() {
    test::Joined joined = JoinNodes(*r, kConnectToBroker, 0, *b, 0, 0);
    ASSERT_EQ(joined.a_result, kResultOk);
    ASSERT_EQ(joined.b_result, kResultOk);
    ASSERT_TRUE(r->CurrentBrokerLink());
  }
  void Refer() {
    std::tie(r_end, n_end) = NewTransportPair();
    ASSERT_EQ(r->ConnectNode(r_end, kConnectAsReferrer, r_portals), kResultOk);
  }
  void Greet() {
    ASSERT_EQ(n->ConnectNode(n_end, kConnectViaReferrer, n_portals), kResultOk);
  }
  ~Referral() {
    ClosePortals(r_portals);
    ClosePortals(n_portals);
    n->DisconnectAll();
    r->DisconnectAll();
    b->DisconnectAll();
  }
};

TEST(NodeConnectorTest, AReferredNodeInheritsTheBrokerAndLinksToItsReferrer) {
  // Once with the referrer's broker link in place, once with the referral
  // asked for before the referrer has its broker.
  for (const bool broker_first : {true, false}) {
    SCOPED_TRACE(broker_first);
    Referral t;
    if (broker_first) {
      t.ConnectReferrerToBroker();
      t.Refer();
    } else {
      t.Refer();
      t.ConnectReferrerToBroker();
    }
    t.Greet();

    const NodeName n_name = t.n->OwnName();
    ASSERT_TRUE(n_name.is_valid());
    ASSERT_TRUE(t.n->CurrentBrokerLink());
    EXPECT_EQ(t.n->CurrentBrokerLink()->remote_name(), t.b->OwnName());
    ASSERT_TRUE(t.b->FindLink(n_name));
    base::RefPtr<NodeLink> r_to_n = t.r->FindLink(n_name);
    base::RefPtr<NodeLink> n_to_r = t.n->FindLink(t.r->OwnName());
    ASSERT_TRUE(r_to_n && n_to_r);
    EXPECT_EQ(r_to_n->link_side(), LinkSide::kA);
    EXPECT_EQ(n_to_r->link_side(), LinkSide::kB);
    EXPECT_EQ(t.r->LookUpConnection(n_name)->broker, t.r->CurrentBrokerLink());
    EXPECT_EQ(t.n->LookUpConnection(t.r->OwnName())->broker,
              t.n->CurrentBrokerLink());

    // R's two portals are joined to N's first two over the direct link;
    // N's third has no peer.
    ASSERT_EQ(PutText(t.r_portals[1], "r to n"), kResultOk);
    ASSERT_EQ(PutText(t.n_portals[0], "n to r"), kResultOk);
    EXPECT_EQ(GetText(t.n_portals[1]), "r to n");
    EXPECT_EQ(GetText(t.r_portals[0]), "n to r");
    EXPECT_NE(PortalFlags(t.n_portals[2]) & kPortalStatusPeerClosed, 0u);
  }
}

TEST(NodeConnectorTest, AReferralWhoseTransportFailsClosesTheReferrersPortals) {
  Referral t;
  t.ConnectReferrerToBroker();
  t.Refer();
  // The broker now listens on R's end of the transport; it breaks before
  // N greets.
  TestDriver::Fail(t.r_end);
  for (ApiHandle portal : t.r_portals) {
    EXPECT_NE(PortalFlags(portal) & kPortalStatusPeerClosed, 0u);
  }
  // R keeps its broker.
  EXPECT_TRUE(t.r->CurrentBrokerLink());
}

TEST(NodeConnectorTest, ANonBrokerWhoseBrokerHandshakeFailsDisconnects) {
  base::RefPtr<Node> x = NewNode(NodeType::kBroker);
  base::RefPtr<Node> n = NewNode(NodeType::kNonBroker);
  test::Joined first = JoinNodes(*x, 0, 0, *n, kConnectToBroker, 0);
  ASSERT_TRUE(n->CurrentBrokerLink());

  auto [mine, theirs] = NewTransportPair();
  std::vector<ApiHandle> portals(1);
  ASSERT_EQ(n->ConnectNode(mine, kConnectToBroker, portals), kResultOk);
  TestDriver::Fail(mine);
  EXPECT_NE(PortalFlags(portals[0]) & kPortalStatusPeerClosed, 0u);
  EXPECT_FALSE(n->CurrentBrokerLink());
  EXPECT_FALSE(n->OwnName().is_valid());

  ClosePortals(portals);
  TestDriver::Table().Close(theirs, 0, nullptr);
  x->DisconnectAll();
}

TEST(NodeConnectorTest, TheMemoryDelegateFlagMakesTheBrokerGrantMemory) {
  // A size the broker refuses to grant but the driver would make: only a
  // node that asks its broker gets nothing.
  const size_t size = NodeLink::kMaxMemoryGrantSize + 4096;
  auto allocate = [](Node& node, size_t size) {
    size_t granted = 0;
    node.AllocateSharedBuffer(
        size, base::BindOnce(
                  [](size_t* granted, SharedMemoryObject memory) {
                    *granted = memory.is_valid() ? memory.size() : 0;
                  },
                  &granted));
    return granted;
  };
  base::RefPtr<Node> x = NewNode(NodeType::kBroker);
  base::RefPtr<Node> n = NewNode(NodeType::kNonBroker);
  JoinNodes(*x, kConnectToMemoryDelegate, 0, *n,
            kConnectToBroker | kConnectToMemoryDelegate, 0);
  ASSERT_TRUE(n->CurrentBrokerLink());
  EXPECT_EQ(allocate(*n, size), 0u);
  EXPECT_EQ(allocate(*x, size), size);
  n->DisconnectAll();
  x->DisconnectAll();
}

}  // namespace
}  // namespace portalnet
