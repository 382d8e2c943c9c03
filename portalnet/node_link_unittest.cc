/*
 * Tests NodeLink's sequencing of messages, memory requests and grants, its handling of each
 * message kind a peer may send, its limits on referrals and held parcels, sublink bookkeeping and
 * retirement, link descriptions, and parcel reception, including split and nested parcels. Most
 * tests build LinkedNodes, a broker and a non-broker joined by a transport pair. They then either
 * use routes across the link or hand-build a message and Inject it from one transport to the
 * other, treating kResultOk as acceptance. The helpers build TransferParcel messages, raw wire
 * bytes, loose transports and memory handles, so a test can send exactly what a peer might.
 */
#include "portalnet/node_link.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/time/time_override.h"
#include "gtest/gtest.h"
#include "portalnet/api_object.h"
#include "portalnet/link_transport.h"
#include "portalnet/node.h"
#include "portalnet/node_link_memory.h"
#include "portalnet/parcel.h"
#include "portalnet/parcel_wrapper.h"
#include "portalnet/portal_traps.h"
#include "portalnet/remote_router_link.h"
#include "portalnet/router.h"
#include "portalnet/test/test_driver.h"
#include "portalnet/test/test_nodes.h"

namespace portalnet {
namespace {

using test::BlobBox;
using test::Inject;
using test::LinkedNodes;
using test::Recorder;
using test::TestDriver;

PortalStatus Status(Router& router) {
  // Only the leading size field is filled in. Every other field is zero before the router writes
  // the status.
  PortalStatus status = {sizeof(PortalStatus), 0, 0, 0, 0};
  router.GetPortalStatus(status);
  return status;
}

// The bytes a peer would send for `message`.
std::vector<uint8_t> Wire(NodeMessage& message, const LinkTransport& on) {
  // Serializes for the given transport and copies the bytes into a vector, so the result no longer
  // refers to the message.
  CHECK(message.SerializeForTransport(on));
  const std::span<const uint8_t> data = message.data();
  return std::vector<uint8_t>(data.begin(), data.end());
}

ResultCode Put(Router& router, const std::string& bytes,
               std::vector<ApiHandle> handles = {}) {
  // Puts the string's bytes, plus any handles, on the router and returns the router's result.
  return router.Put(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()),
                               bytes.size()),
      handles);
}

std::string Code(ResultCode result) {
  char code[16];
  // Formats a result as '#' followed by its decimal value.
  std::snprintf(code, sizeof(code), "#%u", result);
  return code;
}
// Tests compare Get's text with this value when no parcel is waiting.
const std::string kNoLinkData = Code(kResultUnavailable);

std::string Get(Router& router) { return test::GetText(router); }

// A parcel message for `sublink` with inline `data`, `handle_types` and
// one blob per entry of `blobs`.
std::unique_ptr<msg::TransferParcel> ParcelMessage(
    SublinkId sublink, uint64_t n, const std::string& data,
    std::vector<uint32_t> handle_types = {},
    std::vector<std::string> blobs = {}) {
  // The message always declares one subparcel. Arrays are added only when they are non-empty, so
  // an empty data string leaves parcel_data unset.
  auto m = std::make_unique<msg::TransferParcel>();
  m->params().sublink = sublink;
  m->params().sequence_number = n;
  m->params().num_subparcels = 1;
  if (!data.empty()) {
    // Allocates data.size() one-byte elements and fills them in place.
    const uint32_t array = m->AllocateArray(1, data.size());
    m->params().parcel_data = array;
    std::memcpy(m->GetArrayView<uint8_t>(array).data(), data.data(),
                data.size());
  }
  if (!handle_types.empty()) {
    // Handle types go in an array of 4-byte elements, one per handle.
    const uint32_t array = m->AllocateArray(4, handle_types.size());
    m->params().handle_types = array;
    std::copy(handle_types.begin(), handle_types.end(),
              m->GetArrayView<uint32_t>(array).begin());
  }
  // Every blob is appended as a driver object even when no handle type refers to it, which the
  // malformed-parcel cases rely on.
  std::vector<OwnedDriverHandle> objects;
  for (const std::string& blob : blobs) {
    objects.emplace_back(&TestDriver::Table(), TestDriver::CreateBlob(blob, 0));
  }
  m->params().driver_objects = m->AppendDriverObjects(objects);
  return m;
}

