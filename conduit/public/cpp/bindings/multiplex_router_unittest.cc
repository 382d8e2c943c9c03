// Two routers on the two ends of a real message pipe.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "base/task/run_loop.h"
#include "base/task/single_thread_executor.h"
#include "base/test/run_until_idle.h"
#include "conduit/core/test/process_node.h"
#include "conduit/public/c/system/thunks.h"
#include "conduit/public/cpp/bindings/multiplex_router.h"
#include "conduit/public/cpp/bindings/pipe_control_message_handler.h"
#include "conduit/public/cpp/bindings/pipe_control_message_proxy.h"
#include "gtest/gtest.h"

namespace conduit {
namespace {

using base::test::RunUntilIdle;

// Records what the router tells it.
class TestClient : public RouterClient {
 public:
  bool HandleIncomingMessage(Message* message) override {
    names.push_back(message->IsNull() ? kNullMessage : message->name());
    if (!message->IsNull()) {
      for (const ScopedInterfaceEndpointHandle& handle :
           *message->mutable_associated_endpoint_handles()) {
        carried.push_back(handle.id());
      }
    }
    if (on_message) on_message();
    return accept;
  }
  void NotifyError(const std::optional<DisconnectReason>& reason) override {
    ++errors;
    last_reason = reason;
  }
  void DropPendingResponder(uint64_t request_id) override {
    dropped.push_back(request_id);
  }
  bool HandlesSyncMethod(uint32_t name) const override {
    return sync_methods.contains(name);
  }

  static constexpr uint32_t kNullMessage = 0xFFFFFFFF;
  std::vector<uint32_t> names;
  std::vector<InterfaceId> carried;
  int errors = 0;
  std::optional<DisconnectReason> last_reason;
  std::vector<uint64_t> dropped;
  std::set<uint32_t> sync_methods;
  bool accept = true;
  std::function<void()> on_message;
};

Message MakeMessage(uint32_t name, uint32_t flags = 0,
                    uint64_t request_id = 0) {
  Message message(name, flags, 8);
  message.set_request_id(request_id);
  message.payload_buffer()->Allocate(8);
  return message;
}

// Packs ids as they are, so a test can carry any id.
class VerbatimIds : public EndpointGroupController {
 public:
  InterfaceId AssociateOutgoingHandle(
      ScopedInterfaceEndpointHandle handle) override {
    return handle.id();
  }
  ScopedInterfaceEndpointHandle MakeLocalEndpointHandle(InterfaceId) override {
    return ScopedInterfaceEndpointHandle();
  }
  void CloseEndpoint(InterfaceId,
                     const std::optional<DisconnectReason>&) override {}
  void NotifyLocalEndpointOfPeerClosure(InterfaceId) override {}
  EndpointController* AttachClient(
      const ScopedInterfaceEndpointHandle&, RouterClient*,
      base::RefPtr<base::SequencedTaskRunner>) override {
    return nullptr;
  }
  void DetachClient(const ScopedInterfaceEndpointHandle&) override {}
  void RaiseError() override {}
  bool WantsSerializedMessages() override { return true; }
};

// A message carrying the ids in `carried` in its interface-id array.
Message MakeCarrier(uint32_t name, std::vector<InterfaceId> carried) {
  Message message = MakeMessage(name);
  base::RefPtr<EndpointGroupController> ids(new VerbatimIds);
  for (InterfaceId id : carried) {
    message.mutable_associated_endpoint_handles()->emplace_back(id, ids);
  }
  message.PackAssociatedEndpoints(ids.get());
  return message;
}

class MultiplexRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::test::EnsureProcessNode();
    ScopedMessagePipeHandle a, b;
    ASSERT_EQ(CreateMessagePipe(&a, &b), kSystemResultOk);
    remote_side_ = MultiplexRouter::Create(
        std::move(a), RouterConfig::kMultiInterface, true,
        executor_.task_runner(), "conduit.test.Sample");
    receiver_side_ = MultiplexRouter::Create(
        std::move(b), RouterConfig::kMultiInterface, false,
        executor_.task_runner(), "conduit.test.Sample");
  }
  void TearDown() override {
    senders_.clear();
    remote_side_->ClosePipe();
    receiver_side_->ClosePipe();
  }

