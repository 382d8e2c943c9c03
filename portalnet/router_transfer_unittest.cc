// Portals that travel inside parcels to other nodes, and the bypass of the
// proxies they leave behind. Nodes of one process over the test driver,
// which delivers every message at once.

#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "portalnet/api_object.h"
#include "portalnet/node.h"
#include "portalnet/node_link.h"
#include "portalnet/parcel_wrapper.h"
#include "portalnet/portal_traps.h"
#include "portalnet/router.h"
#include "portalnet/test/test_driver.h"
#include "portalnet/test/test_nodes.h"

namespace portalnet {
namespace {

using test::GetText;
using test::PutText;

// A broker and non-brokers connected to it, each with one initial portal
// pair to the broker.
struct Star {
  base::RefPtr<Node> broker = test::NewNode(NodeType::kBroker);
  std::vector<base::RefPtr<Node>> members;
  // broker_ends[i] at the broker, member_ends[i] at members[i].
  std::vector<ApiHandle> broker_ends;
  std::vector<ApiHandle> member_ends;

  void Add() {
    members.push_back(test::NewNode(NodeType::kNonBroker));
    test::Joined joined =
        test::JoinNodes(*broker, 0, 1, *members.back(), kConnectToBroker, 1);
    ASSERT_EQ(joined.a_result, kResultOk);
    ASSERT_EQ(joined.b_result, kResultOk);
    broker_ends.push_back(joined.a[0]);
    member_ends.push_back(joined.b[0]);
  }
  ~Star() {
    test::ClosePortals(broker_ends);
    test::ClosePortals(member_ends);
    for (auto& member : members) member->DisconnectAll();
    broker->DisconnectAll();
  }
};

// Sends `portal` over `via` and takes it out at `to`; the new handle.
ApiHandle Carry(ApiHandle portal, ApiHandle via, ApiHandle to) {
  EXPECT_EQ(PutText(via, "portal", {portal}), kResultOk);
  Router* router = ApiObject::As<Router>(to);
  char buffer[16];
  size_t num_bytes = sizeof(buffer);
  ApiHandle handles[1] = {};
  size_t num_handles = 1;
  EXPECT_EQ(router->Get(0, buffer, &num_bytes, handles, &num_handles, nullptr),
            kResultOk);
  EXPECT_EQ(num_handles, 1u);
  EXPECT_NE(ApiObject::As<Router>(handles[0]), nullptr);
  return handles[0];
}

std::string Outward(ApiHandle portal) {
  return ApiObject::As<Router>(portal)->DescribeOutwardLink();
}

std::string NameOf(Node& node) { return node.OwnName().ToString(); }

TEST(RouterTransferTest, APortalWhosePeerIsLocalLinksStraightToIt) {
  Star star;
  ASSERT_NO_FATAL_FAILURE(star.Add());
  auto [p_router, q_router] = Router::CreatePortalPair();
  const ApiHandle p = ApiObject::ToHandle(std::move(p_router));
  const ApiHandle q = ApiObject::ToHandle(std::move(q_router));
  // Sent to q before it travels: the new router must still get them.
  ASSERT_EQ(PutText(p, "early 0"), kResultOk);
  ASSERT_EQ(PutText(p, "early 1"), kResultOk);
  const ApiHandle moved = Carry(q, star.broker_ends[0], star.member_ends[0]);
  ASSERT_EQ(PutText(p, "late"), kResultOk);
  ASSERT_EQ(PutText(moved, "back"), kResultOk);
  EXPECT_EQ(GetText(moved), "early 0");
  EXPECT_EQ(GetText(moved), "early 1");
  EXPECT_EQ(GetText(moved), "late");
  EXPECT_EQ(GetText(p), "back");
  // p's route leads straight to the member's node.
  EXPECT_NE(Outward(p).find("central link from " + NameOf(*star.broker) +
                            " to " + NameOf(*star.members[0])),
            std::string::npos)
      << Outward(p);
  EXPECT_NE(Outward(moved).find("central link"), std::string::npos);

  // Closing one end reaches the other over the new link.
  std::vector<ApiHandle> ends = {moved};
  test::ClosePortals(ends);
  EXPECT_NE(test::PortalFlags(p) & kPortalStatusPeerClosed, 0u);
  ends = {p};
  test::ClosePortals(ends);
}

// A portal goes from the broker to member 0 and on to member 1 while both
// ends keep sending; every parcel arrives once and in order, and the route
// ends up direct between the broker and member 1.
TEST(RouterTransferTest, AProxyOnTheWayIsBypassed) {
  Star star;
  ASSERT_NO_FATAL_FAILURE(star.Add());
  ASSERT_NO_FATAL_FAILURE(star.Add());
  // A pipe between the two members, made at the broker.
  auto [m_router, k_router] = Router::CreatePortalPair();
  const ApiHandle m = Carry(ApiObject::ToHandle(std::move(m_router)),
                            star.broker_ends[0], star.member_ends[0]);
  const ApiHandle k = Carry(ApiObject::ToHandle(std::move(k_router)),
                            star.broker_ends[1], star.member_ends[1]);
  ASSERT_EQ(PutText(m, "over the pipe"), kResultOk);
  EXPECT_EQ(GetText(k), "over the pipe");
  // The broker's proxy for k was bypassed: the members were introduced.
  EXPECT_NE(Outward(k).find("to " + NameOf(*star.members[0])),
            std::string::npos)
      << Outward(k);

  auto [p_router, q_router] = Router::CreatePortalPair();
  const ApiHandle p = ApiObject::ToHandle(std::move(p_router));
  int from_p = 0;
  int from_q = 0;
  auto send_both = [&](ApiHandle q_end, int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(PutText(p, "p" + std::to_string(from_p++)), kResultOk);
      ASSERT_EQ(PutText(q_end, "q" + std::to_string(from_q++)), kResultOk);
    }
  };
  ApiHandle q = ApiObject::ToHandle(std::move(q_router));
  ASSERT_NO_FATAL_FAILURE(send_both(q, 3));
  q = Carry(q, star.broker_ends[0], star.member_ends[0]);
  ASSERT_NO_FATAL_FAILURE(send_both(q, 3));
  q = Carry(q, m, k);
  ASSERT_NO_FATAL_FAILURE(send_both(q, 3));

