// Pipe control messages built, carried through a real pipe, validated and
// read back.

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "conduit/core/test/process_node.h"
#include "conduit/public/c/system/thunks.h"
#include "conduit/public/cpp/bindings/pipe_control_message.h"
#include "conduit/public/cpp/bindings/pipe_control_message_handler.h"
#include "conduit/public/cpp/bindings/pipe_control_message_proxy.h"
#include "gtest/gtest.h"

namespace conduit {
namespace {

// Records each closed id and the latest reason, and counts flush pipes that arrived valid. Both
// hooks return true, so any false from `Accept` comes from the handler, not from the delegate.
class RecordingDelegate : public PipeControlDelegate {
 public:
  bool OnPeerEndpointClosed(
      InterfaceId id, const std::optional<DisconnectReason>& reason) override {
    closed.push_back(id);
    last_reason = reason;
    return true;
  }
  bool WaitForFlushToComplete(ScopedMessagePipeHandle flush_pipe) override {
    // Adding a bool to an int counts 1 for a valid pipe and 0 for an invalid one.
    flush_pipes += flush_pipe.is_valid();
    return true;
  }

  std::vector<InterfaceId> closed;
  std::optional<DisconnectReason> last_reason;
  int flush_pipes = 0;
};

class PipeControlMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::test::EnsureProcessNode();
    // The process node must exist before a pipe can be made. `writer_` and `reader_` are the two
    // ends `RoundTrip` writes to and reads from.
    ASSERT_EQ(CreateMessagePipe(&writer_, &reader_), kSystemResultOk);
  }

  // `message` as the peer reads it: written to a pipe and read back.
  Message RoundTrip(Message message) {
    // Handing over the message object sends it as the peer would receive it. The read returns a
    // new handle, which `FromMessageObject` wraps again.
    EXPECT_EQ(WriteMessageToPipe(writer_.get().value(),
                                 message.ReleaseMessageObject(), nullptr),
              kSystemResultOk);
    SystemHandle object = 0;
    EXPECT_EQ(ReadMessageFromPipe(reader_.get().value(), nullptr, &object),
              kSystemResultOk);
    return Message::FromMessageObject(object);
  }

  // Carries end `a` of a fresh pipe in a run-or-close message of `tag`. End `b` is destroyed on
  // return, so the carried pipe's peer is already closed.
  static Message WithFlush(RunOrClosePipeInput::Tag tag) {
    ScopedMessagePipeHandle a, b;
    EXPECT_EQ(CreateMessagePipe(&a, &b), kSystemResultOk);
    RunOrClosePipeInput input;
    input.tag = tag;
    input.pipe = std::move(a);
    return internal::BuildRunOrClosePipeMessage(std::move(input));
  }

  ScopedMessagePipeHandle writer_;
  ScopedMessagePipeHandle reader_;
  RecordingDelegate delegate_;
  // Members are built in declaration order, so `delegate_` exists before `handler_` takes its
  // address.
  PipeControlMessageHandler handler_{&delegate_};
};

TEST_F(PipeControlMessageTest, PeerClosedEventsCarryTheirIdAndReason) {
  Message plain =
      PipeControlMessageProxy::BuildPeerEndpointClosedMessage(5, std::nullopt);
  EXPECT_EQ(plain.interface_id(), kInvalidInterfaceId);
  EXPECT_EQ(plain.name(), kPipeControlMessageName);
  EXPECT_EQ(plain.flags(), 0u);
  EXPECT_EQ(plain.PayloadSize(), 48u);
  // A 9-byte description adds the reason struct and 8 + 9 bytes, padded.
  Message with_reason = PipeControlMessageProxy::BuildPeerEndpointClosedMessage(
      6, DisconnectReason{7, "shut down"});
  // The description takes 8 + 9 = 17 bytes, and 17 rounded up to a multiple of 8 is 24.
  EXPECT_EQ(with_reason.PayloadSize(), 48u + 24u + 24u);

  Message received = RoundTrip(std::move(with_reason));
  // Peeking reads the id without dispatching, so the delegate is only told once `Accept` runs.
  EXPECT_EQ(PipeControlMessageHandler::PeekPeerClosedId(received), 6u);
  EXPECT_TRUE(handler_.Accept(&received));
  EXPECT_EQ(delegate_.closed, std::vector<InterfaceId>{6});
  EXPECT_EQ(delegate_.last_reason, (DisconnectReason{7, "shut down"}));

  // The reasonless message goes second to show that `last_reason` is overwritten with nullopt
  // rather than kept from the earlier message.
  received = RoundTrip(std::move(plain));
  EXPECT_TRUE(handler_.Accept(&received));
  EXPECT_EQ(delegate_.last_reason, std::nullopt);
}