// Messages carry their link's own sequence numbers. Three messages of three kinds reach the
// recorder numbered 0, 1 and 2 in send order.
TEST(NodeLinkTest, MessagesCarryTheLinksSequenceNumbers) {
  auto node = base::MakeRefCounted<Node>(NodeType::kBroker, TestDriver::Table(),
                                         nullptr);
  MappedSharedMemory primary =
      NodeLinkMemory::AllocatePrimaryBuffer(TestDriver::Table());
  auto [ta, tb] =
      LinkTransport::CreatePair(TestDriver::Table(), nullptr, nullptr);
  base::RefPtr<Recorder> recorder(new Recorder());
  tb->set_listener(recorder);
  ASSERT_EQ(tb->Activate(), kResultOk);
  base::RefPtr<NodeLink> link = NodeLink::CreateDeferred(
      {.node = node,
       .transport = ta,
       .memory = NodeLinkMemory::Create(node, LinkSide::kA, 0,
                                        std::move(primary.mapping))});
  link->SendIntroductionRequest(NodeName{1, 2});
  link->RequestMemory(64, base::BindOnce([](SharedMemoryObject) {}));
  link->SendIntroductionFailed(NodeName{1, 2});
  const std::vector<std::pair<uint8_t, uint64_t>> expected = {
      {msg::IntroductionRequest::kId, 0},
      {msg::MemoryRequest::kId, 1},
      {msg::IntroductionFailed::kId, 2}};
  EXPECT_EQ(recorder->seen, expected);
  // Deactivated so the recorder stops receiving before the test ends.
  tb->Deactivate();
}

TEST(NodeLinkTest, MemoryGrantsCompleteRequestsOfTheirSizeInOrder) {
  LinkedNodes nodes;
  std::vector<std::pair<int, size_t>> grants;
  auto record = [](std::vector<std::pair<int, size_t>>* grants, int id,
                   SharedMemoryObject memory) {
    grants->push_back({id, memory.is_valid() ? memory.size() : 0});
  };
  // Callbacks complete in request order, each with memory of its own requested size. The request
  // above kMaxMemoryGrantSize gets an invalid object, which the recorder stores as 0.
  nodes.b->RequestMemory(4096, base::BindOnce(record, &grants, 1));
  nodes.b->RequestMemory(8192, base::BindOnce(record, &grants, 2));
  nodes.b->RequestMemory(4096, base::BindOnce(record, &grants, 3));
  // Above the grant limit the peer answers as for a failed allocation.
  nodes.b->RequestMemory(NodeLink::kMaxMemoryGrantSize + 1,
                         base::BindOnce(record, &grants, 4));
  const std::vector<std::pair<int, size_t>> expected = {
      {1, 4096}, {2, 8192}, {3, 4096}, {4, 0}};
  EXPECT_EQ(grants, expected);
}

// A transport end for a message to carry; its peer is closed.
OwnedDriverHandle LooseTransport() {
  // Creates a transport pair and closes the far end at once, leaving one owned end for a message
  // to carry.
  DriverHandle mine = 0;
  DriverHandle theirs = 0;
  CHECK(TestDriver::Table().CreateTransports(0, 0, 0, nullptr, &mine,
                                             &theirs) == kResultOk);
  TestDriver::Table().Close(theirs, 0, nullptr);
  return OwnedDriverHandle(&TestDriver::Table(), mine);
}

OwnedDriverHandle Memory(size_t size) {
  // Returns the handle of a new shared memory object of the given size.
  return SharedMemoryObject::Create(TestDriver::Table(), size).TakeHandle();
}

