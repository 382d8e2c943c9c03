/*
 * Exercises `PipeMessage` both directly and through the message pipe API. The tests cover buffer
 * growth and the capacity rule, handing handles out once, lazy serialization through a context and
 * through a node-transport box, data pipes travelling with their portals, and an unserialized
 * message coming back as the same object inside the process. Each test first makes sure this
 * process has a broker node, which pipes and boxes need. `LazyContext` counts how often the
 * context's serializer and destroyer run, and the tests check those counts after each step.
 */
#include "conduit/core/pipe_message.h"

#include <cstring>
#include <string>

#include "conduit/core/message_pipe_api.h"
#include "conduit/core/test/process_node.h"
#include "gtest/gtest.h"

namespace conduit::core {
namespace {

using portalnet::ApiHandle;
using portalnet::kResultFailedPrecondition;
using portalnet::kResultNotFound;
using portalnet::kResultOk;
using portalnet::kResultResourceExhausted;

// Shorthand for the message pipe system API that the end-to-end tests go through.
const MessagePipeSystemApi& MessageApi() { return GetMessagePipeSystemApi(); }

class PipeMessageTest : public testing::Test {
 protected:
  // Runs before every test; only the first call in the process sets up the node.
  void SetUp() override { test::EnsureProcessNode(); }
};

TEST_F(PipeMessageTest, BufferGrowth) {
  PipeMessage reserved;
  uint32_t capacity = 0;
  // Reserving 10 bytes on an empty message gives 32, the smallest buffer `ReserveCapacity` hands
  // out.
  EXPECT_EQ(reserved.ReserveCapacity(10, &capacity), kResultOk);
  EXPECT_EQ(capacity, 32u);
  void* buffer = nullptr;
  // Five bytes fit in the 32 reserved, so the buffer and its capacity stay as they are.
  EXPECT_EQ(reserved.AppendData(5, nullptr, 0, &buffer, &capacity, false),
            kResultOk);
  EXPECT_EQ(capacity, 32u);
  // Once the message holds data, reserving again is refused.
  EXPECT_EQ(reserved.ReserveCapacity(10, &capacity), kResultFailedPrecondition);

  PipeMessage appended;
  // On an empty message `NextCapacity(0, 0, 40, ...)` doubles a base of 0, which is below 40, so
  // the buffer gets exactly 40.
  EXPECT_EQ(appended.AppendData(40, nullptr, 0, &buffer, &capacity, false),
            kResultOk);
  EXPECT_EQ(capacity, 40u);
  std::memcpy(buffer, "0123456789", 10);
  // 40 bytes are held and 50 are needed. Capacity and data size are both 40, so either growth mode
  // doubles to 80, and the result does not depend on the feature state. `commit` fixes the size at
  // 50.
  EXPECT_EQ(appended.AppendData(10, nullptr, 0, &buffer, &capacity, true),
            kResultOk);
  EXPECT_EQ(capacity, 80u);
  EXPECT_EQ(std::memcmp(buffer, "0123456789", 10), 0);  // Kept across growth.
  EXPECT_EQ(appended.data().size(), 50u);
  // After a commit the size is fixed and any further append is refused.
  EXPECT_EQ(appended.AppendData(1, nullptr, 0, &buffer, &capacity, false),
            kResultFailedPrecondition);

  // Checks the growth rule directly: the capacity stays when it already holds `needed`, else it
  // becomes the larger of `needed` and twice the base.
  struct Case {
    uint64_t capacity, data_size, needed;
    bool geometric;
    uint64_t expected;
  } cases[] = {
      {100, 0, 150, false, 150},  // Twice the data size (0) is smaller.
      {100, 0, 150, true, 200},
      {40, 40, 50, false, 80},
      {64, 10, 40, false, 64},  // Big enough already.
  };
  // The message prints the inputs so that a failing case can be told apart.
  for (const auto& c : cases) {
    EXPECT_EQ(PipeMessage::NextCapacity(c.capacity, c.data_size, c.needed,
                                        c.geometric),
              c.expected)
        << c.capacity << " " << c.needed << " " << c.geometric;
  }
}

TEST_F(PipeMessageTest, GetDataHandsHandlesOutOnce) {
  ApiHandle a = 0, b = 0;
  ASSERT_EQ(MessageApi().CreateMessagePipe(nullptr, &a, &b), kResultOk);
  PipeMessage message;
  void* data = nullptr;
  uint32_t num_bytes = 0;
  // Before a size is committed, `GetData` has nothing to hand out.
  EXPECT_EQ(message.GetData(&data, &num_bytes, nullptr, nullptr, false),
            kResultFailedPrecondition);  // Not committed.
  const ApiHandle handles[] = {a, b};
  // The message takes over `a` and `b`; a null capacity pointer is accepted here.
  ASSERT_EQ(message.AppendData(3, handles, 2, &data, nullptr, true), kResultOk);

  ApiHandle out[2] = {};
  uint32_t count = 1;
  // Room for 1 of 2 handles fails, reports the count 2 and takes nothing, so a later call may
  // still take them.
  EXPECT_EQ(message.GetData(&data, &num_bytes, out, &count, true),
            kResultResourceExhausted);
  EXPECT_EQ(count, 2u);
  // Reading only the bytes works whatever the state of the handles.
  EXPECT_EQ(message.GetData(&data, &num_bytes, nullptr, nullptr, false),
            kResultOk);
  EXPECT_EQ(message.GetData(&data, &num_bytes, out, &count, true), kResultOk);
  EXPECT_EQ(num_bytes, 3u);
  EXPECT_EQ(out[0], a);
  EXPECT_EQ(out[1], b);
  // The handles can be taken only once; a second take is refused.
  EXPECT_EQ(message.GetData(&data, &num_bytes, out, &count, true),
            kResultNotFound);
  // The bytes stay readable after the handles are gone.
  EXPECT_EQ(message.GetData(&data, &num_bytes, nullptr, nullptr, false),
            kResultOk);
  // Taking the handles gave ownership back to the test, so the test closes them.
  MessageApi().Close(a);
  MessageApi().Close(b);
}

struct LazyContext {
  int serialized = 0;
  int destroyed = 0;
};
// Acts as the serializer: it is called with the message's address, counts the call and fills in 5
// committed bytes.
void SerializeLazy(uintptr_t message, uintptr_t context) {
  ++reinterpret_cast<LazyContext*>(context)->serialized;
  void* buffer = nullptr;
  PipeMessage::FromHandle(message)->AppendData(5, nullptr, 0, &buffer, nullptr,
                                               true);
  std::memcpy(buffer, "lazy!", 5);
}
// Acts as the destroyer; it only counts the call.
void DestroyLazy(uintptr_t context) {
  ++reinterpret_cast<LazyContext*>(context)->destroyed;
}

TEST_F(PipeMessageTest, ContextAndSerialization) {
  LazyContext lazy;
  {
    PipeMessage message;
    // With no context there is no serializer to run.
    EXPECT_EQ(message.Serialize(), kResultNotFound);
    EXPECT_EQ(message.SetContext(reinterpret_cast<uintptr_t>(&lazy),
                                 &SerializeLazy, &DestroyLazy),
              kResultOk);
    // A second non-zero context is refused while one is set.
    EXPECT_EQ(message.SetContext(1, nullptr, nullptr),
              portalnet::kResultAlreadyExists);
    uint32_t capacity = 0;
    // A message with a context cannot get a buffer as well.
    EXPECT_EQ(message.ReserveCapacity(8, &capacity), kResultFailedPrecondition);
    // Serializing runs the serializer once, then destroys the context and clears it, leaving only
    // the bytes.
    EXPECT_EQ(message.Serialize(), kResultOk);
    EXPECT_EQ(lazy.serialized, 1);
    EXPECT_EQ(lazy.destroyed, 1);
    EXPECT_FALSE(message.has_context());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(message.data().data()),
                          message.data().size()),
              "lazy!");
    // Now that the message holds data, neither serializing again nor setting a context is allowed.
    EXPECT_EQ(message.Serialize(), kResultFailedPrecondition);
    EXPECT_EQ(message.SetContext(1, nullptr, nullptr),
              kResultFailedPrecondition);
  }
  // The context was already destroyed by `Serialize`, so destroying the message does not destroy
  // it again.
  EXPECT_EQ(lazy.destroyed, 1);

