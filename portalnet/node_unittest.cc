/*
 * Tests how a Node names itself, registers and replaces its links, borrows memory through a
 * delegate, and gets non-brokers introduced to each other through ObtainLink. Links are built in
 * two ways: Connect creates both activated ends by hand over one shared primary buffer, while
 * AddNonBroker runs the real handshake through test::JoinNodes. FakeBroker puts a test::Recorder
 * at the broker's end of a non-broker's broker link, so a test can count the requests the node
 * sends and inject the broker's Introduce itself. Each test disconnects or deactivates what it
 * built before it returns.
 */
#include "portalnet/node.h"

#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "gtest/gtest.h"
#include "portalnet/link_transport.h"
#include "portalnet/node_link.h"
#include "portalnet/node_link_memory.h"
#include "portalnet/remote_router_link.h"
#include "portalnet/router.h"
#include "portalnet/router_link.h"
#include "portalnet/test/test_driver.h"
#include "portalnet/test/test_nodes.h"

namespace portalnet {
namespace {

using test::TestDriver;

// Every node here uses the test driver's table and passes null as the third argument.
base::RefPtr<Node> MakeNode(NodeType type) {
  return base::MakeRefCounted<Node>(type, TestDriver::Table(), nullptr);
}

// Both ends of a fresh active link between `local` and `remote`, as the
// handshake would leave them, not yet registered.
struct Pair {
  base::RefPtr<NodeLink> local;
  base::RefPtr<NodeLink> remote;
};
// `local` is side A and `remote` is side B, and each end's names mirror the other's. The two
// transports are activated only after both links exist.
Pair Connect(const base::RefPtr<Node>& local, const NodeName& local_name,
             const base::RefPtr<Node>& remote, const NodeName& remote_name) {
  MappedSharedMemory primary =
      NodeLinkMemory::AllocatePrimaryBuffer(TestDriver::Table());
  CHECK(primary.is_valid());
  // The clone is taken before `primary.mapping` is moved into the local memory, so the remote end
  // maps the same shared buffer rather than a new one.
  SharedMemoryObject copy = primary.memory.Clone();
  auto [ta, tb] =
      LinkTransport::CreatePair(TestDriver::Table(), nullptr, nullptr);
  Pair pair;
  pair.local = NodeLink::CreateActivated(
      {.node = local,
       .link_side = LinkSide::kA,
       .local_name = local_name,
       .remote_name = remote_name,
       .remote_type = remote->type(),
       .transport = ta,
       .memory = NodeLinkMemory::Create(local, LinkSide::kA, 0,
                                        std::move(primary.mapping))});
  pair.remote = NodeLink::CreateActivated(
      {.node = remote,
       .link_side = LinkSide::kB,
       .local_name = remote_name,
       .remote_name = local_name,
       .remote_type = local->type(),
       .transport = tb,
       .memory = NodeLinkMemory::Create(remote, LinkSide::kB, 0, copy.Map())});
  CHECK(ta->Activate() == kResultOk);
  CHECK(tb->Activate() == kResultOk);
  return pair;
}

// Of the three nodes, only the two brokers name themselves at creation, and their names differ;
// the non-broker stays unnamed until a broker link gives it a name.
TEST(NodeTest, BrokersNameThemselvesAndKeepTheirNames) {
  base::RefPtr<Node> x = MakeNode(NodeType::kBroker);
  base::RefPtr<Node> y = MakeNode(NodeType::kBroker);
  base::RefPtr<Node> n = MakeNode(NodeType::kNonBroker);
  EXPECT_TRUE(x->OwnName().is_valid());
  EXPECT_NE(x->OwnName(), y->OwnName());
  EXPECT_FALSE(n->OwnName().is_valid());

  const NodeName x_name = x->OwnName();
  Pair xy = Connect(x, x_name, y, y->OwnName());
  // Both members of each connection are the direct link itself.
  x->RegisterConnection(y->OwnName(), {xy.local, xy.local});
  y->RegisterConnection(x_name, {xy.remote, xy.remote});
  EXPECT_EQ(x->OwnName(), x_name);
  EXPECT_EQ(x->FindLink(y->OwnName()), xy.local);
  // A broker has no broker link, even while it is linked to another broker.
  EXPECT_FALSE(x->CurrentBrokerLink());

  // Closing leaves even a broker unnamed, and every link deactivated.
  EXPECT_EQ(x->Close(), kResultOk);
  EXPECT_FALSE(x->OwnName().is_valid());
  EXPECT_FALSE(x->FindLink(y->OwnName()));
  // A null route link is the sign here that the link was deactivated by Close.
  EXPECT_FALSE(
      xy.local->AddRouteLink(0, {}, LinkType::kBridge, LinkSide::kA, nullptr));
  // `y` still holds its own end of the link, so it is disconnected by hand.
  y->DisconnectAll();
}

TEST(NodeTest, NonBrokerTakesItsNameFromItsBrokerLink) {
  base::RefPtr<Node> x = MakeNode(NodeType::kBroker);
  base::RefPtr<Node> n = MakeNode(NodeType::kNonBroker);
  std::vector<base::RefPtr<NodeLink>> ready;
  auto record = [](std::vector<base::RefPtr<NodeLink>>* ready,
                   base::RefPtr<NodeLink> link) { ready->push_back(link); };
  // Two waiters are queued before any broker link exists, and both must run once the link is
  // registered.
  n->WhenBrokerLinkReady(base::BindOnce(record, &ready));
  n->WhenBrokerLinkReady(base::BindOnce(record, &ready));

  const NodeName assigned = x->MakeRandomName();
  // The non-broker's local name on this link is `assigned`, and registering the link makes that
  // name the node's own.
  Pair first = Connect(x, x->OwnName(), n, assigned);
  n->RegisterConnection(x->OwnName(), {first.remote, first.remote});
  EXPECT_EQ(n->OwnName(), assigned);
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(ready[0], first.remote);
  EXPECT_EQ(n->CurrentBrokerLink(), first.remote);

  // A second link to the same broker replaces the first, which is
  // deactivated before the new one is entered.
  const NodeName reassigned = x->MakeRandomName();
  Pair second = Connect(x, x->OwnName(), n, reassigned);
  n->RegisterConnection(x->OwnName(), {second.remote, second.remote});
  EXPECT_EQ(n->OwnName(), reassigned);
  EXPECT_EQ(n->CurrentBrokerLink(), second.remote);
  // The replaced link refuses new route links, which shows it was deactivated.
  EXPECT_FALSE(first.remote->AddRouteLink(0, {}, LinkType::kBridge,
                                          LinkSide::kB, nullptr));

  // The superseded link is not the registered one: forgetting it again
  // changes nothing.
  n->ForgetLink(first.remote.get());
  EXPECT_EQ(n->CurrentBrokerLink(), second.remote);

  // Losing the broker link disconnects the whole node; waiters that came
  // in between are dropped uncalled.
  ready.clear();
  // A transport error on the broker link clears both the broker link and the node's name.
  second.remote->HandleTransportError();
  EXPECT_FALSE(n->CurrentBrokerLink());
  EXPECT_FALSE(n->OwnName().is_valid());
  // The broker-side ends were never registered with `x`, so the test deactivates them itself.
  first.local->Deactivate();
  second.local->Deactivate();
}

TEST(NodeTest, MemoryComesFromTheDelegateWhenThereIsOne) {
  base::RefPtr<Node> x = MakeNode(NodeType::kBroker);
  base::RefPtr<Node> n = MakeNode(NodeType::kNonBroker);
  Pair pair = Connect(x, x->OwnName(), n, x->MakeRandomName());
  n->RegisterConnection(x->OwnName(), {pair.remote, pair.remote});
  // The broker link is the delegate, so the allocation request goes over it rather than to the
  // node's own driver.
  n->SetMemoryDelegate(pair.remote);
  size_t granted = 0;
  // The result is checked right after the call returns, so the callback must have run within it.
  // An invalid object is recorded as 0 so that a failed grant fails the check.
  n->AllocateSharedBuffer(
      8192, base::BindOnce(
                [](size_t* granted, SharedMemoryObject memory) {
                  *granted = memory.is_valid() ? memory.size() : 0;
                },
                &granted));
  EXPECT_EQ(granted, 8192u);
  n->DisconnectAll();
  pair.local->Deactivate();
}

// A non-broker joined to `broker` through the handshake.
base::RefPtr<Node> AddNonBroker(Node& broker) {
  base::RefPtr<Node> node = MakeNode(NodeType::kNonBroker);
  // The handshake finishes within this call, which the CHECK below relies on.
  test::JoinNodes(*node, kConnectToBroker, 0, broker, 0, 0);
  CHECK(node->CurrentBrokerLink());
  return node;
}

// Asks `node` for a link to `name`; what it answers is appended to `out`.
void Obtain(Node& node, const NodeName& name,
            std::vector<base::RefPtr<NodeLink>>* out) {
  // Every answer, null included, is appended, so tests count callbacks with `out->size()`.
  node.ObtainLink(name, base::BindOnce(
                            [](std::vector<base::RefPtr<NodeLink>>* out,
                               base::RefPtr<NodeLink> link) {
                              out->push_back(std::move(link));
                            },
                            out));
}

// A non-broker whose broker is only a recorder at the far end of its
// broker link, so that the test plays the broker.
struct FakeBroker {
  // The node is side B with name {2, 2}, and its peer claims to be the broker. Only the node's
  // side gets shared memory. The recorder becomes the listener before the broker end is activated,
  // so the node's messages are recorded rather than handled.
  FakeBroker() {
    MappedSharedMemory primary =
        NodeLinkMemory::AllocatePrimaryBuffer(TestDriver::Table());
    auto [tn, tb] =
        LinkTransport::CreatePair(TestDriver::Table(), nullptr, nullptr);
    node_end = tn;
    broker_end = tb;
    broker_end->set_listener(recorder);
    CHECK(broker_end->Activate() == kResultOk);
    link = NodeLink::CreateActivated(
        {.node = node,
         .link_side = LinkSide::kB,
         .local_name = {2, 2},
         .remote_name = kBrokerName,
         .remote_type = NodeType::kBroker,
         .transport = node_end,
         .memory = NodeLinkMemory::Create(node, LinkSide::kB, 0,
                                          std::move(primary.mapping))});
    CHECK(node_end->Activate() == kResultOk);
    // Registering the broker's name with this link as both members makes it the node's broker
    // link.
    node->RegisterConnection(kBrokerName, {link, link});
  }
  // The node disconnects before the broker end is deactivated.
  ~FakeBroker() {
    node->DisconnectAll();
    broker_end->Deactivate();
  }