// What a peer may send on an established link between a broker and a
// non-broker, each message handled as the link's rules say: refused when
// the sender has no business sending it, accepted (and perhaps dropped)
// otherwise.
TEST(NodeLinkTest, HostilePeerMessages) {
  using Make = std::function<std::unique_ptr<NodeMessage>()>;
  // One row per message kind. to_broker picks the direction, and accepted says whether Inject must
  // return kResultOk.
  struct Row {
    const char* name;
    bool to_broker;  // else from the broker to the non-broker
    Make make;
    bool accepted;
  };
  const NodeName unknown = {9, 9};
  // The accepted rows are an oversized memory request, an introduction request or relay naming an
  // unknown node, an introduction failure nobody waits for, and a parcel for an unknown sublink.
  // Every other row must be refused.
  const Row kRows[] = {
      {"memory request of size 0", false,
       [] { return std::make_unique<msg::MemoryRequest>(); }, false},
      {"memory grant nobody asked for", false,
       [] {
         auto m = std::make_unique<msg::MemoryGrant>();
         m->params().size = 4096;
         m->params().buffer = m->AppendDriverObject(Memory(4096));
         return m;
       },
       false},
      {"memory request above the grant limit", true,
       [] {
         auto m = std::make_unique<msg::MemoryRequest>();
         m->params().size = NodeLink::kMaxMemoryGrantSize + 1;
         return m;
       },
       true},
      {"greeting on a link", true,
       [] { return std::make_unique<msg::GreetBroker>(); }, false},
      {"greeting for another node's name", false,
       [] {
         auto m = std::make_unique<msg::GreetPeerBroker>();
         m->params().name = {9, 9};
         m->params().buffer =
             m->AppendDriverObject(Memory(NodeLinkMemory::kPrimaryBufferSize));
         return m;
       },
       false},
      {"referral to a non-broker", false,
       [] {
         auto m = std::make_unique<msg::ReferNode>();
         m->params().transport = m->AppendDriverObject(LooseTransport());
         return m;
       },
       false},
      {"referral without a transport", true,
       [] {
         auto m = std::make_unique<msg::ReferNode>();
         m->params().transport = kNoDriverObject;
         return m;
       },
       false},
      {"referral accepted that was never asked", false,
       [] {
         auto m = std::make_unique<msg::ReferralAccepted>();
         m->params().referral_id = 7;
         m->params().transport = m->AppendDriverObject(LooseTransport());
         m->params().buffer =
             m->AppendDriverObject(Memory(NodeLinkMemory::kPrimaryBufferSize));
         return m;
       },
       false},
      {"referral accepted from a non-broker", true,
       [] {
         auto m = std::make_unique<msg::ReferralAccepted>();
         m->params().transport = kNoDriverObject;
         m->params().buffer = kNoDriverObject;
         return m;
       },
       false},
      {"referral rejected that was never asked", false,
       [] {
         auto m = std::make_unique<msg::ReferralRejected>();
         m->params().referral_id = 7;
         return m;
       },
       false},
      {"introduction request to a non-broker", false,
       [] { return std::make_unique<msg::IntroductionRequest>(); }, false},
      {"introduction request for a node nobody knows", true,
       [unknown] {
         auto m = std::make_unique<msg::IntroductionRequest>();
         m->params().name = unknown;
         return m;
       },
       true},
      {"introduction from a non-broker", true,
       [] {
         auto m = std::make_unique<msg::Introduce>();
         m->params().transport = m->AppendDriverObject(LooseTransport());
         m->params().buffer =
             m->AppendDriverObject(Memory(NodeLinkMemory::kPrimaryBufferSize));
         return m;
       },
       false},
      {"introduction without a buffer", false,
       [] {
         auto m = std::make_unique<msg::Introduce>();
         m->params().transport = m->AppendDriverObject(LooseTransport());
         m->params().buffer = kNoDriverObject;
         return m;
       },
       false},
      {"introduction with a buffer too small for a link", false,
       [] {
         auto m = std::make_unique<msg::Introduce>();
         m->params().transport = m->AppendDriverObject(LooseTransport());
         m->params().buffer = m->AppendDriverObject(Memory(4096));
         return m;
       },
       false},
      {"introduction failure from a non-broker", true,
       [] { return std::make_unique<msg::IntroductionFailed>(); }, false},
      {"introduction failure nobody waits for", false,
       [] { return std::make_unique<msg::IntroductionFailed>(); }, true},
      {"indirect introduction from a non-broker", true,
       [] { return std::make_unique<msg::IndirectIntroductionRequest>(); },
       false},
      {"indirect introduction to a non-broker", false,
       [] { return std::make_unique<msg::IndirectIntroductionRequest>(); },
       false},
      {"relay by a non-broker", false,
       [] {
         auto m = std::make_unique<msg::RelayToNode>();
         m->params().driver_objects = {0, 0};
         return m;
       },
       false},
      {"relay to a node the broker does not know", true,
       [unknown] {
         auto m = std::make_unique<msg::RelayToNode>();
         m->params().destination = unknown;
         m->params().driver_objects = {0, 0};
         return m;
       },
       true},
      {"relayed message from a non-broker", true,
       [] {
         auto m = std::make_unique<msg::RelayedFromNode>();
         m->params().driver_objects = {0, 0};
         return m;
       },
       false},
      {"parcel for a sublink not yet known", false,
       [] { return ParcelMessage(42, 0, "early"); }, true},
  };
  // Each row gets a new LinkedNodes, so no row sees state left behind by another.
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    LinkedNodes nodes;
    std::unique_ptr<NodeMessage> message = row.make();
    // transport_b is the non-broker's end and transport_a the broker's, matching the meaning of
    // to_broker.
    const LinkTransport& from =
        row.to_broker ? *nodes.transport_b : *nodes.transport_a;
    const LinkTransport& to =
        row.to_broker ? *nodes.transport_a : *nodes.transport_b;
    EXPECT_EQ(Inject(*message, from, to) == kResultOk, row.accepted);
  }

  // Between two brokers only side A is asked to introduce indirectly.
  auto x = base::MakeRefCounted<Node>(NodeType::kBroker, TestDriver::Table(),
                                      nullptr);
  auto y = base::MakeRefCounted<Node>(NodeType::kBroker, TestDriver::Table(),
                                      nullptr);
  // Both nodes connect as brokers. Which one became side A is read from the link rather than
  // assumed.
  test::JoinNodes(*x, kConnectToBroker, 0, *y, kConnectToBroker, 0);
  base::RefPtr<NodeLink> xy = x->FindLink(y->OwnName());
  base::RefPtr<NodeLink> yx = y->FindLink(x->OwnName());
  ASSERT_TRUE(xy && yx);
  NodeLink& side_a = xy->link_side() == LinkSide::kA ? *xy : *yx;
  NodeLink& side_b = xy->link_side() == LinkSide::kA ? *yx : *xy;
  msg::IndirectIntroductionRequest to_b;
  // An IndirectIntroductionRequest from side A to side B is refused, while the same message from B
  // to A is accepted.
  EXPECT_NE(Inject(to_b, side_a.transport(), side_b.transport()), kResultOk);
  msg::IndirectIntroductionRequest to_a;
  EXPECT_EQ(Inject(to_a, side_b.transport(), side_a.transport()), kResultOk);
  x->DisconnectAll();
  y->DisconnectAll();
}