  // A client attached on the test's sequence to endpoint `id` of `router`.
  struct Attached {
    ~Attached() {
      if (controller) router->DetachClient(handle);
    }
    MultiplexRouter* router = nullptr;
    ScopedInterfaceEndpointHandle handle;
    TestClient client;
    EndpointController* controller = nullptr;
  };
  std::unique_ptr<Attached> Attach(MultiplexRouter* router, InterfaceId id) {
    auto attached = std::make_unique<Attached>();
    attached->router = router;
    attached->handle = router->MakeLocalEndpointHandle(id);
    EXPECT_TRUE(attached->handle.is_valid());
    attached->controller = router->AttachClient(
        attached->handle, &attached->client, executor_.task_runner());
    EXPECT_TRUE(attached->controller);
    return attached;
  }

  // Sends from the remote side's endpoint `id`.
  void Send(InterfaceId id, Message message) {
    auto [it, inserted] = senders_.try_emplace(id);
    if (inserted) it->second = Attach(remote_side_.get(), id);
    ASSERT_TRUE(it->second->controller->SendMessage(&message));
  }

  // Runs `body` inside a task, as synchronous waits need.
  void RunInTask(std::function<void()> body) {
    base::RunLoop loop;
    executor_.task_runner()->PostTask(
        FROM_HERE, base::BindOnce(
                       [](std::function<void()>* body, base::RunLoop* loop) {
                         (*body)();
                         loop->Quit();
                       },
                       &body, &loop));
    loop.Run();
  }

  base::SingleThreadExecutor executor_;
  base::RefPtr<MultiplexRouter> remote_side_;
  base::RefPtr<MultiplexRouter> receiver_side_;
  std::map<InterfaceId, std::unique_ptr<Attached>> senders_;
};

// Sends one end of a pending pair through `router`; the other end comes
// back associated.
InterfaceId SendPendingEnd(MultiplexRouter* router,
                           ScopedInterfaceEndpointHandle* other_end) {
  ScopedInterfaceEndpointHandle sent;
  ScopedInterfaceEndpointHandle::CreatePairPendingAssociation(&sent, other_end);
  return router->AssociateOutgoingHandle(std::move(sent));
}

TEST_F(MultiplexRouterTest, EachEndAssignsIdsFromItsOwnHalf) {
  ScopedInterfaceEndpointHandle first, second, third;
  EXPECT_EQ(SendPendingEnd(remote_side_.get(), &first), 0x80000001u);
  EXPECT_EQ(SendPendingEnd(remote_side_.get(), &second), 0x80000002u);
  EXPECT_FALSE(first.IsPendingAssociation());
  EXPECT_EQ(first.id(), 0x80000001u);
  EXPECT_EQ(first.GetRouter().get(), remote_side_.get());
  // An id already in use is skipped.
  ScopedInterfaceEndpointHandle taken =
      receiver_side_->MakeLocalEndpointHandle(1);
  EXPECT_EQ(SendPendingEnd(receiver_side_.get(), &third), 2u);
  // One handle per id.
  EXPECT_FALSE(receiver_side_->MakeLocalEndpointHandle(1).is_valid());
  EXPECT_FALSE(
      receiver_side_->MakeLocalEndpointHandle(kInvalidInterfaceId).is_valid());
  // Only a pending end can be associated.
  EXPECT_EQ(receiver_side_->AssociateOutgoingHandle(std::move(taken)),
            kInvalidInterfaceId);
}

// The kept end hears of its association on its own sequence; an end whose
// partner closed first gets an id that is closed at once, and the peer
// router hears of it with the partner's reason.
TEST_F(MultiplexRouterTest, AssociationReachesTheOtherEnd) {
  ScopedInterfaceEndpointHandle kept;
  std::optional<AssociationEvent> event;
  InterfaceId id = kInvalidInterfaceId;
  RunInTask([&] {
    ScopedInterfaceEndpointHandle sent;
    ScopedInterfaceEndpointHandle::CreatePairPendingAssociation(&sent, &kept);
    kept.SetAssociationEventHandler(
        base::BindOnce([](std::optional<AssociationEvent>* out,
                          AssociationEvent e) { *out = e; },
                       &event));
    id = remote_side_->AssociateOutgoingHandle(std::move(sent));
  });
  EXPECT_EQ(event, AssociationEvent::kAssociated);
  EXPECT_EQ(kept.id(), id);

  ScopedInterfaceEndpointHandle peer_end =
      receiver_side_->MakeLocalEndpointHandle(0x80000002);
  ScopedInterfaceEndpointHandle sent, closed_first;
  ScopedInterfaceEndpointHandle::CreatePairPendingAssociation(&sent,
                                                              &closed_first);
  closed_first.ResetWithReason(3, "gone before sending");
  EXPECT_TRUE(sent.IsPendingAssociation());
  EXPECT_EQ(sent.GetDisconnectReason(),
            (DisconnectReason{3, "gone before sending"}));
  EXPECT_EQ(remote_side_->AssociateOutgoingHandle(std::move(sent)),
            0x80000002u);
  EXPECT_TRUE(remote_side_->EndpointStateOf(0x80000002)->closed);
  RunUntilIdle();
  auto state = receiver_side_->EndpointStateOf(0x80000002);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->peer_closed);
  EXPECT_EQ(state->disconnect_reason,
            (DisconnectReason{3, "gone before sending"}));
}

