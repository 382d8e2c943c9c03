// Endpoint clients on two routers at the ends of one real message pipe:
// delivery in pipe order, request ids and replies, disconnection.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/metrics/histogram.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/run_loop.h"
#include "base/task/single_thread_executor.h"
#include "base/test/run_until_idle.h"
#include "base/threading/thread.h"
#include "base/time/time.h"
#include "conduit/core/test/process_node.h"
#include "conduit/public/c/system/thunks.h"
#include "conduit/public/cpp/bindings/connection_group.h"
#include "conduit/public/cpp/bindings/interface_control_message.h"
#include "conduit/public/cpp/bindings/interface_endpoint_client.h"
#include "conduit/public/cpp/bindings/multiplex_router.h"
#include "gtest/gtest.h"

namespace conduit {
namespace {

using base::test::RunUntilIdle;

constexpr char kName[] = "conduit.test.Plain";
constexpr uint32_t kSyncMethods[] = {7};

// Records what reaches the implementation; keeps the responders.
class RecordingStub : public MessageReceiverWithResponder {
 public:
  explicit RecordingStub(std::vector<std::string>* log, const char* tag)
      : log_(log), tag_(tag) {}
  bool Accept(Message* message) override {
    log_->push_back(tag_ + std::to_string(message->name()));
    return true;
  }
  bool AcceptWithResponder(
      Message* message, std::unique_ptr<MessageReceiver> responder) override {
    log_->push_back(tag_ + std::to_string(message->name()) + "#" +
                    std::to_string(message->request_id()));
    if (reply_at_once) {
      Message reply(message->name(),
                    kMessageIsResponse | (message->flags() & kMessageIsSync), 8,
                    0, nullptr, 0);
      reply.set_request_id(message->request_id());
      return responder->Accept(&reply);
    }
    responders.push_back(std::move(responder));
    return true;
  }

  bool reply_at_once = false;
  std::vector<std::unique_ptr<MessageReceiver>> responders;

 private:
  std::vector<std::string>* const log_;
  const std::string tag_;
};

// Takes replies into the shared log.
class ReplyLogger : public MessageReceiver {
 public:
  explicit ReplyLogger(std::vector<std::string>* log) : log_(log) {}
  bool Accept(Message* message) override {
    log_->push_back("reply" + std::to_string(message->name()));
    return true;
  }

 private:
  std::vector<std::string>* const log_;
};

// Both ends learn of a disconnection, in either order.
std::vector<std::string> Sorted(std::vector<std::string> log) {
  std::sort(log.begin(), log.end());
  return log;
}

Message Plain(uint32_t name, uint32_t flags = 0) {
  return Message(name, flags, 8, 0, nullptr, 0);
}

class EndpointClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::test::EnsureProcessNode();
    ScopedMessagePipeHandle a, b;
    ASSERT_EQ(CreateMessagePipe(&a, &b), kSystemResultOk);
    sender_router_ =
        MultiplexRouter::Create(std::move(a), RouterConfig::kMultiInterface,
                                true, executor_.task_runner(), kName);
    receiver_router_ =
        MultiplexRouter::Create(std::move(b), RouterConfig::kMultiInterface,
                                false, executor_.task_runner(), kName);
  }
  void TearDown() override {
    clients_.clear();
    sender_router_->ClosePipe();
    receiver_router_->ClosePipe();
    RunUntilIdle();
  }

  InterfaceEndpointClient* Client(MultiplexRouter* router, InterfaceId id,
                                  MessageReceiverWithResponder* stub,
                                  const char* tag) {
    clients_.push_back(std::make_unique<InterfaceEndpointClient>(
        router->MakeLocalEndpointHandle(id), stub, nullptr, kSyncMethods,
        executor_.task_runner(), 0, kName));
    InterfaceEndpointClient* client = clients_.back().get();
    client->set_disconnect_with_reason_handler(base::BindOnce(
        [](std::vector<std::string>* log, std::string tag, uint32_t reason,
           const std::string& text) {
          log->push_back(tag + " disconnected " + std::to_string(reason) +
                         text);
        },
        &log_, std::string(tag)));
    return client;
  }

  // A fresh pipe whose sender sent request 4 to `stub`.
  void SendOneRequest(RecordingStub* stub) {
    TearDown();
    log_.clear();
    SetUp();
    InterfaceEndpointClient* sender =
        Client(sender_router_.get(), 0, nullptr, "s");
    Client(receiver_router_.get(), 0, stub, "r");
    Message request = Plain(4, kMessageExpectsResponse);
    ASSERT_TRUE(sender->AcceptWithResponder(
        &request, std::make_unique<ReplyLogger>(&log_)));
    RunUntilIdle();
    ASSERT_EQ(stub->responders.size(), 1u);
  }