  for (int i = 0; i < from_p; ++i)
    EXPECT_EQ(GetText(q), "p" + std::to_string(i));
  for (int i = 0; i < from_q; ++i)
    EXPECT_EQ(GetText(p), "q" + std::to_string(i));
  EXPECT_EQ(GetText(q), "#14");
  EXPECT_EQ(GetText(p), "#14");
  EXPECT_NE(Outward(p).find("central link from " + NameOf(*star.broker) +
                            " to " + NameOf(*star.members[1])),
            std::string::npos)
      << Outward(p);
  EXPECT_NE(Outward(q).find("to " + NameOf(*star.broker)), std::string::npos)
      << Outward(q);

  std::vector<ApiHandle> ends = {p, q, m, k};
  test::ClosePortals(ends);
}

TEST(RouterTransferTest, APortalWhosePeerClosedCarriesTheFinalLength) {
  Star star;
  ASSERT_NO_FATAL_FAILURE(star.Add());
  auto [p_router, q_router] = Router::CreatePortalPair();
  std::vector<ApiHandle> p = {ApiObject::ToHandle(std::move(p_router))};
  const ApiHandle q = ApiObject::ToHandle(std::move(q_router));
  ASSERT_EQ(PutText(p[0], "last words"), kResultOk);
  test::ClosePortals(p);
  const ApiHandle moved = Carry(q, star.broker_ends[0], star.member_ends[0]);
  EXPECT_NE(test::PortalFlags(moved) & kPortalStatusPeerClosed, 0u);
  EXPECT_EQ(GetText(moved), "last words");
  EXPECT_NE(test::PortalFlags(moved) & kPortalStatusDead, 0u);
  std::vector<ApiHandle> ends = {moved};
  test::ClosePortals(ends);
}

TEST(RouterTransferTest, DescriptionsThatDoNotFitTheLinkAreRefused) {
  Star star;
  ASSERT_NO_FATAL_FAILURE(star.Add());
  base::RefPtr<NodeLink> link =
      star.members[0]->FindLink(star.broker->OwnName());
  ASSERT_TRUE(link);
  const SublinkId carrier = 0;
  const SublinkId fresh = link->memory()->AllocateSublinkIds(4);
  const FragmentDescriptor no_state;
  const FragmentDescriptor bogus_state{77, 0, 64};
  const struct {
    const char* name;
    SublinkId outward;
    SublinkId decaying;
    FragmentDescriptor state;
    uint8_t flags;
  } cases[] = {
      {"outward on the carrying sublink", carrier, 0, no_state, 0},
      {"a state without the skip flag", fresh, 0, bogus_state, 0},
      {"skip flag without a state", fresh, fresh + 1, no_state,
       RouterDescriptor::kProxySkipped},
      {"skip flag with a state that does not resolve", fresh, fresh + 1,
       FragmentDescriptor{0, 3, 64}, RouterDescriptor::kProxySkipped},
      {"decaying on the carrying sublink", fresh, carrier, bogus_state,
       RouterDescriptor::kProxySkipped},
      {"decaying on the outward sublink", fresh, fresh, bogus_state,
       RouterDescriptor::kProxySkipped},
  };
  for (const auto& c : cases) {
    RouterDescriptor descriptor;
    descriptor.outward_sublink = c.outward;
    descriptor.decaying_sublink = c.decaying;
    descriptor.outward_link_state = c.state;
    descriptor.flags = c.flags;
    EXPECT_FALSE(Router::FromTransferDescriptor(descriptor, *link, carrier))
        << c.name;
  }
  // A closed length behind the inbound base is refused too.
  RouterDescriptor closed;
  closed.outward_sublink = fresh + 2;
  closed.inbound_base = 5;
  closed.peer_final_length = 2;
  closed.flags = RouterDescriptor::kPeerClosed;
  EXPECT_FALSE(Router::FromTransferDescriptor(closed, *link, carrier));
}

TEST(RouterTransferTest, BypassMessagesOutOfTurnAreRejected) {
  Star star;
  ASSERT_NO_FATAL_FAILURE(star.Add());
  Router* member_end = ApiObject::As<Router>(star.member_ends[0]);
  Router* broker_end = ApiObject::As<Router>(star.broker_ends[0]);
  // Only the outward link may ask for a bypass.
  EXPECT_FALSE(member_end->BypassPeer(nullptr, star.broker->OwnName(), 3));
  // A refusal to a router that asked nobody to link past it.
  EXPECT_FALSE(member_end->BypassPeer(nullptr, NodeName{}, 0));
  // Lengths for a proxy that is not proxying.
  EXPECT_FALSE(broker_end->EndProxying(1, 1));
  EXPECT_FALSE(broker_end->EndProxyingToLocalPeer(1));
  // No decay: the answer is whether the route broke.
  EXPECT_FALSE(member_end->NoteProxyEnding(1));
}

// Merges the routes of `a` and `b` as the API does: both handles are
// consumed and the routers live on as the two halves of a bridge.
void Merge(ApiHandle& a, ApiHandle& b) {
  ASSERT_EQ(ApiObject::As<Router>(a)->JoinRoutes(ApiObject::As<Router>(b)),
            kResultOk);
  ApiObject::ReleaseHandle(a);
  ApiObject::ReleaseHandle(b);
  a = b = 0;
}

std::string LocalPeerText(ApiHandle portal) {
  std::ostringstream text;
  text << "local peer "
       << static_cast<const void*>(ApiObject::As<Router>(portal));
  return text.str();
}

// Two routes are merged at a bridge whose halves sit on the broker, while
// the outer ends x and y keep sending. However the outer ends are placed,
// they end up linked straight to each other, every parcel arrives once and
// in order, and closing one end still reaches the other.
TEST(RouterTransferTest, MergedRoutesEndUpLinkedDirectly) {
  enum class Place { kBroker, kMember0, kMember1 };
  const struct {
    const char* name;
    Place x;
    Place y;
  } cases[] = {
      {"both outer ends beside the bridge", Place::kBroker, Place::kBroker},
      {"one beside the bridge, one on another node", Place::kBroker,
       Place::kMember0},
      {"both on other nodes", Place::kMember0, Place::kMember1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Star star;
    ASSERT_NO_FATAL_FAILURE(star.Add());
    ASSERT_NO_FATAL_FAILURE(star.Add());
    // An outer end and the unused broker portal of its route.
    auto make_route = [&](Place place, ApiHandle& outer, ApiHandle& half) {
      if (place == Place::kBroker) {
        auto [outer_router, half_router] = Router::CreatePortalPair();
        outer = ApiObject::ToHandle(std::move(outer_router));
        half = ApiObject::ToHandle(std::move(half_router));
        return;
      }
      const size_t i = place == Place::kMember0 ? 0 : 1;
      outer = std::exchange(star.member_ends[i], 0);
      half = std::exchange(star.broker_ends[i], 0);
    };
    ApiHandle x = 0, x_half = 0, y = 0, y_half = 0;
    make_route(c.x, x, x_half);
    make_route(c.y, y, y_half);
    auto names = [&](Place other_place, ApiHandle other) {
      switch (other_place) {
        case Place::kBroker:
          return LocalPeerText(other);
        case Place::kMember0:
          return "to " + NameOf(*star.members[0]);
        case Place::kMember1:
          return "to " + NameOf(*star.members[1]);
      }
      return std::string();
    };
    // From the broker's view a member's outward link names the broker.
    const std::string x_expected =
        c.y == Place::kBroker && c.x != Place::kBroker
            ? "to " + NameOf(*star.broker)
            : names(c.y, y);
    const std::string y_expected =
        c.x == Place::kBroker && c.y != Place::kBroker
            ? "to " + NameOf(*star.broker)
            : names(c.x, x);

    int from_x = 0;
    int from_y = 0;
    auto send_both = [&](int count) {
      for (int i = 0; i < count; ++i) {
        ASSERT_EQ(PutText(x, "x" + std::to_string(from_x++)), kResultOk);
        ASSERT_EQ(PutText(y, "y" + std::to_string(from_y++)), kResultOk);
      }
    };
    // Sent before the merge: they wait unread at the bridge halves.
    ASSERT_NO_FATAL_FAILURE(send_both(3));
    const std::string x_before = Outward(x);
    const std::string y_before = Outward(y);
    ASSERT_NO_FATAL_FAILURE(Merge(x_half, y_half));
    ASSERT_NO_FATAL_FAILURE(send_both(3));
    EXPECT_EQ(GetText(y), "x0");
    ASSERT_NO_FATAL_FAILURE(send_both(3));

    for (int i = 1; i < from_x; ++i)
      EXPECT_EQ(GetText(y), "x" + std::to_string(i));
    for (int i = 0; i < from_y; ++i)
      EXPECT_EQ(GetText(x), "y" + std::to_string(i));
    EXPECT_EQ(GetText(x), "#14");
    EXPECT_EQ(GetText(y), "#14");
    EXPECT_NE(Outward(x), x_before);
    EXPECT_NE(Outward(y), y_before);
    EXPECT_NE(Outward(x).find(x_expected), std::string::npos) << Outward(x);
    EXPECT_NE(Outward(y).find(y_expected), std::string::npos) << Outward(y);

    ASSERT_EQ(PutText(x, "last"), kResultOk);
    std::vector<ApiHandle> ends = {x};
    test::ClosePortals(ends);
    EXPECT_EQ(test::PortalFlags(y) & kPortalStatusDead, 0u);
    EXPECT_EQ(GetText(y), "last");
    EXPECT_EQ(test::PortalFlags(y),
              kPortalStatusPeerClosed | kPortalStatusDead);
    ends = {y};
    test::ClosePortals(ends);
  }
}

// Brokers a and b are linked only to the broker in the middle, and brokers
// do not introduce brokers, so a proxy or a bridge in the middle cannot be
// bypassed. The route keeps going through it: every parcel arrives once and
// in order both ways, and a closure still reaches the other end.
TEST(RouterTransferTest, ARouteStaysWhenItsBypassCannotBeLinked) {
  for (const bool bridge : {false, true}) {
    SCOPED_TRACE(bridge ? "a bridge" : "a proxy");
    base::RefPtr<Node> middle = test::NewNode(NodeType::kBroker);
    base::RefPtr<Node> a = test::NewNode(NodeType::kBroker);
    base::RefPtr<Node> b = test::NewNode(NodeType::kBroker);
    test::Joined to_a =
        test::JoinNodes(*middle, kConnectToBroker, 1, *a, kConnectToBroker, 1);
    test::Joined to_b =
        test::JoinNodes(*middle, kConnectToBroker, 1, *b, kConnectToBroker, 1);
    ASSERT_EQ(to_a.a_result, kResultOk);
    ASSERT_EQ(to_b.a_result, kResultOk);
    ApiHandle x = to_a.b[0];
    ApiHandle y = to_b.b[0];
    ApiHandle x_half = to_a.a[0];
    ApiHandle y_half = to_b.a[0];
    std::vector<ApiHandle> spare;
    if (bridge) {
      ASSERT_NO_FATAL_FAILURE(Merge(x_half, y_half));
    } else {
      // p goes to a and q to b: q's router in the middle is left as a
      // proxy between b and a.
      auto [p_router, q_router] = Router::CreatePortalPair();
      const ApiHandle p =
          Carry(ApiObject::ToHandle(std::move(p_router)), x_half, x);
      const ApiHandle q =
          Carry(ApiObject::ToHandle(std::move(q_router)), y_half, y);
      spare = {x, y, x_half, y_half};
      x = p;
      y = q;
    }
    const std::string x_link = Outward(x);
    const std::string y_link = Outward(y);
    EXPECT_EQ(a->FindLink(b->OwnName()), nullptr);

    int from_x = 0;
    int from_y = 0;
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(PutText(x, "x" + std::to_string(from_x++)), kResultOk);
        ASSERT_EQ(PutText(y, "y" + std::to_string(from_y++)), kResultOk);
      }
      for (int i = from_x - 3; i < from_x; ++i)
        EXPECT_EQ(GetText(y), "x" + std::to_string(i));
      for (int i = from_y - 3; i < from_y; ++i)
        EXPECT_EQ(GetText(x), "y" + std::to_string(i));
    }
    EXPECT_EQ(GetText(x), "#14");
    EXPECT_EQ(GetText(y), "#14");
    // Still through the middle node.
    EXPECT_EQ(Outward(x), x_link);
    EXPECT_EQ(Outward(y), y_link);
    EXPECT_NE(Outward(x).find("to " + NameOf(*middle)), std::string::npos)
        << Outward(x);

    ASSERT_EQ(PutText(x, "last"), kResultOk);
    std::vector<ApiHandle> ends = {x};
    test::ClosePortals(ends);
    EXPECT_EQ(GetText(y), "last");
    EXPECT_EQ(test::PortalFlags(y),
              kPortalStatusPeerClosed | kPortalStatusDead);
    ends = {y};
    test::ClosePortals(ends);
    test::ClosePortals(spare);
    a->DisconnectAll();
    b->DisconnectAll();
    middle->DisconnectAll();
  }
}

