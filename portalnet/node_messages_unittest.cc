/*
 * Exercises the receive path end to end over a LinkTransport pair built on the test driver, with a
 * RecordingHandler listening on receiver_. Tests either transmit typed messages from sender_ or
 * hand crafted byte vectors straight to the receiver through Deliver. They then check the result
 * code, what the handler recorded, and that every driver handle is closed exactly once. Byte
 * offsets in the cases count from the start of the message. The 24-byte message header comes
 * first, so a params field at offset n sits at 24 + n.
 */
#include "portalnet/node_messages.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/memory/ref_ptr.h"
#include "gtest/gtest.h"
#include "portalnet/link_transport.h"
#include "portalnet/test/test_driver.h"

namespace portalnet {
namespace {

using test::TestDriver;

// Records what reached it; accepts the types the tests send.
class RecordingHandler : public NodeMessageHandler {
 public:
  bool OnGreetNonBroker(msg::GreetNonBroker& m) override {
    ids.push_back(m.id());
    // features starts as all ones, so a recorded 0 shows the message was read without a features
    // list.
    features = m.GetFeatures(1, m.params().features);
    broker_name = m.params().broker_name;
    // The object is released from the message and kept as a raw handle, which TearDown closes.
    object = m.TakeDriverObject(m.params().buffer).Release();
    return true;
  }
  bool OnIntroduce(msg::Introduce& m) override {
    ids.push_back(m.id());
    return true;
  }
  bool OnDisconnectRoute(msg::DisconnectRoute& m) override {
    ids.push_back(m.id());
    sublink = m.params().sublink;
    return true;
  }
  bool OnWelcomeReferredNode(msg::WelcomeReferredNode& m) override {
    ids.push_back(m.id());
    return true;
  }
  bool OnTransferParcel(msg::TransferParcel& m) override {
    ids.push_back(m.id());
    data = m.GetArrayView<uint8_t>(m.params().parcel_data).size();
    return true;
  }
  bool OnShareBlockBuffer(msg::ShareBlockBuffer& m) override {
    ids.push_back(m.id());
    object = m.TakeDriverObject(m.params().buffer).Release();
    return true;
  }
  bool OnRelayedFromNode(msg::RelayedFromNode& m) override {
    // The relay is unwrapped by DispatchRelayedMessage, which calls back into this handler with
    // the inner message.
    return DispatchRelayedMessage(*this, m);
  }

  std::vector<uint8_t> ids;
  LinkFeatures features = ~0ull;
  NodeName broker_name;
  uint64_t sublink = 0;
  size_t data = 0;
  DriverHandle object = 0;
};

class NodeMessagesTest : public testing::Test {
 protected:
  void SetUp() override {
    // CreatePair gives two connected transports, so a message transmitted on sender_ arrives at
    // receiver_.
    auto pair =
        LinkTransport::CreatePair(TestDriver::Table(), nullptr, nullptr);
    sender_ = std::move(pair.first);
    receiver_ = std::move(pair.second);
    handler_ = base::RefPtr<RecordingHandler>(new RecordingHandler());
    receiver_->set_listener(handler_);
    ASSERT_EQ(receiver_->Activate(), kResultOk);
  }
  void TearDown() override {
    receiver_->Deactivate();
    // Closes the handle that a handler released from a message.
    if (handler_->object)
      TestDriver::Table().Close(handler_->object, 0, nullptr);
  }

  // Hands raw bytes to the receiver as the peer's message.
  ResultCode Deliver(const std::vector<uint8_t>& bytes,
                     const std::vector<DriverHandle>& handles = {}) {
    // Bypasses sender_, so malformed bytes reach the receive path unchanged. The result is the
    // receiver's verdict, with kResultInvalidArgument for a rejected message.
    return TestDriver::Deliver(receiver_->driver_handle(), bytes, handles);
  }

  static std::vector<uint8_t> Bytes(const NodeMessage& message) {
    return {message.data().begin(), message.data().end()};
  }
  template <typename T>
  static void Put(std::vector<uint8_t>& bytes, size_t offset, T value) {
    // Overwrites one field of an otherwise valid message at a byte offset, in host byte order.
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
  }