  base::SingleThreadExecutor executor_;
  base::RefPtr<MultiplexRouter> sender_router_;
  base::RefPtr<MultiplexRouter> receiver_router_;
  std::vector<std::unique_ptr<InterfaceEndpointClient>> clients_;
  std::vector<std::string> log_;
};

// A message whose endpoint has no client yet holds back every later one
// of the pipe, whatever their endpoint.
TEST_F(EndpointClientTest, MessagesKeepPipeOrderAcrossEndpoints) {
  RecordingStub stub_one(&log_, "one:");
  RecordingStub stub_two(&log_, "two:");
  InterfaceEndpointClient* to_one =
      Client(sender_router_.get(), 1, nullptr, "s1");
  InterfaceEndpointClient* to_two =
      Client(sender_router_.get(), 2, nullptr, "s2");
  ScopedInterfaceEndpointHandle one =
      receiver_router_->MakeLocalEndpointHandle(1);
  Client(receiver_router_.get(), 2, &stub_two, "r2");

  Message first = Plain(10);
  Message second = Plain(20);
  Message third = Plain(30);
  ASSERT_TRUE(to_one->Accept(&first));
  ASSERT_TRUE(to_two->Accept(&second));
  ASSERT_TRUE(to_one->Accept(&third));
  RunUntilIdle();
  EXPECT_TRUE(log_.empty());

  clients_.push_back(std::make_unique<InterfaceEndpointClient>(
      std::move(one), &stub_one, nullptr, kSyncMethods, executor_.task_runner(),
      0, kName));
  RunUntilIdle();
  EXPECT_EQ(log_, (std::vector<std::string>{"one:10", "two:20", "one:30"}));
}

// A message that carries its creation time adds its latency to the
// end-to-end histogram when it is handled; one without adds nothing.
TEST_F(EndpointClientTest, HandledMessagesRecordTheirLatency) {
  base::HistogramBase* histogram =
      base::Histogram::FactoryGet("Conduit.EndToEndLatencyUs.Default", 1,
                                  1000000, 100, base::HistogramBase::kUmaFlag);
  auto recorded = [histogram] {
    std::string text;
    histogram->WriteText(&text);
    const size_t at = text.find("recorded ");
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 9);
  };
  RecordingStub stub(&log_, "");
  InterfaceEndpointClient* sender =
      Client(sender_router_.get(), 0, nullptr, "s");
  Client(receiver_router_.get(), 0, &stub, "r");
  const int before = recorded();

  Message timed = Plain(7);
  ASSERT_EQ(timed.version(), 3u);
  reinterpret_cast<internal::MessageHeaderV3*>(timed.header())->creation_ticks =
      (base::TimeTicksNow() - base::TimeDelta::FromMilliseconds(5))
          .ToInternalValue();
  Message untimed = Plain(8);
  reinterpret_cast<internal::MessageHeaderV3*>(untimed.header())
      ->creation_ticks = 0;
  ASSERT_TRUE(sender->Accept(&timed));
  ASSERT_TRUE(sender->Accept(&untimed));
  RunUntilIdle();

  EXPECT_EQ(log_, (std::vector<std::string>{"7", "8"}));
  EXPECT_EQ(recorded(), before + 1);
}