  // An unserialized message dropped unsent has its context destroyed.
  LazyContext dropped;
  {
    PipeMessage message;
    // The message is dropped unsent, so its serializer never runs but its destroyer does.
    message.SetContext(reinterpret_cast<uintptr_t>(&dropped), &SerializeLazy,
                       &DestroyLazy);
  }
  EXPECT_EQ(dropped.serialized, 0);
  EXPECT_EQ(dropped.destroyed, 1);
}

TEST_F(PipeMessageTest, BoxedMessageSerializesWhenItMustLeave) {
  LazyContext lazy;
  auto message = std::make_unique<PipeMessage>();
  message->SetContext(reinterpret_cast<uintptr_t>(&lazy), &SerializeLazy,
                      &DestroyLazy);
  // From here on the box owns the message.
  const ApiHandle box = PipeMessage::BoxMessage(std::move(message));
  ASSERT_NE(box, 0u);
  portalnet::BoxContents contents = {};
  contents.size = sizeof(contents);
  // Peeking reads what the box holds without taking it out.
  ASSERT_EQ(GetNodeTransportApi().Unbox(box, portalnet::kUnboxPeek, nullptr,
                                        &contents),
            kResultOk);
  ASSERT_EQ(contents.type, portalnet::kBoxContentsApplicationObject);
  auto serializer = reinterpret_cast<portalnet::ApplicationObjectSerializer>(
      contents.serializer);

  // The node transport's probe, then its sizing call, then the copy.
  EXPECT_EQ(serializer(contents.object, 0, nullptr, nullptr, nullptr, nullptr,
                       nullptr),
            kResultResourceExhausted);
  size_t num_bytes = 0;
  size_t num_handles = 0;
  // The sizing call reports 5 bytes and no handles, so the message has been serialized by this
  // point.
  EXPECT_EQ(serializer(contents.object, 0, nullptr, nullptr, &num_bytes,
                       nullptr, &num_handles),
            kResultResourceExhausted);
  EXPECT_EQ(num_bytes, 5u);
  EXPECT_EQ(num_handles, 0u);
  // A buffer of exactly the reported size lets the third call copy the bytes.
  char bytes[5];
  EXPECT_EQ(serializer(contents.object, 0, nullptr, bytes, &num_bytes, nullptr,
                       &num_handles),
            kResultOk);
  EXPECT_EQ(std::string(bytes, 5), "lazy!");
  // Across all three calls the serializer and the destroyer each ran once.
  EXPECT_EQ(lazy.serialized, 1);
  EXPECT_EQ(lazy.destroyed, 1);
  // Closing the box destroys the boxed message.
  EXPECT_EQ(MessageApi().Close(box), kResultOk);
}