TEST(NodeLinkTest, APeerCannotMakeTheBrokerServeReferralsWithoutBound) {
  LinkedNodes nodes;
  std::vector<DriverHandle> listened;
  // Sends kMaxIncomingReferrals + 1 referrals, with ids 0 up to the limit, each carrying a loose
  // transport. Injection succeeds every time, but only the first kMaxIncomingReferrals transports
  // stay open.
  for (uint32_t i = 0; i <= NodeLink::kMaxIncomingReferrals; ++i) {
    msg::ReferNode refer;
    refer.params().referral_id = i;
    OwnedDriverHandle transport = LooseTransport();
    listened.push_back(transport.handle());
    refer.params().transport = refer.AppendDriverObject(std::move(transport));
    EXPECT_EQ(Inject(refer, *nodes.transport_b, *nodes.transport_a), kResultOk);
  }
  // The broker listens on the referred transports up to the limit and
  // rejects the next referral, closing its transport.
  EXPECT_TRUE(
      TestDriver::IsOpen(listened[NodeLink::kMaxIncomingReferrals - 1]));
  EXPECT_FALSE(TestDriver::IsOpen(listened.back()));
  // A referral that fails ends its count.
  TestDriver::Fail(listened.front());
  msg::ReferNode again;
  again.params().referral_id = 99;
  OwnedDriverHandle transport = LooseTransport();
  const DriverHandle handle = transport.handle();
  again.params().transport = again.AppendDriverObject(std::move(transport));
  EXPECT_EQ(Inject(again, *nodes.transport_b, *nodes.transport_a), kResultOk);
  EXPECT_TRUE(TestDriver::IsOpen(handle));
  // Deactivates every transport the broker still holds, so none outlives the test.
  for (DriverHandle end : listened) {
    if (TestDriver::IsOpen(end))
      TestDriver::Table().DeactivateTransport(end, 0, nullptr);
  }
  TestDriver::Table().DeactivateTransport(handle, 0, nullptr);
}

