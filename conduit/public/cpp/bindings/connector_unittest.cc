// The connector over real message pipes of this process's node.

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "base/task/run_loop.h"
#include "base/task/single_thread_executor.h"
#include "base/test/run_until_idle.h"
#include "conduit/core/test/process_node.h"
#include "conduit/public/c/system/thunks.h"
#include "conduit/public/cpp/bindings/connector.h"
#include "conduit/public/cpp/bindings/message.h"
#include "conduit/public/cpp/bindings/sync_event_waiter.h"
#include "conduit/public/cpp/bindings/sync_wait_registry.h"
#include "conduit/public/cpp/system/test/pipe_text.h"
#include "gtest/gtest.h"

namespace conduit {
namespace {

using base::test::RunUntilIdle;

// Hands every message to a function.
class FunctionReceiver : public MessageReceiver {
 public:
  explicit FunctionReceiver(std::function<bool(Message*)> accept)
      : accept_(std::move(accept)) {}
  bool Accept(Message* message) override { return accept_(message); }

 private:
  std::function<bool(Message*)> accept_;
};

// A message named `name` carrying one 8-byte value.
Message MakeConnectorMessage(uint32_t name, uint64_t value = 0) {
  Message message(name, 0, 8);
  const size_t offset = message.payload_buffer()->Allocate(8);
  std::memcpy(message.mutable_data() + offset, &value, 8);
  return message;
}

// Writes raw bytes as a message object, bypassing every check.
void WriteRaw(SystemHandle pipe, const std::vector<uint8_t>& bytes) {
  ASSERT_EQ(test::WriteText(
                MessagePipeHandle(pipe),
                std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                 bytes.size())),
            kSystemResultOk);
}

class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::test::EnsureProcessNode();
    ASSERT_EQ(CreateMessagePipe(&local_, &remote_), kSystemResultOk);
  }

  // A connector on the local end that logs message names and errors.
  std::unique_ptr<Connector> MakeConnector() {
    auto connector = std::make_unique<Connector>(
        std::move(local_), Connector::SendMode::kSingleThreaded,
        "conduit.test.Sample");
    connector->SetIncomingReceiver(&receiver_);
    connector->SetErrorHandler(base::BindOnce(
        [](std::vector<std::string>* log) { log->push_back("error"); }, &log_));
    return connector;
  }

  void Send(uint32_t name) {
    Message message = MakeConnectorMessage(name);
    ASSERT_EQ(WriteMessageToPipe(remote_.get().value(),
                                 message.ReleaseMessageObject(), nullptr),
              kSystemResultOk);
  }

  base::SingleThreadExecutor executor_;
  ScopedMessagePipeHandle taken_;
  ScopedMessagePipeHandle local_;
  ScopedMessagePipeHandle remote_;
  std::vector<std::string> log_;
  std::function<bool(Message*)> on_message_ = [this](Message* message) {
    log_.push_back("m" + std::to_string(message->name()));
    return true;
  };
  FunctionReceiver receiver_{[this](Message* m) { return on_message_(m); }};
};

// One message per task: a task posted while the first message is handled
// runs before the second message.
TEST_F(ConnectorTest, DispatchesOneMessagePerTask) {
  on_message_ = [this](Message* message) {
    log_.push_back("m" + std::to_string(message->name()));
    if (message->name() == 1) {
      executor_.task_runner()->PostTask(
          FROM_HERE,
          base::BindOnce(
              [](std::vector<std::string>* log) { log->push_back("task"); },
              &log_));
    }
    return true;
  };
  auto connector = MakeConnector();
  Send(1);
  Send(2);
  Send(3);
  connector->StartReceiving(executor_.task_runner(), false);
  RunUntilIdle();
  EXPECT_EQ(log_, (std::vector<std::string>{"m1", "task", "m2", "m3"}));

  // The watcher was re-armed once the pipe was empty.
  Send(4);
  RunUntilIdle();
  EXPECT_EQ(log_.back(), "m4");
}