TEST_F(PipeControlMessageTest, FlushRequestsReachTheDelegateOrAreIgnored) {
  Message pause =
      RoundTrip(WithFlush(RunOrClosePipeInput::Tag::kPauseUntilFlushDone));
  EXPECT_EQ(PipeControlMessageHandler::PeekPeerClosedId(pause), std::nullopt);
  EXPECT_TRUE(handler_.Accept(&pause));
  // The pause request reached `WaitForFlushToComplete` with a valid pipe.
  EXPECT_EQ(delegate_.flush_pipes, 1);

  Message flush =
      RoundTrip(WithFlush(RunOrClosePipeInput::Tag::kAsyncFlushRequest));
  EXPECT_EQ(PipeControlMessageHandler::PeekPeerClosedId(flush), std::nullopt);
  EXPECT_TRUE(handler_.Accept(&flush));
  // The async flush request is accepted, but the count stays at 1, so it does not reach that hook.
  EXPECT_EQ(delegate_.flush_pipes, 1);
  EXPECT_TRUE(delegate_.closed.empty());
}

// What a misbehaving peer may send: each is refused (the router then
// closes the pipe) and nothing reaches the delegate.
TEST_F(PipeControlMessageTest, MalformedMessagesAreRefused) {
  // Each case overwrites part of a built message: the header flags, the union size and tag at
  // payload offsets 8 and 12, and optionally the handle index at 24 + 8.
  struct Case {
    const char* what;
    uint32_t flags;
    uint32_t union_size;
    uint32_t tag;
    bool drop_handle_index;
  };
  const Case cases[] = {
      {"expects-response flag", 1, 16, 0, false},
      {"is-response flag", 2, 16, 0, false},
      {"null union", 0, 0, 0, false},
      {"unknown tag", 0, 16, 3, false},
      {"pause without a handle", 0, 16, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the tag-1 case starts from a message that carries a handle; every other case starts
    // from a peer-closed message for id 5.
    Message message =
        c.tag == 1 ? WithFlush(RunOrClosePipeInput::Tag::kPauseUntilFlushDone)
                   : PipeControlMessageProxy::BuildPeerEndpointClosedMessage(
                         5, std::nullopt);
    message.header()->flags = c.flags;
    uint8_t* payload = message.GetMutablePayload();
    std::memcpy(payload + 8, &c.union_size, 4);
    std::memcpy(payload + 12, &c.tag, 4);
    if (c.drop_handle_index) {
      const uint32_t none = kInvalidHandleIndex;
      std::memcpy(payload + 24 + 8, &none, 4);
    }
    // The corrupted message is sent through the pipe so that the handler sees it as it would
    // arrive from a peer.
    Message received = RoundTrip(std::move(message));
    EXPECT_FALSE(handler_.Accept(&received));
  }
  EXPECT_TRUE(delegate_.closed.empty());
  EXPECT_EQ(delegate_.flush_pipes, 0);
}

TEST_F(PipeControlMessageTest, PeekFindsNothingOffTheControlInterface) {
  Message message =
      PipeControlMessageProxy::BuildPeerEndpointClosedMessage(5, std::nullopt);
  // The built message uses `kInvalidInterfaceId` as its interface id (see the first test). Id 0
  // moves it off that interface, so both checks reject it.
  message.set_interface_id(0);
  EXPECT_EQ(PipeControlMessageHandler::PeekPeerClosedId(message), std::nullopt);
  EXPECT_FALSE(PipeControlMessageHandler::IsPipeControlMessage(message));
}

}  // namespace
}  // namespace conduit