TEST(NodeLinkTest, RouteMessagesForUnknownSublinksAreAccepted) {
  LinkedNodes nodes;
  // Each route message names sublink 99, which does not exist on this link. Its raw wire bytes are
  // delivered to B's driver end, and delivery still returns kResultOk.
  const DriverHandle b_end = nodes.transport_b->driver_handle();
  msg::CloseRoute close;
  close.params().sublink = 99;
  msg::DisconnectRoute disconnect;
  disconnect.params().sublink = 99;
  msg::BypassPeer bypass;
  bypass.params().sublink = 99;
  msg::EndProxying end;
  end.params().sublink = 99;
  msg::ProxyEnding ending;
  ending.params().sublink = 99;
  msg::EndProxyingToLocalPeer end_local;
  end_local.params().sublink = 99;
  msg::FlushRoute flush;
  flush.params().sublink = 99;
  for (NodeMessage* message : std::initializer_list<NodeMessage*>{
           &close, &disconnect, &bypass, &end, &ending, &end_local, &flush}) {
    SCOPED_TRACE(static_cast<int>(message->id()));
    EXPECT_EQ(
        TestDriver::Deliver(b_end, Wire(*message, *nodes.transport_a), {}),
        kResultOk);
  }
}

TEST(NodeLinkTest, ClosureAndDisconnectionCrossTheLink) {
  LinkedNodes nodes;
  // Two routes share one link. Closing a0 marks only b0 as peer-closed and dead. Route 1 is
  // untouched until the transport error, after which a1 is dead and the broker no longer lists the
  // link.
  auto [a0, b0] = nodes.Route(0);
  auto [a1, b1] = nodes.Route(1);
  a0->ClosePortal();
  EXPECT_EQ(Status(*b0).flags, kPortalStatusPeerClosed | kPortalStatusDead);
  EXPECT_EQ(Status(*b1).flags, 0u);

  // The transport fails: every route on the link is lost.
  nodes.a->HandleTransportError();
  EXPECT_EQ(Status(*a1).flags & kPortalStatusDead, kPortalStatusDead);
  EXPECT_FALSE(nodes.broker->FindLink(nodes.a->remote_name()));
  // The remaining portals are closed so no route outlives the test.
  a1->ClosePortal();
  b1->ClosePortal();
  b0->ClosePortal();
}

TEST(NodeLinkTest, SublinksAndDeactivation) {
  LinkedNodes nodes;
  auto router = base::MakeRefCounted<Router>();
  // A second link for sublink 5 is refused. After removal the sublink is gone but recorded as
  // retired.
  EXPECT_TRUE(nodes.a->AddRouteLink(5, {}, LinkType::kPeripheralInward,
                                    LinkSide::kA, router));
  EXPECT_FALSE(nodes.a->AddRouteLink(5, {}, LinkType::kPeripheralInward,
                                     LinkSide::kA, router));
  EXPECT_TRUE(nodes.a->FindRouter(5));
  nodes.a->RemoveRouteLink(5);
  EXPECT_FALSE(nodes.a->FindSublink(5));
  EXPECT_TRUE(nodes.a->IsRetiredSublink(5));

  // Calling Deactivate twice changes nothing more. Afterwards new route links are refused and the
  // broker no longer lists the link.
  nodes.a->Deactivate();
  nodes.a->Deactivate();  // nothing more
  EXPECT_FALSE(nodes.a->AddRouteLink(6, {}, LinkType::kPeripheralInward,
                                     LinkSide::kA, router));
  EXPECT_FALSE(nodes.broker->FindLink(nodes.a->remote_name()));

  // Never activated: ignored.
  base::RefPtr<NodeLink> deferred =
      NodeLink::CreateDeferred({.node = nodes.broker,
                                .transport = nodes.transport_a,
                                .memory = nodes.a->memory()});
  // A deferred link that was never activated ignores Deactivate and still accepts route links.
  deferred->Deactivate();
  EXPECT_TRUE(
      deferred->AddRouteLink(1, {}, LinkType::kBridge, LinkSide::kA, router));
  deferred->RemoveRouteLink(1);
}