// The receiving side of idle tracking, turned on by the peer. The peer end
// is a bare pipe, since no client of this system sets an idle handler (its
// endpoint would refuse the acknowledgements): the endpoint hands out its
// connection group, acknowledges each handled message, holds back while a
// request is unanswered and tells the peer it is idle once the timeout has
// passed with no responder left.
TEST(IdleTrackingTest, APeerTurnsItOnAndHearsTheIdleNotice) {
  core::test::EnsureProcessNode();
  base::SingleThreadExecutor executor;
  ScopedMessagePipeHandle peer, local;
  ASSERT_EQ(CreateMessagePipe(&peer, &local), kSystemResultOk);
  base::RefPtr<MultiplexRouter> router =
      MultiplexRouter::Create(std::move(local), RouterConfig::kMultiInterface,
                              false, executor.task_runner(), kName);
  std::vector<std::string> log;
  RecordingStub stub(&log, "");
  auto client = std::make_unique<InterfaceEndpointClient>(
      router->MakeLocalEndpointHandle(0), &stub, nullptr, kSyncMethods,
      executor.task_runner(), 0, kName);
  ConnectionGroupRef handed_out;
  client->SetIdleTrackingCallback(
      base::BindOnce([](ConnectionGroupRef* out,
                        ConnectionGroupRef group) { *out = std::move(group); },
                     &handed_out));

  auto write = [&peer](Message message) {
    ASSERT_EQ(WriteMessageToPipe(peer.get().value(),
                                 message.ReleaseMessageObject(), nullptr),
              kSystemResultOk);
  };
  // What came back on the bare end: replies by name, control messages by
  // their tag (2 an acknowledgement, 3 an idle notice).
  auto drain = [&] {
    for (;;) {
      SystemHandle object = 0;
      if (ReadMessageFromPipe(peer.get().value(), nullptr, &object) !=
          kSystemResultOk) {
        return;
      }
      Message message = Message::FromMessageObject(object);
      if (message.name() != kRunOrClosePipeMessageName) {
        log.push_back("reply" + std::to_string(message.name()));
        continue;
      }
      uint32_t tag = 0;
      if (message.PayloadSize() >= 16)
        std::memcpy(&tag, message.GetPayload() + 12, sizeof(tag));
      log.push_back(tag == 2 ? "ack" : tag == 3 ? "idle" : "control");
    }
  };
  auto run_for = [&](base::TimeDelta span) {
    base::RunLoop loop;
    executor.task_runner()->PostDelayedTask(FROM_HERE, loop.MakeQuitClosure(),
                                            span);
    loop.Run();
    drain();
  };

  // RunOrClosePipe with an idle-tracking request of 20 ms.
  Message enable(kRunOrClosePipeMessageName, 0, 40, 0, nullptr, 0);
  enable.payload_buffer()->Allocate(40);
  const uint32_t words[6] = {
      24, 0, 16, interface_control::RunOrClosePipeInput::kIdleTrackingRequest,
      8,  0};
  std::memcpy(enable.GetMutablePayload(), words, sizeof(words));
  const uint32_t variant_header[2] = {16, 0};
  const int64_t timeout_us = 20'000;
  std::memcpy(enable.GetMutablePayload() + 24, variant_header, 8);
  std::memcpy(enable.GetMutablePayload() + 32, &timeout_us, 8);
  write(std::move(enable));
  Message request = Plain(4, kMessageExpectsResponse);
  request.set_request_id(1);
  write(std::move(request));

  run_for(base::TimeDelta::FromMilliseconds(20));
  ASSERT_TRUE(handed_out);
  EXPECT_EQ(handed_out.kind(), ConnectionGroupRef::Kind::kWeak);
  ASSERT_EQ(stub.responders.size(), 1u);
  // Well past the timeout, the request still open: acknowledged, not idle.
  run_for(base::TimeDelta::FromMilliseconds(200));
  EXPECT_EQ(log, (std::vector<std::string>{"4#1", "ack"}));

  Message reply = Plain(4, kMessageIsResponse);
  reply.set_request_id(1);
  ASSERT_TRUE(stub.responders[0]->Accept(&reply));
  stub.responders.clear();
  for (int i = 0; i < 250 && log.size() < 4; ++i)
    run_for(base::TimeDelta::FromMilliseconds(20));
  EXPECT_EQ(log, (std::vector<std::string>{"4#1", "ack", "reply4", "idle"}));

  client.reset();
  router->ClosePipe();
  RunUntilIdle();
}

// Requests get ids 1, 2, ...; replies go to their responders.
TEST_F(EndpointClientTest, RequestsGetIdsAndRepliesFindTheirResponders) {
  RecordingStub stub(&log_, "");
  InterfaceEndpointClient* sender =
      Client(sender_router_.get(), 0, nullptr, "s");
  Client(receiver_router_.get(), 0, &stub, "r");
  for (uint32_t name : {4u, 5u}) {
    Message request = Plain(name, kMessageExpectsResponse);
    ASSERT_TRUE(sender->AcceptWithResponder(
        &request, std::make_unique<ReplyLogger>(&log_)));
  }
  RunUntilIdle();
  ASSERT_EQ(stub.responders.size(), 2u);
  // Answered out of order.
  for (int i : {1, 0}) {
    Message reply = Plain(4 + i, kMessageIsResponse);
    reply.set_request_id(1 + i);
    EXPECT_TRUE(stub.responders[i]->Accept(&reply));
  }
  RunUntilIdle();
  EXPECT_EQ(log_, (std::vector<std::string>{"4#1", "5#2", "reply5", "reply4"}));
}