  base::RefPtr<LinkTransport> sender_;
  base::RefPtr<LinkTransport> receiver_;
  base::RefPtr<RecordingHandler> handler_;
};

TEST_F(NodeMessagesTest, RoundTripCarriesFieldsArraysAndObjects) {
  msg::GreetNonBroker greet;
  greet.params().broker_name = NodeName{0x1122, 0x3344};
  // The object goes into the message's object list and its index into buffer. Its contents and
  // token count are checked after receipt.
  greet.params().buffer = greet.AppendDriverObject(OwnedDriverHandle(
      &TestDriver::Table(), TestDriver::CreateBlob("region", 2)));
  // One uint64 element; AllocateArray returns the offset that the features field stores.
  const uint32_t features = greet.AllocateArray(sizeof(uint64_t), 1);
  greet.params().features = features;
  greet.GetArrayView<uint64_t>(features)[0] = kFeatureLocalIdAllocation;

  ASSERT_EQ(sender_->Transmit(greet), kResultOk);
  EXPECT_EQ(TestDriver::LastDeliveryResult(), kResultOk);
  ASSERT_EQ(handler_->ids, std::vector<uint8_t>{0});
  EXPECT_EQ(handler_->broker_name, (NodeName{0x1122, 0x3344}));
  EXPECT_EQ(handler_->features, kFeatureLocalIdAllocation);
  EXPECT_EQ(TestDriver::BlobData(handler_->object), "region");
  EXPECT_EQ(TestDriver::BlobTokens(handler_->object), 2u);
}

TEST_F(NodeMessagesTest, ObjectThatCannotBeSerialisedFailsTheSend) {
  msg::ShareBlockBuffer share;
  const DriverHandle blob =
      TestDriver::CreateBlob("x", 0, TestDriver::BlobKind::kUnserializable);
  share.params().buffer =
      share.AppendDriverObject(OwnedDriverHandle(&TestDriver::Table(), blob));
  // An unserializable object makes the send fail up front with kResultFailedPrecondition, and
  // nothing reaches the handler.
  EXPECT_FALSE(share.CanTransmitOn(*sender_));
  EXPECT_EQ(sender_->Transmit(share), kResultFailedPrecondition);
  EXPECT_TRUE(handler_->ids.empty());

  msg::ShareBlockBuffer relayed;
  relayed.params().buffer = relayed.AppendDriverObject(OwnedDriverHandle(
      &TestDriver::Table(),
      TestDriver::CreateBlob("y", 0, TestDriver::BlobKind::kNeedsBroker)));
  // An object that needs a broker cannot go directly over this transport either.
  EXPECT_FALSE(relayed.CanTransmitOn(*sender_));
}

TEST_F(NodeMessagesTest, HeaderAndParamsChecks) {
  // 16 bytes of params: the 8-byte params header and the sublink.
  msg::DisconnectRoute route;  // 24 + 16 bytes
  route.params().sublink = 9;
  const std::vector<uint8_t> valid = Bytes(route);

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    ResultCode expected;
  };
  std::vector<Case> cases;
  cases.push_back({"valid", valid, kResultOk});
  cases.push_back({"23 bytes",
                   std::vector<uint8_t>(valid.begin(), valid.begin() + 23),
                   kResultInvalidArgument});
  {
    // Version 0 must have exactly 24 header bytes.
    std::vector<uint8_t> b(valid);
    // Widens the header from 24 to 32 bytes by inserting zeros before the params. Byte 0 is the
    // header size and byte 1 the header version.
    b.insert(b.begin() + 24, 8, 0);
    b[0] = 32;
    cases.push_back({"version 0, header 32", b, kResultInvalidArgument});
    b[1] = 1;
    cases.push_back({"version 1, header 32", b, kResultOk});
  }
  {
    std::vector<uint8_t> b(valid);
    // A 28-byte header is rejected even at version 1.
    b[0] = 28;
    b[1] = 1;
    cases.push_back({"header 28", b, kResultInvalidArgument});
  }
  {
    std::vector<uint8_t> b(valid);
    // Offset 24 holds the params size, validly 16. A size of 12 is not a multiple of 8, 24 reaches
    // past the 40-byte message, and 8 leaves no room for the sublink.
    Put<uint32_t>(b, 24, 12);
    cases.push_back(
        {"params size not a multiple of 8", b, kResultInvalidArgument});
    Put<uint32_t>(b, 24, 24);
    cases.push_back({"params size past the end", b, kResultInvalidArgument});
    Put<uint32_t>(b, 24, 8);
    cases.push_back({"version 0 incomplete", b, kResultInvalidArgument});
  }
  {
    std::vector<uint8_t> b(valid);
    // Id 8 is unassigned and is accepted without dispatch. Id 36 is assigned, but this handler
    // keeps the default OnFlushRoute, which answers false.
    b[2] = 8;
    cases.push_back({"unassigned id", b, kResultOk});
    b[2] = 36;  // FlushRoute: not expected by this handler.
    cases.push_back({"unexpected type", b, kResultInvalidArgument});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handler_->ids.clear();
    EXPECT_EQ(Deliver(c.bytes), c.expected);
  }
  handler_->ids.clear();
  // cases[3] is the version-1 message with the 32-byte header.
  ASSERT_EQ(Deliver(cases[3].bytes), kResultOk);
  EXPECT_EQ(handler_->sublink, 9u);  // Params start after the longer header.
}

TEST_F(NodeMessagesTest, LaterVersionsArePresentOnlyWhenWhole) {
  msg::GreetNonBroker greet;
  greet.params().buffer = kNoDriverObject;
  const uint32_t features = greet.AllocateArray(sizeof(uint64_t), 3);
  greet.params().features = features;
  greet.GetArrayView<uint64_t>(features)[0] = 1;
  greet.GetArrayView<uint64_t>(features)[1] = 6;
  const std::vector<uint8_t> valid = Bytes(greet);

  struct Case {
    uint32_t params_size;
    ResultCode expected;
    LinkFeatures features;
  };
  // A params size of 64 holds both versions. 56 ends before features, so version 1 is absent and
  // features read as 0. 48 cuts into version 0, which spans [8, 56).
  const Case cases[] = {
      {64, kResultOk, 1},  // only the first element counts
      {56, kResultOk, 0},
      {60, kResultInvalidArgument, 0},  // not a multiple of 8
      {48, kResultInvalidArgument, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params_size);
    std::vector<uint8_t> b(valid);
    Put<uint32_t>(b, 24, c.params_size);
    handler_->features = ~0ull;
    EXPECT_EQ(Deliver(b), c.expected);
    if (c.expected == kResultOk) {
      EXPECT_EQ(handler_->features, c.features);
    }
  }

  // An array offset of 0 reads as no list.
  std::vector<uint8_t> b(valid);
  // Offset 56 in the params is the features field.
  Put<uint32_t>(b, 24 + 56, 0);
  EXPECT_EQ(Deliver(b), kResultOk);
  EXPECT_EQ(handler_->features, 0u);
}

TEST_F(NodeMessagesTest, FieldKindsAreChecked) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    ResultCode expected;
  };
  std::vector<Case> cases;
  {
    msg::Introduce introduce;
    introduce.params().transport = kNoDriverObject;
    introduce.params().buffer = kNoDriverObject;
    const std::vector<uint8_t> valid = Bytes(introduce);
    cases.push_back({"introduce", valid, kResultOk});
    std::vector<uint8_t> b(valid);
    // Params offsets 24 and 25 are link_side and remote_node_type.
    b[24 + 24] = 2;
    cases.push_back({"side 2", b, kResultInvalidArgument});
    b = valid;
    b[24 + 25] = 2;
    cases.push_back({"node type 2", b, kResultInvalidArgument});
    b = valid;
    // Offset 32 is transport; index 0 names an object the message does not carry.
    Put<uint32_t>(b, 24 + 32, 0);
    cases.push_back({"object index past the list", b, kResultInvalidArgument});
  }
  {
    msg::TransferParcel parcel;
    const uint32_t data = parcel.AllocateArray(1, 10);
    parcel.params().parcel_data = data;
    const std::vector<uint8_t> valid = Bytes(parcel);
    cases.push_back({"parcel", valid, kResultOk});
    std::vector<uint8_t> b(valid);
    // Raises the second word of the array header to 17, more than the room allocated for ten
    // bytes.
    Put<uint32_t>(b, data + 4, 17);  // 16 bytes of room
    cases.push_back({"array longer than its size", b, kResultInvalidArgument});
    b = valid;
    Put<uint32_t>(b, data, 0x1000);
    cases.push_back({"array past the message", b, kResultInvalidArgument});
    b = valid;
    // Offset 48 is parcel_data. Pointing it 4 bytes before the end leaves no room for the array
    // header.
    Put<uint32_t>(b, 24 + 48, static_cast<uint32_t>(valid.size() - 4));
    cases.push_back({"array header cut off", b, kResultInvalidArgument});
    b = valid;
    // Offsets 64 and 68 are the start and count of driver_objects, and the message carries no
    // objects.
    Put<uint32_t>(b, 24 + 64, 0);
    Put<uint32_t>(b, 24 + 68, 1);
    cases.push_back({"object range past the list", b, kResultInvalidArgument});
    b = valid;
    // 0xFFFFFFFF + 2 overflows 32 bits, so the range must not be accepted as a small wrapped one.
    Put<uint32_t>(b, 24 + 64, 0xFFFFFFFF);
    Put<uint32_t>(b, 24 + 68, 2);
    cases.push_back({"object range that wraps", b, kResultInvalidArgument});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Deliver(c.bytes), c.expected);
  }
}