// Microseconds returned by FakeNow, which the retention test sets directly.
int64_t g_now_us = 0;
base::TimeTicks FakeNow() {
  return base::TimeTicks() + base::TimeDelta::FromMicroseconds(g_now_us);
}

TEST(NodeLinkTest, RetiredSublinksLastAtLeastTheRetentionTime) {
  base::ScopedTimeClockOverrides clock(nullptr, &FakeNow, nullptr);
  const int64_t kRetention = RetiredSublinkSet::kRetention.InMicroseconds();
  // The set rotates its two generations only once strictly more than kRetention has passed since
  // the last rotation. At 1000 + kRetention nothing rotates. One microsecond later, 3 moves to the
  // older generation. A second rotation forgets 3 but keeps 4, which was inserted after the first
  // rotation. So a retired id lasts at least kRetention.
  g_now_us = 1000;
  RetiredSublinkSet set(FakeNow());
  set.Insert(3, FakeNow());
  g_now_us += kRetention;  // not strictly more: no rotation
  EXPECT_TRUE(set.Contains(3, FakeNow()));
  g_now_us += 1;  // first rotation: 3 moves to the older generation
  EXPECT_TRUE(set.Contains(3, FakeNow()));
  set.Insert(4, FakeNow());
  g_now_us += kRetention + 1;  // second rotation forgets 3
  EXPECT_FALSE(set.Contains(3, FakeNow()));
  EXPECT_TRUE(set.Contains(4, FakeNow()));
}

TEST(NodeLinkTest, DescribeLinkNamesTheAllocatingSide) {
  LinkedNodes nodes;
  auto router = base::MakeRefCounted<Router>();
  // Bit 63 of a sublink id names the allocating side: plain 5 is described as 5.A, and 5 with bit
  // 63 set as 5.B. The description begins with the link type.
  base::RefPtr<RemoteRouterLink> by_a = nodes.a->AddRouteLink(
      5, {}, LinkType::kPeripheralOutward, LinkSide::kA, router);
  base::RefPtr<RemoteRouterLink> by_b = nodes.a->AddRouteLink(
      5 | (uint64_t{1} << 63), {}, LinkType::kBridge, LinkSide::kA, router);
  const std::string a_text = by_a->DescribeLink();
  EXPECT_EQ(a_text.rfind("peripheral-outward link from ", 0), 0u);
  EXPECT_TRUE(a_text.ends_with(" via sublink 5.A")) << a_text;
  EXPECT_TRUE(by_b->DescribeLink().ends_with(" via sublink 5.B"));
  // No shared state on these links: the lock operations refuse.
  EXPECT_FALSE(by_a->TryLockClosure());
  EXPECT_FALSE(by_a->TryLockBypass(NodeName{1, 1}));
  EXPECT_FALSE(by_a->WakeWaitingOtherSide());
  EXPECT_FALSE(by_a->IsAllowedBypassSource(NodeName{1, 1}));
  by_a->ReleaseLock();
}

TEST(ParcelReceptionTest, ParcelsCrossTheLinkWithTheirObjects) {
  LinkedNodes nodes;
  auto [a0, b0] = nodes.Route(0);
  // Three parcels cross route 0: plain bytes, bytes with two boxed blobs, and 40 bytes stored in
  // link memory. The getter joins data and blob texts with '+', so the second reads two+x+y. After
  // all three are taken, nothing is left.
  ASSERT_EQ(Put(*a0, "one"), kResultOk);
  ASSERT_EQ(Put(*a0, "two", {BlobBox("x"), BlobBox("y")}), kResultOk);
  // Larger than any inline buffer: the bytes live in link memory.
  const std::string big(40, 'z');
  ASSERT_EQ(Put(*a0, big), kResultOk);
  EXPECT_EQ(Get(*b0), "one");
  EXPECT_EQ(Get(*b0), "two+x+y");
  EXPECT_EQ(Get(*b0), big);
  EXPECT_EQ(Get(*b0), kNoLinkData);
  a0->ClosePortal();
  b0->ClosePortal();
}