  // Counts the recorded messages whose id is `id`; any other field of an entry is ignored.
  size_t NumSeen(uint8_t id) const {
    size_t count = 0;
    for (const auto& [seen_id, n] : recorder->seen) count += seen_id == id;
    return count;
  }
  // An introduction of `name` as the broker would send it; the node's
  // answer.
  ResultCode Introduce(const NodeName& name,
                       base::RefPtr<LinkTransport>* peer_end) {
    MappedSharedMemory buffer =
        NodeLinkMemory::AllocatePrimaryBuffer(TestDriver::Table());
    auto [mine, theirs] =
        LinkTransport::CreatePair(TestDriver::Table(), nullptr, nullptr);
    *peer_end = theirs;
    msg::Introduce introduce;
    introduce.params().name = name;
    introduce.params().link_side = static_cast<uint8_t>(LinkSide::kA);
    introduce.params().remote_node_type =
        static_cast<uint8_t>(NodeType::kNonBroker);
    introduce.params().transport =
        introduce.AppendDriverObject(mine->TakeDriverTransport());
    introduce.params().buffer =
        introduce.AppendDriverObject(buffer.memory.TakeHandle());
    return test::Inject(introduce, *broker_end, *node_end);
  }

  static constexpr NodeName kBrokerName = {1, 1};
  // Default member initializers run before the constructor body, so `node` and `recorder` already
  // exist when the constructor uses them.
  base::RefPtr<Node> node = MakeNode(NodeType::kNonBroker);
  base::RefPtr<test::Recorder> recorder{new test::Recorder()};
  base::RefPtr<LinkTransport> node_end;
  base::RefPtr<LinkTransport> broker_end;
  base::RefPtr<NodeLink> link;
};

TEST(IntroductionTest, CallersForOneNameShareOneRequestAndOneLink) {
  FakeBroker broker;
  const NodeName target = {3, 3};
  std::vector<base::RefPtr<NodeLink>> got;
  // Both callers wait on one name, so only one request must reach the broker, and neither is
  // answered yet.
  Obtain(*broker.node, target, &got);
  Obtain(*broker.node, target, &got);
  EXPECT_EQ(broker.NumSeen(msg::IntroductionRequest::kId), 1u);
  EXPECT_TRUE(got.empty());

  base::RefPtr<LinkTransport> peer_end;
  // A single introduction answers both waiters with the same link. The new connection records the
  // broker link as its broker.
  ASSERT_EQ(broker.Introduce(target, &peer_end), kResultOk);
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(got[0]->remote_name(), target);
  EXPECT_EQ(broker.node->LookUpConnection(target)->broker, broker.link);

  // A second introduction of the same node is dropped and its transport
  // closed; the first link stays.
  base::RefPtr<LinkTransport> second_end;
  ASSERT_EQ(broker.Introduce(target, &second_end), kResultOk);
  EXPECT_EQ(broker.node->FindLink(target), got[0]);
  EXPECT_EQ(TestDriver::NumQueued(second_end->driver_handle()), 0u);

  // A later caller gets the link at once.
  Obtain(*broker.node, target, &got);
  EXPECT_EQ(got.back(), got[0]);
  EXPECT_EQ(broker.NumSeen(msg::IntroductionRequest::kId), 1u);
}

TEST(IntroductionTest, WaitsEndWithoutALinkWhenNoBrokerCanHelp) {
  // Nobody to ask: null at once.
  base::RefPtr<Node> lone = MakeNode(NodeType::kNonBroker);
  base::RefPtr<Node> x = MakeNode(NodeType::kBroker);
  std::vector<base::RefPtr<NodeLink>> got;
  // A non-broker with no broker link, and a broker itself, both answer null at once.
  Obtain(*lone, {5, 5}, &got);
  Obtain(*x, {5, 5}, &got);
  EXPECT_EQ(got, std::vector<base::RefPtr<NodeLink>>(2, nullptr));

  // A broker that does not know the node answers that it failed.
  base::RefPtr<Node> n = AddNonBroker(*x);
  got.clear();
  Obtain(*n, {5, 5}, &got);
  EXPECT_EQ(got, std::vector<base::RefPtr<NodeLink>>(1, nullptr));
  n->DisconnectAll();
  x->DisconnectAll();

  // The broker link breaks while the node waits.
  FakeBroker broker;
  got.clear();
  Obtain(*broker.node, {5, 5}, &got);
  EXPECT_TRUE(got.empty());
  // A failing driver handle on the node's end ends the wait with null and drops the broker link.
  TestDriver::Fail(broker.node_end->driver_handle());
  EXPECT_EQ(got, std::vector<base::RefPtr<NodeLink>>(1, nullptr));
  EXPECT_FALSE(broker.node->CurrentBrokerLink());
}

TEST(IntroductionTest, APeerCannotMakeABrokerWaitForNamesWithoutBound) {
  // Outlives the node, whose waits end when it goes.
  std::vector<base::RefPtr<NodeLink>> got;
  FakeBroker broker;
  // This fills every pending-introduction slot with distinct names {7, i}; the next new name, {8,
  // 8}, is answered null at once.
  for (size_t i = 0; i < Node::kMaxPendingIntroductions; ++i) {
    Obtain(*broker.node, {7, i}, &got);
  }
  EXPECT_TRUE(got.empty());
  Obtain(*broker.node, {8, 8}, &got);
  EXPECT_EQ(got, std::vector<base::RefPtr<NodeLink>>(1, nullptr));
  // {7, 0} already has one waiter from the first loop. With a cap of W waiters, the first W - 1
  // calls here fit and the W-th is answered null, so `got` grows from 1 to 2. Neither rejected
  // call sends a request.
  for (size_t i = 0; i < Node::kMaxIntroductionWaiters; ++i) {
    Obtain(*broker.node, {7, 0}, &got);
  }
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(broker.NumSeen(msg::IntroductionRequest::kId),
            Node::kMaxPendingIntroductions);
}

TEST(IntroductionTest, NonBrokersOfOneBrokerAreIntroducedAndRelayed) {
  base::RefPtr<Node> x = MakeNode(NodeType::kBroker);
  base::RefPtr<Node> n1 = AddNonBroker(*x);
  base::RefPtr<Node> n2 = AddNonBroker(*x);
  std::vector<base::RefPtr<NodeLink>> got;
  Obtain(*n1, n2->OwnName(), &got);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0]);
  base::RefPtr<NodeLink> to_n2 = got[0];