// Writes a message carrying `handles` with `text` on `pipe`.
void WriteWithHandles(ApiHandle pipe, const std::string& text,
                      std::vector<ApiHandle> handles) {
  MessageHandle message = 0;
  ASSERT_EQ(MessageApi().CreateMessage(nullptr, &message), kResultOk);
  void* buffer = nullptr;
  // Options that commit the size in the same call as the append.
  const ApiOptions commit = {sizeof(ApiOptions), kOptionsFlag0};
  ASSERT_EQ(
      MessageApi().AppendMessageData(
          message, static_cast<uint32_t>(text.size()), handles.data(),
          static_cast<uint32_t>(handles.size()), &commit, &buffer, nullptr),
      kResultOk);
  // The buffer is written after the append and before the write, while the message still owns it.
  std::memcpy(buffer, text.data(), text.size());
  ASSERT_EQ(MessageApi().WriteMessage(pipe, message, nullptr), kResultOk);
}

TEST_F(PipeMessageTest, DataPipesTravelWithTheirPortals) {
  ApiHandle a = 0, b = 0;
  ASSERT_EQ(MessageApi().CreateMessagePipe(nullptr, &a, &b), kResultOk);
  // Makes two data pipe ends and one message pipe end to send, and returns the other message pipe
  // end as well.
  auto make_handles = [] {
    std::vector<ApiHandle> handles(3);
    ApiHandle other = 0;
    EXPECT_EQ(MessageApi().CreateDataPipe(nullptr, &handles[0], &handles[1]),
              kResultOk);
    EXPECT_EQ(MessageApi().CreateMessagePipe(nullptr, &handles[2], &other),
              kResultOk);
    return std::make_pair(handles, other);
  };

  // On the pipe itself the portals ride at the end of the list.
  auto [first, first_other] = make_handles();
  WriteWithHandles(a, "raw", first);
  ApiHandle parcel = 0;
  // Reads the raw parcel from the node transport, without going through `PipeMessage`.
  ASSERT_EQ(
      GetNodeTransportApi().Get(b, portalnet::kGetPartial, nullptr, nullptr,
                                nullptr, nullptr, nullptr, &parcel),
      kResultOk);
  const void* bytes = nullptr;
  size_t num_bytes = 0;
  size_t num_handles = 0;
  uintptr_t transaction = 0;
  // Passing no handle buffer makes `BeginGet` fail with `kResultResourceExhausted` and report the
  // handle count.
  EXPECT_EQ(
      GetNodeTransportApi().BeginGet(parcel, 0, nullptr, &bytes, &num_bytes,
                                     nullptr, &num_handles, &transaction),
      kResultResourceExhausted);
  // Three handles sent plus one portal for each of the two data pipe ends, appended after them.
  EXPECT_EQ(num_handles, 5u);
  // Closing the parcel closes the handles it still holds.
  GetNodeTransportApi().Close(parcel, 0, nullptr);

  // Read through the API, the pipes have their portals again.
  auto [second, second_other] = make_handles();
  WriteWithHandles(a, "message", second);
  MessageHandle read = 0;
  ASSERT_EQ(MessageApi().ReadMessage(b, nullptr, &read), kResultOk);
  void* data = nullptr;
  uint32_t size = 0;
  ApiHandle handles[8] = {};
  uint32_t count = 8;
  ASSERT_EQ(
      MessageApi().GetMessageData(read, nullptr, &data, &size, handles, &count),
      kResultOk);
  EXPECT_EQ(std::string(static_cast<char*>(data), size), "message");
  // The portals are given back to their pipes and removed from the list, leaving the 3 handles
  // that were sent.
  ASSERT_EQ(count, 3u);
  MessageApi().DestroyMessage(read);

  uint32_t n = 4;
  // The data pipe ends work after the trip, so each end got its own portal back.
  EXPECT_EQ(MessageApi().WriteData(handles[0], "data", &n, nullptr), kResultOk);
  char text[4];
  EXPECT_EQ(MessageApi().ReadData(handles[1], nullptr, text, &n), kResultOk);
  EXPECT_EQ(std::string(text, n), "data");
  // The message pipe end that was sent still reaches its peer.
  WriteWithHandles(second_other, "hi", {});
  ASSERT_EQ(MessageApi().ReadMessage(handles[2], nullptr, &read), kResultOk);
  MessageApi().DestroyMessage(read);

  for (ApiHandle h :
       {a, b, first_other, second_other, handles[0], handles[1], handles[2]}) {
    MessageApi().Close(h);
  }
}