// Closing an associated endpoint, or the primary one with a reason, tells
// the peer; closing the primary one without a reason does not (the peer
// learns of it when the pipe closes).
TEST_F(MultiplexRouterTest, ClosedEndpointsAreAnnouncedToThePeer) {
  ScopedInterfaceEndpointHandle primary =
      remote_side_->MakeLocalEndpointHandle(kPrimaryInterfaceId);
  ScopedInterfaceEndpointHandle peer_primary =
      receiver_side_->MakeLocalEndpointHandle(kPrimaryInterfaceId);
  ScopedInterfaceEndpointHandle associated =
      remote_side_->MakeLocalEndpointHandle(0x80000005);
  ScopedInterfaceEndpointHandle peer_associated =
      receiver_side_->MakeLocalEndpointHandle(0x80000005);

  associated.ResetWithReason(42, "done here");
  RunUntilIdle();
  std::optional<MultiplexRouter::EndpointStateForTesting> state =
      receiver_side_->EndpointStateOf(0x80000005);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->peer_closed);
  EXPECT_EQ(state->disconnect_reason, (DisconnectReason{42, "done here"}));

  primary.reset();
  RunUntilIdle();
  EXPECT_FALSE(
      receiver_side_->EndpointStateOf(kPrimaryInterfaceId)->peer_closed);
  EXPECT_FALSE(receiver_side_->error_seen());
}

// An event for an unknown id changes nothing; a repeated one, or one
// followed by a pipe failure, queues exactly one notification.
TEST_F(MultiplexRouterTest, PeerClosureIsNotifiedOnce) {
  EXPECT_TRUE(receiver_side_->OnPeerEndpointClosed(77, std::nullopt));
  EXPECT_FALSE(receiver_side_->EndpointStateOf(77));

  std::unique_ptr<Attached> attached = Attach(receiver_side_.get(), 3);
  receiver_side_->OnPeerEndpointClosed(3, DisconnectReason{1, "first"});
  receiver_side_->OnPeerEndpointClosed(3, DisconnectReason{2, "second"});
  EXPECT_EQ(receiver_side_->EndpointStateOf(3)->pending_notifications, 1u);
  remote_side_->ClosePipe();
  RunUntilIdle();
  EXPECT_EQ(attached->client.errors, 1);
  EXPECT_EQ(attached->client.last_reason, (DisconnectReason{2, "second"}));
}

// After the pipe failed every record is peer-closed, and so is a handle
// made later; a client attached to it is told (queued, not on the spot).
TEST_F(MultiplexRouterTest, PipeErrorMarksEveryEndpointPeerClosed) {
  ScopedInterfaceEndpointHandle before =
      receiver_side_->MakeLocalEndpointHandle(kPrimaryInterfaceId);
  remote_side_->ClosePipe();
  RunUntilIdle();
  EXPECT_TRUE(receiver_side_->error_seen());
  EXPECT_TRUE(
      receiver_side_->EndpointStateOf(kPrimaryInterfaceId)->peer_closed);

  ScopedInterfaceEndpointHandle after =
      receiver_side_->MakeLocalEndpointHandle(9);
  ASSERT_TRUE(after.is_valid());
  EXPECT_TRUE(receiver_side_->EndpointStateOf(9)->peer_closed);
  TestClient client;
  receiver_side_->AttachClient(after, &client, executor_.task_runner());
  // Told from a posted run, never inside the attach call.
  EXPECT_EQ(client.errors, 0);
  EXPECT_EQ(receiver_side_->EndpointStateOf(9)->pending_notifications, 1u);
  RunUntilIdle();
  EXPECT_EQ(client.errors, 1);
  EXPECT_FALSE(client.last_reason);
  receiver_side_->DetachClient(after);
  // Closing a peer-closed endpoint finishes its record.
  after.reset();
  EXPECT_FALSE(receiver_side_->EndpointStateOf(9));
}