  // A broker that cannot make a transport for a pair sends nothing; the
  // requestor waits until its broker link goes.
  base::RefPtr<Node> n3 = AddNonBroker(*x);
  std::vector<base::RefPtr<NodeLink>> waiting;
  // With transport pairs failing, `x` cannot connect `n3` to `n2`. No link appears on `n2`, and
  // `n3` is answered only when it disconnects.
  TestDriver::SetFailTransportPairs(true);
  Obtain(*n3, n2->OwnName(), &waiting);
  TestDriver::SetFailTransportPairs(false);
  EXPECT_TRUE(waiting.empty());
  EXPECT_FALSE(n2->FindLink(n3->OwnName()));
  n3->DisconnectAll();
  EXPECT_EQ(waiting, std::vector<base::RefPtr<NodeLink>>(1, nullptr));
  base::RefPtr<NodeLink> to_n1 = n2->FindLink(n1->OwnName());
  ASSERT_TRUE(to_n1);
  // The requestor is side A of the new link and the target is side B.
  EXPECT_EQ(to_n2->link_side(), LinkSide::kA);
  EXPECT_EQ(to_n1->link_side(), LinkSide::kB);
  EXPECT_EQ(n2->LookUpConnection(n1->OwnName())->broker,
            n2->CurrentBrokerLink());