TEST_F(PipeMessageTest, ADataPipeWithoutItsPortalIsDropped) {
  // A writer that put the pipe alone, without its portal after it: the
  // pipe must not take itself, or another box, as its portal.
  ApiHandle a = 0, b = 0, producer = 0, consumer = 0;
  ASSERT_EQ(MessageApi().CreateMessagePipe(nullptr, &a, &b), kResultOk);
  ASSERT_EQ(MessageApi().CreateDataPipe(nullptr, &producer, &consumer),
            kResultOk);
  // Puts the consumer through the node transport directly, with no portal after it.
  ASSERT_EQ(GetNodeTransportApi().Put(a, "x", 1, &consumer, 1, 0, nullptr),
            kResultOk);
  MessageHandle read = 0;
  ASSERT_EQ(MessageApi().ReadMessage(b, nullptr, &read), kResultOk);
  void* data = nullptr;
  uint32_t size = 0;
  ApiHandle handles[2] = {};
  uint32_t count = 2;
  ASSERT_EQ(
      MessageApi().GetMessageData(read, nullptr, &data, &size, handles, &count),
      kResultOk);
  EXPECT_EQ(count, 2u);  // Untouched: no handle came out.
  EXPECT_EQ(handles[0], 0u);
  MessageApi().DestroyMessage(read);
  // The consumer was closed with the list: the producer sees it gone.
  SignalsState state;
  // The producer's state shows the consumer was closed rather than passed on.
  ASSERT_EQ(MessageApi().QuerySignals(producer, &state), kResultOk);
  EXPECT_EQ(state.satisfied_signals, kSignalPeerClosed);
  for (ApiHandle h : {a, b, producer}) MessageApi().Close(h);
}

TEST_F(PipeMessageTest, UnserializedMessageStaysInProcess) {
  ApiHandle a = 0, b = 0;
  ASSERT_EQ(MessageApi().CreateMessagePipe(nullptr, &a, &b), kResultOk);
  LazyContext lazy;
  MessageHandle message = 0;
  ASSERT_EQ(MessageApi().CreateMessage(nullptr, &message), kResultOk);
  ASSERT_EQ(MessageApi().SetMessageContext(
                message, reinterpret_cast<uintptr_t>(&lazy), &SerializeLazy,
                &DestroyLazy, nullptr),
            kResultOk);
  ASSERT_EQ(MessageApi().WriteMessage(a, message, nullptr), kResultOk);
  MessageHandle read = 0;
  ASSERT_EQ(MessageApi().ReadMessage(b, nullptr, &read), kResultOk);
  // The reader gets back the very handle that was written, so the message was never serialized.
  EXPECT_EQ(read, message);
  uintptr_t context = 0;
  EXPECT_EQ(MessageApi().GetMessageContext(read, nullptr, &context), kResultOk);
  EXPECT_EQ(context, reinterpret_cast<uintptr_t>(&lazy));
  EXPECT_EQ(MessageApi().DestroyMessage(read), kResultOk);
  // Destroying the read message destroys the context; the serializer never ran.
  EXPECT_EQ(lazy.serialized, 0);
  EXPECT_EQ(lazy.destroyed, 1);
  MessageApi().Close(a);
  MessageApi().Close(b);
}

}  // namespace
}  // namespace conduit::core