// Inside a synchronous wait on the sequence every available message is
// dispatched at once, before any other task.
TEST_F(ConnectorTest, SyncWaitDrainsThePipe) {
  auto connector = MakeConnector();
  connector->StartReceiving(executor_.task_runner(), true);
  bool stop = false;
  on_message_ = [this, &stop](Message* message) {
    log_.push_back("m" + std::to_string(message->name()));
    if (message->name() == 3) stop = true;
    return true;
  };
  executor_.task_runner()->PostTask(
      FROM_HERE,
      base::BindOnce(
          [](std::vector<std::string>* log) { log->push_back("task"); },
          &log_));
  Send(1);
  Send(2);
  Send(3);
  base::WaitableEvent unrelated;
  SyncEventWaiter waiter(&unrelated, base::RepeatingClosure());
  const bool* flags[] = {&stop};
  EXPECT_TRUE(waiter.SyncWait(flags, 1));
  EXPECT_EQ(log_, (std::vector<std::string>{"m1", "m2", "m3"}));
  RunUntilIdle();
  EXPECT_EQ(log_.back(), "task");
}

// A nested run loop started while a message is dispatched: the connector
// is re-armed for it, so the next message arrives inside the nested loop.
TEST_F(ConnectorTest, NestedRunLoopDuringDispatchDeliversTheNextMessage) {
  base::RepeatingClosure quit_nested;
  on_message_ = [this, &quit_nested](Message* message) {
    log_.push_back("m" + std::to_string(message->name()));
    if (message->name() == 1) {
      base::RunLoop nested(base::RunLoopType::kNestableTasksAllowed);
      quit_nested = nested.MakeQuitClosure();
      // A fault shows as a wrong order, not as a hang.
      executor_.task_runner()->PostDelayedTask(
          FROM_HERE, quit_nested, base::TimeDelta::FromMilliseconds(5000));
      nested.Run();
      log_.push_back("nested loop done");
    } else {
      quit_nested.Run();
    }
    return true;
  };
  auto connector = MakeConnector();
  Send(1);
  Send(2);
  connector->StartReceiving(executor_.task_runner(), false);
  RunUntilIdle();
  EXPECT_EQ(log_, (std::vector<std::string>{"m1", "m2", "nested loop done"}));
}

TEST_F(ConnectorTest, PeerClosingAfterTwoMessagesDeliversBothThenOneError) {
  auto connector = MakeConnector();
  Send(1);
  Send(2);
  remote_.reset();
  connector->StartReceiving(executor_.task_runner(), false);
  RunUntilIdle();
  EXPECT_EQ(log_, (std::vector<std::string>{"m1", "m2", "error"}));
  EXPECT_TRUE(connector->encountered_error());

  Message late = MakeConnectorMessage(9);
  EXPECT_FALSE(connector->Accept(&late));  // Failed: nothing is sent.
}

TEST_F(ConnectorTest, WritesToAClosedPeerAreDroppedSilently) {
  auto connector = MakeConnector();
  connector->StartReceiving(executor_.task_runner(), false);
  Message first = MakeConnectorMessage(1);
  EXPECT_TRUE(connector->Accept(&first));
  SystemHandle read = 0;
  ASSERT_EQ(ReadMessageFromPipe(remote_.get().value(), nullptr, &read),
            kSystemResultOk);
  DestroyMessageObject(read);
  remote_.reset();
  Message second = MakeConnectorMessage(2);
  EXPECT_TRUE(connector->Accept(&second));
  Message third = MakeConnectorMessage(3);
  EXPECT_TRUE(connector->Accept(&third));
}

TEST_F(ConnectorTest, RaiseErrorWhilePausedWaitsForResume) {
  auto connector = MakeConnector();
  connector->StartReceiving(executor_.task_runner(), false);
  connector->PauseReceiving();
  connector->RaiseError();
  RunUntilIdle();
  EXPECT_TRUE(log_.empty());
  EXPECT_FALSE(connector->encountered_error());
  connector->ResumeReceiving();
  EXPECT_TRUE(log_.empty());  // Later, not from inside ResumeReceiving.
  RunUntilIdle();
  EXPECT_EQ(log_, std::vector<std::string>{"error"});
}