// A reply that matches no pending request closes the pipe; the responder
// of a reply under another name is dropped unrun.
TEST_F(EndpointClientTest, MismatchedRepliesDisconnect) {
  struct Case {
    const char* what;
    uint32_t name;
    uint64_t request_id;
    int replies;
  } cases[] = {
      {"unknown request id", 4, 9, 1},
      {"other method", 5, 1, 1},
      {"second reply", 4, 1, 2},
  };
  for (const Case& c : cases) {
    RecordingStub stub(&log_, "");
    ASSERT_NO_FATAL_FAILURE(SendOneRequest(&stub));
    for (int i = 0; i < c.replies; ++i) {
      Message reply = Plain(c.name, kMessageIsResponse);
      reply.set_request_id(c.request_id);
      // The responder writes whatever it is given.
      stub.responders[0]->Accept(&reply);
    }
    RunUntilIdle();
    const bool answered = c.replies == 2;
    std::vector<std::string> expected = {"4#1"};
    if (answered) expected.push_back("reply4");
    expected.push_back("s disconnected 0");
    expected.push_back("r disconnected 0");
    EXPECT_EQ(Sorted(log_), Sorted(expected)) << c.what;
    stub.responders.clear();
  }
}

// A synchronous request for a method the interface does not declare
// synchronous closes the pipe.
TEST_F(EndpointClientTest, UndeclaredSyncRequestClosesThePipe) {
  RecordingStub stub(&log_, "");
  InterfaceEndpointClient* sender =
      Client(sender_router_.get(), 0, nullptr, "s");
  Client(receiver_router_.get(), 0, &stub, "r");
  Message declared = Plain(7, kMessageIsSync);
  Message undeclared = Plain(8, kMessageIsSync);
  ASSERT_TRUE(sender->Accept(&declared));
  ASSERT_TRUE(sender->Accept(&undeclared));
  RunUntilIdle();
  EXPECT_EQ(log_, (std::vector<std::string>{"7", "s disconnected 0",
                                            "r disconnected 0"}));
  Message late = Plain(9);
  EXPECT_FALSE(sender->Accept(&late));
}

// A synchronous call returns with its reply; the peer serves it on the
// same thread from inside the wait.
TEST_F(EndpointClientTest, SyncCallsWaitForTheirReply) {
  RecordingStub stub(&log_, "");
  InterfaceEndpointClient* sender =
      Client(sender_router_.get(), 0, nullptr, "s");
  Client(receiver_router_.get(), 0, &stub, "r");
  // The stub answers while the caller waits.
  stub.reply_at_once = true;
  Message request = Plain(7, kMessageExpectsResponse | kMessageIsSync);
  EXPECT_TRUE(sender->AcceptWithResponder(
      &request, std::make_unique<ReplyLogger>(&log_)));
  EXPECT_EQ(log_, (std::vector<std::string>{"7#1", "reply7"}));
}

// The disconnect handler runs once; with both handlers set only the plain
// one runs; without a reason the reason handler gets 0 and "".
TEST_F(EndpointClientTest, DisconnectionIsReportedOnce) {
  InterfaceEndpointClient* both = Client(sender_router_.get(), 0, nullptr, "b");
  int plain_runs = 0;
  both->set_disconnect_handler(
      base::BindOnce([](int* runs) { ++*runs; }, &plain_runs));
  InterfaceEndpointClient* reasoned =
      Client(sender_router_.get(), 0x80000001, nullptr, "r");
  for (int i = 0; i < 2; ++i) {
    both->NotifyError(DisconnectReason{5, "x"});
    reasoned->NotifyError(std::nullopt);
  }
  EXPECT_EQ(plain_runs, 1);
  EXPECT_EQ(log_, (std::vector<std::string>{"r disconnected 0"}));
}

// An implementation that drops a reply callback disconnects the
// interface, also when it drops it on another thread.
TEST_F(EndpointClientTest, DroppedRespondersDisconnect) {
  for (bool elsewhere : {false, true}) {
    RecordingStub stub(&log_, "");
    ASSERT_NO_FATAL_FAILURE(SendOneRequest(&stub));
    if (elsewhere) {
      base::Thread thread("drop");
      ASSERT_TRUE(thread.Start());
      thread.GetTaskRunner()->PostTask(
          FROM_HERE, base::BindOnce([](std::unique_ptr<MessageReceiver>) {},
                                    std::move(stub.responders[0])));
      thread.Stop();
    } else {
      stub.responders.clear();
    }
    RunUntilIdle();
    EXPECT_EQ(Sorted(log_), (std::vector<std::string>{"4#1", "r disconnected 0",
                                                      "s disconnected 0"}))
        << elsewhere;
    stub.responders.clear();
  }
}