int g_app_destroyed = 0;
void DestroyApp(uint64_t, uint32_t, const void*) { ++g_app_destroyed; }
// Object 1 serialises as "app bytes"; object 2 never travels.
ResultCode SerializeApp(uint64_t object, uint32_t, const void*, void* data,
                        size_t* num_bytes, DriverHandle*, size_t* num_handles) {
  if (object == 2) return kResultFailedPrecondition;
  if (!num_bytes) return kResultOk;  // The probe.
  const std::string bytes = "app bytes";
  if (!data || *num_bytes < bytes.size()) {
    *num_bytes = bytes.size();
    *num_handles = 0;
    return kResultResourceExhausted;
  }
  std::memcpy(data, bytes.data(), bytes.size());
  *num_bytes = bytes.size();
  *num_handles = 0;
  return kResultOk;
}

ApiHandle AppBox(uint64_t object) {
  return ApiObject::ToHandle(base::MakeRefCounted<Box>(
      ApplicationObject{object, &SerializeApp, &DestroyApp}));
}

TEST(RouterTransferTest, ApplicationObjectsTravelAsSubparcels) {
  Star star;
  ASSERT_NO_FATAL_FAILURE(star.Add());
  g_app_destroyed = 0;
  ASSERT_EQ(PutText(star.broker_ends[0], "with object", {AppBox(1)}),
            kResultOk);
  Router* receiver = ApiObject::As<Router>(star.member_ends[0]);
  char buffer[32];
  size_t num_bytes = sizeof(buffer);
  ApiHandle handles[1] = {};
  size_t num_handles = 1;
  ASSERT_EQ(
      receiver->Get(0, buffer, &num_bytes, handles, &num_handles, nullptr),
      kResultOk);
  EXPECT_EQ(std::string(buffer, num_bytes), "with object");
  ASSERT_EQ(num_handles, 1u);
  Box* box = ApiObject::As<Box>(handles[0]);
  ASSERT_TRUE(box);
  ASSERT_EQ(box->type(), Box::Type::kSubparcel);
  const Parcel* subparcel = box->subparcel()->parcel();
  ASSERT_TRUE(subparcel);
  EXPECT_EQ(
      std::string(subparcel->data_view().begin(), subparcel->data_view().end()),
      "app bytes");
  // The sender's object was given up once its bytes were made.
  EXPECT_EQ(g_app_destroyed, 1);
  ApiObject::ReleaseHandle(handles[0]);

  // One that refuses to travel keeps the whole parcel home; it is
  // destroyed with it.
  ASSERT_EQ(PutText(star.broker_ends[0], "stays", {AppBox(2)}), kResultOk);
  EXPECT_EQ(GetText(star.member_ends[0]), "#14");
  EXPECT_EQ(g_app_destroyed, 2);
}

}  // namespace
}  // namespace portalnet
