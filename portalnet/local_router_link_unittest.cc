/*
 * Tests a local router link pair: a deactivated side can no longer be reached, bypass locking
 * works on a stable pair, a bridge pair starts unstable, and the description text has the expected
 * form. Each test deactivates both links at the end, which drops their router references.
 */
#include "portalnet/local_router_link.h"

#include <sstream>

#include "gtest/gtest.h"
#include "portalnet/parcel.h"
#include "portalnet/portal_traps.h"
#include "portalnet/router.h"

namespace portalnet {
namespace {

// Each test builds its own routers, so no state is shared between tests.
base::RefPtr<Router> MakeRouter() { return base::RefPtr<Router>(new Router()); }

uint32_t StatusFlags(Router& router) {
  // The first field is set to the struct size and all the others start at zero; only the flags
  // that `GetPortalStatus` fills in are returned.
  PortalStatus status = {sizeof(PortalStatus), 0, 0, 0, 0};
  router.GetPortalStatus(status);
  return status.flags;
}

TEST(LocalRouterLinkTest, DeactivatedPeerIsUnreachable) {
  auto a = MakeRouter();
  auto b = MakeRouter();
  auto [link_a, link_b] = LocalRouterLink::CreatePair(
      LinkType::kCentral, a, b, LocalRouterLink::InitialState::kStable);
  EXPECT_EQ(link_b->LocalPeerRouter(), a);
  // Deactivating side A clears router A, and router A is the one that link B reaches.
  link_a->Deactivate();
  EXPECT_EQ(link_b->LocalPeerRouter(), nullptr);
  // A portal riding the dropped parcel is closed with it.
  auto [c, d] = Router::CreatePortalPair();
  auto parcel = std::make_unique<Parcel>(0);
  parcel->SetObjects({c});
  // With no peer, the parcel and the portal attached to it are destroyed inside `SendParcel`.
  link_b->SendParcel(std::move(parcel));
  EXPECT_EQ(StatusFlags(*d), kPortalStatusPeerClosed | kPortalStatusDead);
  // The closure goes nowhere too, so router A's status flags stay at 0.
  link_b->SendRouteClosure(0);
  EXPECT_EQ(StatusFlags(*a), 0u);
  link_b->Deactivate();
  // Closes the portal that is still open, so the test leaves no live portal behind.
  d->ClosePortal();
}

TEST(LocalRouterLinkTest, StablePairLocksForBypass) {
  auto a = MakeRouter();
  auto b = MakeRouter();
  auto [link_a, link_b] = LocalRouterLink::CreatePair(
      LinkType::kCentral, a, b, LocalRouterLink::InitialState::kStable);
  EXPECT_EQ(link_a->GetSharedLinkState()->status(),
            RouterLinkState::kBothStable);
  const NodeName requester{1, 2};
  // A stable pair can be locked at once. The requester name is then visible only to the other
  // side.
  ASSERT_TRUE(link_a->TryLockBypass(requester));
  EXPECT_TRUE(link_b->IsAllowedBypassSource(requester));
  EXPECT_FALSE(link_b->IsAllowedBypassSource(NodeName{1, 3}));
  EXPECT_FALSE(link_a->IsAllowedBypassSource(requester));
  // The lock is shared, so while A holds it B cannot take it for closure; once A releases it, B
  // can.
  EXPECT_FALSE(link_b->TryLockClosure());
  link_a->ReleaseLock();
  EXPECT_TRUE(link_b->TryLockClosure());
  link_a->Deactivate();
  link_b->Deactivate();
}

TEST(LocalRouterLinkTest, BridgePairStartsUnstable) {
  auto a = MakeRouter();
  auto b = MakeRouter();
  auto [link_a, link_b] = LocalRouterLink::CreatePair(
      LinkType::kBridge, a, b, LocalRouterLink::InitialState::kUnstable);
  EXPECT_EQ(link_a->GetLinkType(), LinkType::kBridge);
  // Neither side can lock until both are stable. After only A is marked stable, B still fails.
  EXPECT_FALSE(link_a->TryLockClosure());
  EXPECT_FALSE(link_b->TryLockClosure());
  link_a->MarkOwnSideStable();
  EXPECT_FALSE(link_b->TryLockClosure());
  link_b->MarkOwnSideStable();
  EXPECT_TRUE(link_b->TryLockClosure());
  link_a->Deactivate();
  link_b->Deactivate();
}

TEST(LocalRouterLinkTest, DescribeLinkAndNames) {
  auto a = MakeRouter();
  auto b = MakeRouter();
  auto [link_a, link_b] = LocalRouterLink::CreatePair(
      LinkType::kCentral, a, b, LocalRouterLink::InitialState::kStable);
  std::ostringstream expected;
  // Link B's peer is router A, so A's address appears in the text.
  expected << "B-side link to local peer " << static_cast<const void*>(a.get())
           << " on A side";
  EXPECT_EQ(link_b->DescribeLink(), expected.str());
  EXPECT_STREQ(LinkTypeName(LinkType::kPeripheralOutward),
               "peripheral-outward");
  link_a->Deactivate();
  link_b->Deactivate();
}

}  // namespace
}  // namespace portalnet