TEST_F(NodeMessagesTest, DriverObjectsAreClaimedOnce) {
  // Three objects for the three object fields of a welcome.
  msg::WelcomeReferredNode welcome;
  // The three object fields sit at params offsets 68, 72 and 76 and receive object indices 0, 1
  // and 2.
  for (uint32_t* field : {&welcome.params().broker_link_buffer,
                          &welcome.params().referrer_transport,
                          &welcome.params().referrer_link_buffer}) {
    *field = welcome.AppendDriverObject(OwnedDriverHandle(
        &TestDriver::Table(), TestDriver::CreateBlob("o", 1)));
  }
  // Serialization writes the driver object table and yields the three transport handles.
  ASSERT_TRUE(welcome.SerializeForTransport(*sender_));
  const std::vector<uint8_t> valid = Bytes(welcome);
  const std::vector<DriverHandle> handles(welcome.transport_handles().begin(),
                                          welcome.transport_handles().end());
  ASSERT_EQ(handles.size(), 3u);
  const uint32_t table = welcome.header().driver_object_data_offset;
  auto fresh_handles = [] {
    return std::vector<DriverHandle>{
        TestDriver::CreateToken(), TestDriver::CreateToken(),
        TestDriver::CreateToken(), TestDriver::CreateToken()};
  };

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    ResultCode expected;
  };
  std::vector<Case> cases;
  cases.push_back({"valid", valid, kResultOk});
  std::vector<uint8_t> b(valid);
  // Offset 72 is referrer_transport.
  Put<uint32_t>(b, 24 + 72, 0);  // the same index as the broker buffer
  cases.push_back({"two fields, one object", b, kResultInvalidArgument});
  b = valid;
  // An object left unclaimed is accepted, and its handle is still closed.
  Put<uint32_t>(b, 24 + 72, kNoDriverObject);
  cases.push_back({"no object", b, kResultOk});
  b = valid;
  // table + 8 + 8 + 4 is where entry 1 names its first handle; pointing it at 0 makes two entries
  // share a handle.
  Put<uint16_t>(b, table + 8 + 8 + 4, 0);  // entry 1 takes entry 0's handle
  cases.push_back({"handles claimed twice", b, kResultInvalidArgument});
  b = valid;
  // Entry 2 asks for two handles starting at index 3, but only four, 0 to 3, are sent.
  Put<uint16_t>(b, table + 8 + 16 + 4, 3);
  Put<uint16_t>(b, table + 8 + 16 + 6, 2);
  cases.push_back({"handles past the list", b, kResultInvalidArgument});
  b = valid;
  Put<uint32_t>(b, table + 4, 200);
  cases.push_back({"table longer than its size", b, kResultInvalidArgument});
  b = valid;
  // Offset 16 of the message header is driver_object_data_offset. Pointing it at the end leaves no
  // room for the table.
  Put<uint32_t>(b, 16, static_cast<uint32_t>(valid.size()));
  cases.push_back({"table past the end", b, kResultInvalidArgument});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Four handles: the fourth is never claimed and must be closed, and
    // none may be closed twice.
    const size_t unknown_closes = TestDriver::NumUnknownCloses();
    // New handles each case, since every delivery consumes and closes the ones it is given.
    const std::vector<DriverHandle> sent = fresh_handles();
    EXPECT_EQ(Deliver(c.bytes, sent), c.expected);
    for (DriverHandle handle : sent) EXPECT_FALSE(TestDriver::IsOpen(handle));
    EXPECT_EQ(TestDriver::NumUnknownCloses(), unknown_closes);
  }
  // The original handles were never delivered.
  for (DriverHandle handle : handles)
    TestDriver::Table().Close(handle, 0, nullptr);
}