  // A route over the new link. An object that only a broker's transports
  // carry goes through x; the parcel's bytes go direct.
  TestDriver::LetCarryAnyObject(
      n1->CurrentBrokerLink()->transport().driver_handle());
  TestDriver::LetCarryAnyObject(
      x->FindLink(n2->OwnName())->transport().driver_handle());
  auto r1 = base::MakeRefCounted<Router>();
  auto r2 = base::MakeRefCounted<Router>();
  // Each router's route-link side matches the side of its node's link, and both use route 0 with
  // that route's initial state.
  r2->AttachOutwardLink(
      to_n1->AddRouteLink(0, to_n1->memory()->GetInitialLinkState(0),
                          LinkType::kCentral, LinkSide::kB, r2));
  r1->AttachOutwardLink(
      to_n2->AddRouteLink(0, to_n2->memory()->GetInitialLinkState(0),
                          LinkType::kCentral, LinkSide::kA, r1));
  ApiHandle p1 = ApiObject::ToHandle(r1);
  ApiHandle p2 = ApiObject::ToHandle(r2);
  // The blob can only cross a broker's transports, while "hello" goes over the direct link. The
  // received text shows both reached `p2`.
  ASSERT_EQ(test::PutText(
                p1, "hello",
                {test::BlobBox("via x", TestDriver::BlobKind::kNeedsBroker)}),
            kResultOk);
  EXPECT_EQ(test::GetText(p2), "hello+via x");
  std::vector<ApiHandle> portals = {p1, p2};
  test::ClosePortals(portals);