TEST_F(MultiplexRouterTest, FlushRequestPausesUntilTheFlushPipeCloses) {
  ScopedMessagePipeHandle flush, flusher;
  ASSERT_EQ(CreateMessagePipe(&flush, &flusher), kSystemResultOk);
  EXPECT_TRUE(receiver_side_->WaitForFlushToComplete(std::move(flush)));
  EXPECT_TRUE(receiver_side_->paused());
  flusher.reset();
  RunUntilIdle();
  EXPECT_FALSE(receiver_side_->paused());

  // A flush that is over already does not pause.
  ASSERT_EQ(CreateMessagePipe(&flush, &flusher), kSystemResultOk);
  flusher.reset();
  EXPECT_TRUE(receiver_side_->WaitForFlushToComplete(std::move(flush)));
  EXPECT_FALSE(receiver_side_->paused());
}

// Messages reach their endpoints in pipe order across interfaces: one for
// an endpoint without a client holds back every later one until a client
// attaches, and then a posted run delivers them (never the attach call).
TEST_F(MultiplexRouterTest, DeliversInPipeOrderAcrossEndpoints) {
  std::unique_ptr<Attached> primary = Attach(receiver_side_.get(), 0);
  ScopedInterfaceEndpointHandle late =
      receiver_side_->MakeLocalEndpointHandle(0x80000001);
  Send(0, MakeMessage(1));
  Send(0x80000001, MakeMessage(2));
  Send(0, MakeMessage(3));
  RunUntilIdle();
  EXPECT_EQ(primary->client.names, (std::vector<uint32_t>{1}));
  EXPECT_EQ(receiver_side_->queued_messages(), 2u);

  TestClient client;
  receiver_side_->AttachClient(late, &client, executor_.task_runner());
  EXPECT_TRUE(client.names.empty());
  RunUntilIdle();
  EXPECT_EQ(client.names, (std::vector<uint32_t>{2}));
  EXPECT_EQ(primary->client.names, (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(receiver_side_->queued_messages(), 0u);
  receiver_side_->DetachClient(late);

  // Messages for a closed endpoint are dropped.
  late.reset();
  Send(0x80000001, MakeMessage(4));
  Send(0, MakeMessage(5));
  RunUntilIdle();
  EXPECT_EQ(primary->client.names, (std::vector<uint32_t>{1, 3, 5}));
}

// What the peer sends wrongly fails the whole pipe; every client of both
// ends is told once.
TEST_F(MultiplexRouterTest, FaultsInIncomingMessagesFailThePipe) {
  struct Case {
    const char* what;
    bool client_accepts;
    Message message;
  };
  Case cases[] = {
      {"client rejects", false, MakeMessage(1)},
      {"undeclared sync request", true,
       MakeMessage(8, kMessageIsSync | kMessageExpectsResponse, 1)},
      {"carried id of the wrong half", true, MakeCarrier(1, {5})},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    senders_.clear();
    SetUp();
    std::unique_ptr<Attached> primary = Attach(receiver_side_.get(), 0);
    primary->client.accept = c.client_accepts;
    Send(0, std::move(c.message));
    RunUntilIdle();
    EXPECT_EQ(primary->client.errors, 1);
    EXPECT_TRUE(receiver_side_->error_seen());
    EXPECT_EQ(senders_[0]->client.errors, 1);
  }
}

// Ids carried by a message become local handles on delivery; a carrier
// that is dropped closes them, and the peer hears of it.
TEST_F(MultiplexRouterTest, CarriedEndpointsAreMadeLocalOrClosed) {
  std::unique_ptr<Attached> primary = Attach(receiver_side_.get(), 0);
  ScopedInterfaceEndpointHandle mine =
      remote_side_->MakeLocalEndpointHandle(0x80000003);
  Send(0, MakeCarrier(1, {0x80000003}));
  RunUntilIdle();
  EXPECT_EQ(primary->client.carried, (std::vector<InterfaceId>{0x80000003}));
  // The handle went with the delivered message: closed, and the sender's
  // end heard of it.
  EXPECT_TRUE(remote_side_->EndpointStateOf(0x80000003)->peer_closed);

  ScopedInterfaceEndpointHandle other =
      remote_side_->MakeLocalEndpointHandle(0x80000004);
  ScopedInterfaceEndpointHandle closed =
      receiver_side_->MakeLocalEndpointHandle(0x80000006);
  closed.reset();
  Send(0x80000006, MakeCarrier(2, {0x80000004}));
  RunUntilIdle();
  EXPECT_TRUE(remote_side_->EndpointStateOf(0x80000004)->peer_closed);
  EXPECT_FALSE(receiver_side_->error_seen());
}

// Inside a synchronous wait an endpoint's synchronous messages overtake the
// queue; everything else keeps its order for later.
TEST_F(MultiplexRouterTest, SyncMessagesOvertakeTheQueueInsideASyncWait) {
  std::unique_ptr<Attached> primary = Attach(receiver_side_.get(), 0);
  primary->client.sync_methods = {7};
  ScopedInterfaceEndpointHandle late =
      receiver_side_->MakeLocalEndpointHandle(0x80000001);
  Send(0x80000001, MakeMessage(1));
  Send(0, MakeMessage(2));
  Send(0, MakeMessage(7, kMessageIsSync | kMessageExpectsResponse, 1));
  RunUntilIdle();
  EXPECT_TRUE(primary->client.names.empty());

  bool stop = false;
  primary->client.on_message = [&] { stop = true; };
  bool waited = false;
  RunInTask([&] { waited = primary->controller->WaitForSyncMessage(stop); });
  EXPECT_TRUE(waited);
  EXPECT_EQ(primary->client.names, (std::vector<uint32_t>{7}));

  TestClient client;
  receiver_side_->AttachClient(late, &client, executor_.task_runner());
  RunUntilIdle();
  EXPECT_EQ(client.names, (std::vector<uint32_t>{1}));
  EXPECT_EQ(primary->client.names, (std::vector<uint32_t>{7, 2}));
  receiver_side_->DetachClient(late);

  // A wait begun after the peer left ends at once.
  remote_side_->ClosePipe();
  RunUntilIdle();
  bool never = false;
  RunInTask([&] { waited = primary->controller->WaitForSyncMessage(never); });
  EXPECT_FALSE(waited);
}

// An exclusive wait delivers the awaited reply and nothing else; what
// arrived meanwhile follows in order afterwards.
TEST_F(MultiplexRouterTest, ExclusiveWaitDeliversOnlyTheAwaitedReply) {
  std::unique_ptr<Attached> primary = Attach(receiver_side_.get(), 0);
  std::unique_ptr<Attached> other = Attach(receiver_side_.get(), 0x80000001);
  const uint32_t kSyncReply = kMessageIsSync | kMessageIsResponse;
  Send(0x80000001, MakeMessage(1));
  Send(0, MakeMessage(2, kSyncReply, 4));
  Send(0, MakeMessage(3, kSyncReply, 7));
  EXPECT_TRUE(primary->controller->WaitForReplyExclusively(7));
  EXPECT_EQ(primary->client.names, (std::vector<uint32_t>{3}));
  EXPECT_TRUE(other->client.names.empty());
  EXPECT_FALSE(receiver_side_->exclusive_wait_in_force());
  RunUntilIdle();
  EXPECT_EQ(other->client.names, (std::vector<uint32_t>{1}));
  EXPECT_EQ(primary->client.names, (std::vector<uint32_t>{3, 2}));

  // The pipe breaking ends the wait with false.
  remote_side_->ClosePipe();
  EXPECT_FALSE(primary->controller->WaitForReplyExclusively(9));
}

// A reply someone outside waits for overtakes the queue; on a pipe error
// the ids still awaited are handed back to the client.
TEST_F(MultiplexRouterTest, ExternalWaitersOvertakeAndAreDroppedOnError) {
  std::unique_ptr<Attached> primary = Attach(receiver_side_.get(), 0);
  ScopedInterfaceEndpointHandle late =
      receiver_side_->MakeLocalEndpointHandle(0x80000001);
  primary->controller->RegisterExternalWaiter(10);
  primary->controller->RegisterExternalWaiter(9);
  primary->controller->RegisterExternalWaiter(10);
  Send(0x80000001, MakeMessage(1));
  Send(0, MakeMessage(2, kMessageIsSync | kMessageIsResponse, 9));
  RunUntilIdle();
  EXPECT_EQ(primary->client.names, (std::vector<uint32_t>{2}));

  remote_side_->ClosePipe();
  RunUntilIdle();
  EXPECT_EQ(primary->client.dropped, (std::vector<uint64_t>{10}));
}

// A peer closure reported from another thread takes effect on the
// router's sequence.
TEST_F(MultiplexRouterTest, PeerClosureFromAnotherThreadIsHandledLater) {
  std::unique_ptr<Attached> attached = Attach(receiver_side_.get(), 4);
  std::thread other(
      [&] { receiver_side_->NotifyLocalEndpointOfPeerClosure(4); });
  other.join();
  EXPECT_FALSE(receiver_side_->EndpointStateOf(4)->peer_closed);
  RunUntilIdle();
  EXPECT_TRUE(receiver_side_->EndpointStateOf(4)->peer_closed);
  EXPECT_EQ(attached->client.errors, 1);
}

}  // namespace
}  // namespace conduit
