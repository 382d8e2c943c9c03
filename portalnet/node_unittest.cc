#include "portalnet/node.h"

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

namespace portalnet {
namespace {

using test::TestDriver;

base::RefPtr<Node> MakeNode(NodeType type) {
  return base::MakeRefCounted<Node>(type, TestDriver::Table(), nullptr);
}

// Both ends of a fresh active link between `local` and `remote`, as the
// handshake would leave them, not yet registered.
struct Pair {
  base::RefPtr<NodeLink> local;
  base::RefPtr<NodeLink> remote;
};
Pair Connect(const base::RefPtr<Node>& local, const NodeName& local_name,
             const base::RefPtr<Node>& remote, const NodeName& remote_name) {
  MappedSharedMemory primary =
      NodeLinkMemory::AllocatePrimaryBuffer(TestDriver::Table());
  CHECK(primary.is_valid());
  SharedMemoryObject copy = primary.memory.Clone();
  auto [ta, tb] =
      LinkTransport::CreatePair(TestDriver::Table(), nullptr, nullptr);
  Pair pair;
  pair.local = NodeLink::CreateActivated(
      {.node = local, .link_side = LinkSide::kA, .local_name = local_name,
       .remote_name = remote_name, .remote_type = remote->type(),
       .transport = ta,
       .memory = NodeLinkMemory::Create(local, LinkSide::kA, 0,
                                        std::move(primary.mapping))});
  pair.remote = NodeLink::CreateActivated(
      {.node = remote, .link_side = LinkSide::kB, .local_name = remote_name,
       .remote_name = local_name, .remote_type = local->type(),
       .transport = tb,
       .memory = NodeLinkMemory::Create(remote, LinkSide::kB, 0, copy.Map())});
  CHECK(ta->Activate() == kResultOk);
  CHECK(tb->Activate() == kResultOk);
  return pair;
}

TEST(NodeTest, BrokersNameThemselvesAndKeepTheirNames) {
  base::RefPtr<Node> x = MakeNode(NodeType::kBroker);
  base::RefPtr<Node> y = MakeNode(NodeType::kBroker);
  base::RefPtr<Node> n = MakeNode(NodeType::kNonBroker);
  EXPECT_TRUE(x->OwnName().is_valid());
  EXPECT_NE(x->OwnName(), y->OwnName());
  EXPECT_FALSE(n->OwnName().is_valid());

  const NodeName x_name = x->OwnName();
  Pair xy = Connect(x, x_name, y, y->OwnName());
  x->RegisterConnection(y->OwnName(), {xy.local, xy.local});
  y->RegisterConnection(x_name, {xy.remote, xy.remote});
  EXPECT_EQ(x->OwnName(), x_name);
  EXPECT_EQ(x->FindLink(y->OwnName()), xy.local);
  EXPECT_FALSE(x->CurrentBrokerLink());

  // Closing leaves even a broker unnamed, and every link deactivated.
  EXPECT_EQ(x->Close(), kResultOk);
  EXPECT_FALSE(x->OwnName().is_valid());
  EXPECT_FALSE(x->FindLink(y->OwnName()));
  EXPECT_FALSE(xy.local->AddRouteLink(0, {}, LinkType::kBridge, LinkSide::kA,
                                      nullptr));
  y->DisconnectAll();
}

TEST(NodeTest, NonBrokerTakesItsNameFromItsBrokerLink) {
  base::RefPtr<Node> x = MakeNode(NodeType::kBroker);
  base::RefPtr<Node> n = MakeNode(NodeType::kNonBroker);
  std::vector<base::RefPtr<NodeLink>> ready;
  auto record = [](std::vector<base::RefPtr<NodeLink>>* ready,
                   base::RefPtr<NodeLink> link) { ready->push_back(link); };
  n->WhenBrokerLinkReady(base::BindOnce(record, &ready));
  n->WhenBrokerLinkReady(base::BindOnce(record, &ready));

  const NodeName assigned = x->MakeRandomName();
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
  EXPECT_FALSE(first.remote->AddRouteLink(0, {}, LinkType::kBridge,
                                          LinkSide::kB, nullptr));

  // The superseded link is not the registered one: forgetting it again
  // changes nothing.
  n->ForgetLink(first.remote.get());
  EXPECT_EQ(n->CurrentBrokerLink(), second.remote);

  // Losing the broker link disconnects the whole node; waiters that came
  // in between are dropped uncalled.
  ready.clear();
  second.remote->HandleTransportError();
  EXPECT_FALSE(n->CurrentBrokerLink());
  EXPECT_FALSE(n->OwnName().is_valid());
  first.local->Deactivate();
  second.local->Deactivate();
}

TEST(NodeTest, MemoryComesFromTheDelegateWhenThereIsOne) {
  base::RefPtr<Node> x = MakeNode(NodeType::kBroker);
  base::RefPtr<Node> n = MakeNode(NodeType::kNonBroker);
  Pair pair = Connect(x, x->OwnName(), n, x->MakeRandomName());
  n->RegisterConnection(x->OwnName(), {pair.remote, pair.remote});
  n->SetMemoryDelegate(pair.remote);
  size_t granted = 0;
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

}  // namespace
}  // namespace portalnet