  n1->DisconnectAll();
  n2->DisconnectAll();
  x->DisconnectAll();
}

TEST(IntroductionTest, NonBrokersOfTwoBrokersAreIntroduced) {
  base::RefPtr<Node> x = MakeNode(NodeType::kBroker);
  base::RefPtr<Node> y = MakeNode(NodeType::kBroker);
  test::JoinNodes(*x, kConnectToBroker, 0, *y, kConnectToBroker, 0);
  ASSERT_TRUE(x->FindLink(y->OwnName()));
  // One requestor under each broker: whichever broker is side B of the
  // brokers' link, one request goes through it.
  base::RefPtr<Node> n1 = AddNonBroker(*x);
  base::RefPtr<Node> n3 = AddNonBroker(*x);
  base::RefPtr<Node> n2 = AddNonBroker(*y);
  base::RefPtr<Node> n4 = AddNonBroker(*y);
  // `n1` asks across from `x` to `y`, and `n4` asks across from `y` to `x`, so a request passes
  // through each broker whichever side of the brokers' link it is.
  const std::pair<Node*, Node*> kRequests[] = {{n1.get(), n2.get()},
                                               {n4.get(), n3.get()}};
  for (const auto& [from, to] : kRequests) {
    std::vector<base::RefPtr<NodeLink>> got;
    Obtain(*from, to->OwnName(), &got);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0]);
    EXPECT_EQ(got[0]->remote_name(), to->OwnName());
    base::RefPtr<NodeLink> back = to->FindLink(from->OwnName());
    ASSERT_TRUE(back);
    // The target's link back to the requestor has the side opposite to the requestor's link.
    EXPECT_EQ(back->link_side(), Opposite(got[0]->link_side()));
  }
  for (Node* node :
       {n1.get(), n2.get(), n3.get(), n4.get(), x.get(), y.get()}) {
    node->DisconnectAll();
  }
}

}  // namespace
}  // namespace portalnet