TEST(ParcelReceptionTest, MalformedParcelsAreRefused) {
  struct Case {
    const char* name;
    uint32_t count;
    uint32_t index;
    std::vector<uint32_t> types;
    std::vector<std::string> blobs;
    bool accepted;
  };
  // Each case alters a one-byte parcel on sublink 40. Up to 1024 subparcels are allowed, with the
  // index below the count. A count of 0 or above 1024 is refused, as are a blob no handle uses, a
  // boxed handle with no blob, an unknown type, and a portal without a descriptor. A box plus a
  // split slot with one blob is accepted, since the split slot needs no object in this message.
  const Case cases[] = {
      {"largest count", 1024, 1023, {}, {}, true},
      {"count too large", 1025, 0, {}, {}, false},
      {"index equal to count", 3, 3, {}, {}, false},
      {"zero count", 0, 0, {}, {}, false},
      {"unused driver object", 1, 0, {}, {"x"}, false},
      {"missing driver object", 1, 0, {1}, {}, false},
      {"unknown handle type", 1, 0, {4}, {}, false},
      {"portal without descriptor", 1, 0, {0}, {}, false},
      {"box and split slot", 1, 0, {1, 2}, {"x"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedNodes nodes;
    auto m = ParcelMessage(40, 0, "d", c.types, c.blobs);
    m->params().num_subparcels = c.count;
    m->params().subparcel_index = c.index;
    EXPECT_EQ(Inject(*m, *nodes.transport_a, *nodes.transport_b) == kResultOk,
              c.accepted);
  }
}

TEST(ParcelReceptionTest, SplitParcelsJoinInEitherOrder) {
  for (const bool objects_first : {true, false}) {
    SCOPED_TRACE(objects_first);
    LinkedNodes nodes;
    auto [a0, b0] = nodes.Route(0);
    // The main message has handle types {2, 1, 2} and blob "b". The objects message brings "a" and
    // "c", which fill the two type-2 positions in order. Either arrival order yields m+a+b+c, and
    // nothing can be read until both halves have arrived.
    auto main = ParcelMessage(0, 0, "m", {2, 1, 2}, {"b"});
    msg::TransferParcelDriverObjects objects;
    objects.params().sublink = 0;
    objects.params().sequence_number = 0;
    std::vector<OwnedDriverHandle> blobs;
    blobs.emplace_back(&TestDriver::Table(), TestDriver::CreateBlob("a", 0));
    blobs.emplace_back(&TestDriver::Table(), TestDriver::CreateBlob("c", 0));
    objects.params().driver_objects = objects.AppendDriverObjects(blobs);
    NodeMessage* first =
        objects_first ? static_cast<NodeMessage*>(&objects) : main.get();
    NodeMessage* second =
        objects_first ? main.get() : static_cast<NodeMessage*>(&objects);
    EXPECT_EQ(Inject(*first, *nodes.transport_a, *nodes.transport_b),
              kResultOk);
    EXPECT_EQ(Get(*b0), kNoLinkData);
    EXPECT_EQ(Inject(*second, *nodes.transport_a, *nodes.transport_b),
              kResultOk);
    EXPECT_EQ(Get(*b0), "m+a+b+c");
    a0->ClosePortal();
    b0->ClosePortal();
  }
}

TEST(ParcelReceptionTest, SplitHalvesThatDoNotMatchAreRefused) {
  // The main half has two split slots, but the objects half brings 1 or 3 blobs. The main half is
  // accepted alone, and the mismatched objects half is refused.
  for (const size_t num_blobs : {1u, 3u}) {
    SCOPED_TRACE(num_blobs);
    LinkedNodes nodes;
    auto main = ParcelMessage(0, 0, "m", {2, 2});
    msg::TransferParcelDriverObjects objects;
    objects.params().sublink = 0;
    std::vector<OwnedDriverHandle> blobs;
    for (size_t i = 0; i < num_blobs; ++i) {
      blobs.emplace_back(&TestDriver::Table(), TestDriver::CreateBlob("o", 0));
    }
    objects.params().driver_objects = objects.AppendDriverObjects(blobs);
    EXPECT_EQ(Inject(*main, *nodes.transport_a, *nodes.transport_b), kResultOk);
    EXPECT_NE(Inject(objects, *nodes.transport_a, *nodes.transport_b),
              kResultOk);
  }
}

TEST(ParcelReceptionTest, ParcelsWaitForTheirSublinkUnlessItRetired) {
  LinkedNodes nodes;
  // Parcels for sublink 7, unknown to B, are accepted and held. Once a route link for 7 exists,
  // DeliverParcelsAwaitingSublink hands them over in sequence order.
  for (uint64_t n : {0, 1}) {
    auto m = ParcelMessage(7, n, n == 0 ? "early" : "later");
    ASSERT_EQ(Inject(*m, *nodes.transport_a, *nodes.transport_b), kResultOk);
  }
  // Sublink 8 is retired before its parcel arrives, so that parcel is accepted but dropped, and
  // nothing reaches the router attached later.
  nodes.b->RemoveRouteLink(8);
  auto dropped = ParcelMessage(8, 0, "dropped");
  ASSERT_EQ(Inject(*dropped, *nodes.transport_a, *nodes.transport_b),
            kResultOk);

  auto router = base::MakeRefCounted<Router>();
  router->AttachOutwardLink(nodes.b->AddRouteLink(
      7, {}, LinkType::kPeripheralOutward, LinkSide::kB, router));
  nodes.b->DeliverParcelsAwaitingSublink(7);
  EXPECT_EQ(Get(*router), "early");
  EXPECT_EQ(Get(*router), "later");
  auto retired = base::MakeRefCounted<Router>();
  retired->AttachOutwardLink(nodes.b->AddRouteLink(
      8, {}, LinkType::kPeripheralOutward, LinkSide::kB, retired));
  nodes.b->DeliverParcelsAwaitingSublink(8);
  EXPECT_EQ(Get(*retired), kNoLinkData);
  router->ClosePortal();
  retired->ClosePortal();
}

TEST(ParcelReceptionTest, APeerCannotMakeTheLinkHoldParcelsWithoutBound) {
  LinkedNodes nodes;
  // Fills B with kMaxHeldParcels parcels, each for a distinct unknown sublink starting at 1000.
  // The next one is refused.
  for (size_t i = 0; i < NodeLink::kMaxHeldParcels; ++i) {
    auto m = ParcelMessage(1000 + i, 0, "");
    ASSERT_EQ(Inject(*m, *nodes.transport_a, *nodes.transport_b), kResultOk);
  }
  auto one_more = ParcelMessage(99, 0, "");
  EXPECT_NE(Inject(*one_more, *nodes.transport_a, *nodes.transport_b),
            kResultOk);
}

TEST(ParcelReceptionTest, SubparcelsAreReassembled) {
  LinkedNodes nodes;
  auto [a0, b0] = nodes.Route(0);
  // Index 1 and a duplicate of it, then the parcel that carries it.
  auto sub = ParcelMessage(0, 0, "inner");
  sub->params().num_subparcels = 2;
  sub->params().subparcel_index = 1;
  auto duplicate = ParcelMessage(0, 0, "again");
  duplicate->params().num_subparcels = 2;
  duplicate->params().subparcel_index = 1;
  auto outer = ParcelMessage(0, 0, "outer", {3});
  outer->params().num_subparcels = 2;
  EXPECT_EQ(Inject(*sub, *nodes.transport_a, *nodes.transport_b), kResultOk);
  EXPECT_NE(Inject(*duplicate, *nodes.transport_a, *nodes.transport_b),
            kResultOk);
  EXPECT_EQ(Inject(*outer, *nodes.transport_a, *nodes.transport_b), kResultOk);

  // Room for 16 bytes and one handle. Get writes the actual counts back, 5 bytes for "outer".
  char buffer[16];
  size_t num_bytes = sizeof(buffer);
  ApiHandle handle = 0;
  size_t num_handles = 1;
  ASSERT_EQ(b0->Get(0, buffer, &num_bytes, &handle, &num_handles, nullptr),
            kResultOk);
  EXPECT_EQ(std::string(buffer, num_bytes), "outer");
  Box* box = ApiObject::As<Box>(handle);
  // The single handle is a Box of type kSubparcel, and its parcel holds the inner bytes.
  ASSERT_TRUE(box && box->type() == Box::Type::kSubparcel);
  Parcel* inner = box->subparcel()->parcel();
  ASSERT_TRUE(inner);
  EXPECT_EQ(std::string(inner->data_view().begin(), inner->data_view().end()),
            "inner");
  // The handle is released and both portals closed, so nothing outlives the test.
  ApiObject::ReleaseHandle(handle);
  a0->ClosePortal();
  b0->ClosePortal();
}

}  // namespace
}  // namespace portalnet