// A client on another sequence gets its messages, in order, from runs the
// router posts there.
TEST_F(EndpointClientTest, ClientsOnOtherSequencesGetPostedRuns) {
  InterfaceEndpointClient* sender =
      Client(sender_router_.get(), 0, nullptr, "s");
  base::Thread thread("client");
  ASSERT_TRUE(thread.Start());
  RecordingStub stub(&log_, "");
  std::unique_ptr<InterfaceEndpointClient> client;
  auto on_thread = [&](base::OnceClosure task) {
    base::WaitableEvent done;
    thread.GetTaskRunner()->PostTask(
        FROM_HERE, base::BindOnce(
                       [](base::OnceClosure task, base::WaitableEvent* done) {
                         std::move(task).Run();
                         done->Signal();
                       },
                       std::move(task), &done));
    done.Wait();
  };
  on_thread(base::BindOnce(
      [](std::unique_ptr<InterfaceEndpointClient>* client,
         ScopedInterfaceEndpointHandle handle, RecordingStub* stub,
         base::RefPtr<base::SequencedTaskRunner> runner) {
        *client = std::make_unique<InterfaceEndpointClient>(
            std::move(handle), stub, nullptr, kSyncMethods, std::move(runner),
            0, kName);
      },
      &client, receiver_router_->MakeLocalEndpointHandle(0), &stub,
      base::RefPtr<base::SequencedTaskRunner>(thread.GetTaskRunner())));
  for (uint32_t name : {1u, 2u, 3u}) {
    Message message = Plain(name);
    ASSERT_TRUE(sender->Accept(&message));
  }
  RunUntilIdle();
  // Everything the thread was sent has run once this task runs.
  on_thread(base::BindOnce([] {}));
  on_thread(base::BindOnce(
      [](std::unique_ptr<InterfaceEndpointClient>* client) { client->reset(); },
      &client));
  thread.Stop();
  EXPECT_EQ(log_, (std::vector<std::string>{"1", "2", "3"}));
}

// A client made on a handle waiting for association attaches once the
// handle's other end is sent through a router, and then gets messages.
TEST_F(EndpointClientTest, APendingHandleIsAttachedOnceAssociated) {
  RecordingStub stub(&log_, "late:");
  ScopedInterfaceEndpointHandle local, sent;
  ScopedInterfaceEndpointHandle::CreatePairPendingAssociation(&local, &sent);
  clients_.push_back(std::make_unique<InterfaceEndpointClient>(
      std::move(local), &stub, nullptr, kSyncMethods, executor_.task_runner(),
      0, kName));
  RunUntilIdle();
  EXPECT_TRUE(log_.empty());

  const InterfaceId id =
      receiver_router_->AssociateOutgoingHandle(std::move(sent));
  ASSERT_TRUE(IsValidInterfaceId(id));
  InterfaceEndpointClient* peer =
      Client(sender_router_.get(), id, nullptr, "peer");
  Message message = Plain(11);
  ASSERT_TRUE(peer->Accept(&message));
  RunUntilIdle();
  EXPECT_EQ(log_, (std::vector<std::string>{"late:11"}));
}

// The other end closing before association disconnects the client with
// that end's reason.
TEST_F(EndpointClientTest, APeerClosingBeforeAssociationDisconnects) {
  ScopedInterfaceEndpointHandle local, other;
  ScopedInterfaceEndpointHandle::CreatePairPendingAssociation(&local, &other);
  clients_.push_back(std::make_unique<InterfaceEndpointClient>(
      std::move(local), nullptr, nullptr, kSyncMethods, executor_.task_runner(),
      0, kName));
  clients_.back()->set_disconnect_with_reason_handler(base::BindOnce(
      [](std::vector<std::string>* log, uint32_t reason,
         const std::string& text) {
        log->push_back("disconnected " + std::to_string(reason) + text);
      },
      &log_));
  other.ResetWithReason(5, " gone");
  RunUntilIdle();
  EXPECT_EQ(log_, (std::vector<std::string>{"disconnected 5 gone"}));
  EXPECT_TRUE(clients_.back()->encountered_error());
}

}  // namespace
}  // namespace conduit