TEST_F(NodeMessagesTest, EnvelopeIsClosedWithTheMessage) {
  msg::DisconnectRoute route;
  // The envelope travels with the delivery and must be closed once the message has been handled.
  const DriverHandle envelope = TestDriver::CreateToken();
  EXPECT_EQ(TestDriver::Deliver(receiver_->driver_handle(), Bytes(route), {},
                                envelope),
            kResultOk);
  EXPECT_FALSE(TestDriver::IsOpen(envelope));
}

TEST_F(NodeMessagesTest, RelayedMessagesOfTwoKindsAreDispatched) {
  // Copies an inner message's bytes and an optional object into a RelayedFromNode and returns the
  // receiver's verdict. kResultInternal marks a failed send.
  auto relay = [&](const NodeMessage& inner, OwnedDriverHandle object) {
    msg::RelayedFromNode relayed;
    const std::vector<uint8_t> bytes = Bytes(inner);
    const uint32_t data = relayed.AllocateArray(1, bytes.size());
    relayed.params().data = data;
    std::memcpy(relayed.GetArrayView<uint8_t>(data).data(), bytes.data(),
                bytes.size());
    std::vector<OwnedDriverHandle> objects;
    if (object) objects.push_back(std::move(object));
    relayed.params().driver_objects = relayed.AppendDriverObjects(objects);
    return sender_->Transmit(relayed) == kResultOk
               ? TestDriver::LastDeliveryResult()
               : kResultInternal;
  };

  msg::ShareBlockBuffer share;
  // Index 0 of the relay's object range.
  share.params().buffer = 0;
  EXPECT_EQ(relay(share, OwnedDriverHandle(&TestDriver::Table(),
                                           TestDriver::CreateBlob("m", 0))),
            kResultOk);
  EXPECT_EQ(handler_->ids, std::vector<uint8_t>{14});
  EXPECT_EQ(TestDriver::BlobData(handler_->object), "m");

  msg::DisconnectRoute route;
  // DisconnectRoute is not a relayable type, so it is accepted but never dispatched.
  EXPECT_EQ(relay(route, OwnedDriverHandle()), kResultOk);
  EXPECT_EQ(handler_->ids, std::vector<uint8_t>{14});  // dropped

  msg::ShareBlockBuffer bad;
  bad.params().buffer = 1;  // the relay carries no second object
  // A malformed inner message makes the whole relay rejected.
  EXPECT_EQ(relay(bad, OwnedDriverHandle()), kResultInvalidArgument);
}

}  // namespace
}  // namespace portalnet