// Headers the peer got wrong, and a message the receiver refuses: the pipe
// is reset and the error handler runs once; nothing after is dispatched.
TEST_F(ConnectorTest, BadHeadersAndRefusedMessagesFailTheConnection) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  auto header = [](uint32_t size, uint32_t version, uint32_t flags) {
    std::vector<uint8_t> bytes(size < 24 ? 24 : size, 0);
    std::memcpy(&bytes[0], &size, 4);
    std::memcpy(&bytes[4], &version, 4);
    std::memcpy(&bytes[16], &flags, 4);
    return bytes;
  };
  const Case cases[] = {
      {"version 1 in 24 bytes", header(24, 1, 0)},
      {"version 0 with is-response", header(24, 0, 2)},
      {"both response flags", header(32, 1, 3)},
      {"refused by the receiver", header(24, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    ASSERT_EQ(CreateMessagePipe(&local_, &remote_), kSystemResultOk);
    on_message_ = [this](Message*) {
      log_.push_back("refused");
      return false;
    };
    auto connector = MakeConnector();
    WriteRaw(remote_.get().value(), c.bytes);
    Send(7);
    connector->StartReceiving(executor_.task_runner(), false);
    RunUntilIdle();
    const bool refused = std::string(c.what) == "refused by the receiver";
    const std::vector<std::string> expected =
        refused ? std::vector<std::string>{"refused", "error"}
                : std::vector<std::string>{"error"};
    EXPECT_EQ(log_, expected);
    EXPECT_TRUE(connector->encountered_error());
  }
}

// The blocking read of one message: a message written later by another
// thread is dispatched; once the peer is gone the connection fails.
TEST_F(ConnectorTest, WaitForOneMessageBlocksForTheNextMessage) {
  auto connector = MakeConnector();
  connector->StartReceiving(executor_.task_runner(), false);
  std::thread writer([this] {
    ::Sleep(30);
    Send(5);
  });
  EXPECT_TRUE(connector->WaitForOneMessage());
  writer.join();
  EXPECT_EQ(log_, std::vector<std::string>{"m5"});

  remote_.reset();
  EXPECT_FALSE(connector->WaitForOneMessage());
  EXPECT_EQ(log_, (std::vector<std::string>{"m5", "error"}));
  EXPECT_FALSE(connector->WaitForOneMessage());
}

TEST_F(ConnectorTest, DispatchThatDestroysTheConnectorTouchesNothingAfter) {
  std::unique_ptr<Connector> connector = MakeConnector();
  on_message_ = [&connector](Message*) {
    connector.reset();
    return true;
  };
  Send(1);
  Send(2);
  connector->StartReceiving(executor_.task_runner(), false);
  RunUntilIdle();
  EXPECT_EQ(connector, nullptr);
}

TEST_F(ConnectorTest, TakePipeCancelsQueuedDispatches) {
  auto connector = MakeConnector();
  on_message_ = [this, &connector](Message* message) {
    log_.push_back("m" + std::to_string(message->name()));
    // Two dispatch tasks will be queued after this message.
    if (message->name() == 1) {
      executor_.task_runner()->PostTask(
          FROM_HERE, base::BindOnce(
                         [](std::unique_ptr<Connector>* connector,
                            ScopedMessagePipeHandle* taken) {
                           *taken = (*connector)->TakePipe();
                         },
                         &connector, &taken_));
    }
    return true;
  };
  Send(1);
  Send(2);
  Send(3);
  connector->StartReceiving(executor_.task_runner(), false);
  RunUntilIdle();
  // The pipe was taken before the two queued dispatches ran.
  EXPECT_EQ(log_, std::vector<std::string>{"m1"});
  EXPECT_TRUE(taken_.is_valid());
  EXPECT_FALSE(connector->encountered_error());
}

}  // namespace
}  // namespace conduit
