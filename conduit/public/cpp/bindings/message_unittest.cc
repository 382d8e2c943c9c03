/*
 * Tests Message against the system message API inside one process node. It covers how a new
 * message lays out its version-3 header, payload and id array in a growable buffer, and how growth
 * keeps bytes already written. It also checks how handles and pending endpoints become indexes and
 * come back, and how associated endpoints are packed as ids and unpacked as handles. Raw message
 * objects and pipes come from the C thunks, and a fake controller records which ids it was asked
 * to associate, close or notify.
 */
#include "conduit/public/cpp/bindings/message.h"

#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "base/functional/callback.h"
#include "conduit/core/test/process_node.h"
#include "conduit/public/c/system/thunks.h"
#include "conduit/public/cpp/bindings/connection_group.h"
#include "conduit/public/cpp/bindings/endpoint_group_controller.h"
#include "conduit/public/cpp/bindings/pending_interface_endpoints.h"
#include "gtest/gtest.h"

namespace conduit {
namespace {

class MessageTest : public testing::Test {
 protected:
  // Set up once for the suite, before any test creates message objects or pipes.
  static void SetUpTestSuite() { core::test::EnsureProcessNode(); }

  // A message object holding exactly `bytes`, as a peer could send it.
  static SystemHandle RawMessageObject(const std::vector<uint8_t>& bytes) {
    SystemHandle object = 0;
    EXPECT_EQ(CreateMessageObject(nullptr, &object), kSystemResultOk);
    const SystemOptions commit = {8, kAppendMessageDataCommitSize};
    void* data = nullptr;
    uint32_t capacity = 0;
    EXPECT_EQ(AppendMessageData(object, static_cast<uint32_t>(bytes.size()),
                                nullptr, 0, &commit, &data, &capacity),
              kSystemResultOk);
    std::memcpy(data, bytes.data(), bytes.size());
    return object;
  }

  static std::pair<SystemHandle, SystemHandle> MakePipe() {
    SystemHandle a = 0;
    SystemHandle b = 0;
    EXPECT_EQ(CreateMessagePipe(nullptr, &a, &b), kSystemResultOk);
    return {a, b};
  }
};

TEST_F(MessageTest, NewMessagesHaveAVersion3HeaderAndTheirRoomReserved) {
  const struct {
    size_t payload_size;
    size_t id_count;
    size_t estimated;
    size_t total;  // Header, payload and id array, each aligned.
  } cases[] = {
      {0, 0, 0, 56},
      {13, 3, 0, 56 + 16 + 24},
      {0, 0, 100, 56},
  };
  // In the second case, 13 payload bytes align to 16, and 3 ids need an 8-byte array header plus
  // 12 bytes, which is 20 aligned to 24.
  for (const auto& c : cases) {
    Message message(7, kMessageExpectsResponse, c.payload_size, c.id_count,
                    nullptr, c.estimated);
    ASSERT_FALSE(message.IsNull());
    // The header is 56 bytes whatever room is reserved. Nothing has been allocated yet, so the
    // payload starts at byte 56 with size 0.
    EXPECT_EQ(message.header()->num_bytes, 56u);
    EXPECT_EQ(message.version(), 3u);
    EXPECT_EQ(message.name(), 7u);
    EXPECT_EQ(message.flags(), kMessageExpectsResponse);
    EXPECT_EQ(message.header_v2()->payload, 24u);
    EXPECT_EQ(message.GetPayload(), message.data() + 56);
    EXPECT_EQ(message.PayloadSize(), 0u);
    EXPECT_EQ(message.PayloadInterfaceIdCount(), 0u);
    EXPECT_EQ(message.data_num_bytes(), 56u);
    EXPECT_TRUE(message.is_serialized());
    EXPECT_TRUE(message.transferable());
    // The capacity covers header, aligned payload and aligned id array, even though only the
    // header was allocated.
    EXPECT_GE(message.payload_buffer()->capacity(), c.total);
    if (c.estimated) {
      // 56 + 100 aligned up: reserved before the header was appended.
      EXPECT_EQ(message.payload_buffer()->capacity(), 160u);
    }
    // The id array's room, never allocated, still goes out as zeros.
    SystemHandle object = message.ReleaseMessageObject();
    EXPECT_TRUE(message.IsNull());
    void* data = nullptr;
    uint32_t size = 0;
    uint32_t count = 0;
    const SystemOptions keep_handles = {8, 1};
    EXPECT_EQ(
        GetMessageData(object, &keep_handles, &data, &size, nullptr, &count),
        kSystemResultOk);
    // Reserved payload and id room count toward the object's size: 56 + 16 + 24 = 96 in the second
    // case, while data_num_bytes still said 56.
    EXPECT_EQ(size, c.total);
    DestroyMessageObject(object);
  }
}

TEST_F(MessageTest, ConsecutiveMessagesTakeConsecutiveTraceNonces) {
  // Both nonces are one random base XOR a counter value, so the base
  // cancels: what remains is c XOR (c + 1), a run of low one bits.
  Message first(1, 0, 0);
  Message second(1, 0, 0);
  const uint32_t difference = first.trace_nonce() ^ second.trace_nonce();
  ASSERT_NE(difference, 0u);
  // c XOR (c + 1) has only low one bits, so adding 1 carries through all of them and the AND is
  // zero; for example 3 ^ 4 = 7 and 7 & 8 = 0.
  EXPECT_EQ(difference & (difference + 1), 0u) << difference;
  // The flow id puts the message name, 1, in the upper 32 bits and the nonce in the lower 32.
  EXPECT_EQ(second.TraceFlowId(), (uint64_t{1} << 32) | second.trace_nonce());
}

TEST_F(MessageTest, AllocateZeroesAlignsAndGrowsKeepingTheData) {
  Message message(1, 0, 0);
  MessageBuffer* buffer = message.payload_buffer();
  // Dirty the room after the cursor: an allocation hands out zeros anyway.
  std::memset(message.mutable_data() + 56, 0xAB, buffer->capacity() - 56);
  // A 1-byte allocation starts at the cursor, 56, and moves the cursor to the next multiple of 8,
  // which is 64. All 8 bytes come back zero despite the 0xAB fill.
  EXPECT_EQ(buffer->Allocate(1), 56u);
  EXPECT_EQ(buffer->cursor(), 64u);
  for (size_t i = 56; i < 64; ++i) EXPECT_EQ(message.data()[i], 0) << i;

  // The big block starts at the old cursor, 64, and the capacity grows to hold it.
  const size_t big = buffer->Allocate(64 * 1024);
  EXPECT_EQ(big, 64u);
  EXPECT_GE(buffer->capacity(), 64u + 64 * 1024);
  // The header survived a move of the data.
  EXPECT_EQ(message.name(), 1u);
  EXPECT_EQ(message.header()->num_bytes, 56u);
  // The payload runs from 56 to 64 + 65536, which is the 8 padded bytes of the first allocation
  // plus the big block.
  EXPECT_EQ(message.PayloadSize(), 8u + 64 * 1024);
}

TEST_F(MessageTest, GrowingKeepsWhatWasWrittenInReservedRoom) {
  // Room reserved for 100 payload bytes: the first allocations are not yet
  // part of the message object's size when the data has to move.
  Message message(1, 0, 100);
  MessageBuffer* buffer = message.payload_buffer();
  ASSERT_EQ(buffer->capacity(), 160u);
  const size_t first = buffer->Allocate(16);
  std::memcpy(message.mutable_data() + first, "kept across growth", 16);
  // Forces growth while the 16 written bytes still lie only in reserved room.
  buffer->Allocate(4096);
  EXPECT_EQ(std::memcmp(message.data() + first, "kept across growth", 16), 0);
  EXPECT_EQ(message.header()->num_bytes, 56u);

  // And what goes out is what was written.
  SystemHandle object = message.ReleaseMessageObject();
  // Rebuilding a Message from the released object shows the bytes that would go out.
  Message sent = Message::FromMessageObject(object);
  ASSERT_FALSE(sent.IsNull());
  EXPECT_EQ(std::memcmp(sent.data() + first, "kept across growth", 16), 0);
}

TEST_F(MessageTest, TravelsThroughAPipeWithItsHandles) {
  auto [a, b] = MakePipe();
  auto [carried0, carried1] = MakePipe();

  Message message(9, kMessageIsResponse, 0);
  message.set_request_id(77);
  const size_t offset = message.payload_buffer()->Allocate(12);
  uint32_t indexes[3];
  // An invalid handle takes no slot and gets kInvalidHandleIndex; the two real handles get slots 0
  // and 1, in order.
  SerializeHandle(ScopedHandle(), &message, &indexes[0]);
  SerializeHandle(ScopedHandle(Handle(carried0)), &message, &indexes[1]);
  SerializeHandle(ScopedHandle(Handle(carried1)), &message, &indexes[2]);
  EXPECT_EQ(indexes[0], kInvalidHandleIndex);
  EXPECT_EQ(indexes[1], 0u);
  EXPECT_EQ(indexes[2], 1u);
  // The indexes go into the payload, where the check after the read compares them.
  std::memcpy(message.mutable_data() + offset, indexes, sizeof(indexes));
  // After packing, the message's own handle list is empty, and the receiver later finds both
  // handles on the message it reads.
  message.PackAssociatedEndpoints(nullptr);
  EXPECT_TRUE(message.handles()->empty());

  ASSERT_EQ(WriteMessageToPipe(a, message.ReleaseMessageObject(), nullptr),
            kSystemResultOk);
  SystemHandle object = 0;
  ASSERT_EQ(ReadMessageFromPipe(b, nullptr, &object), kSystemResultOk);
  Message received = Message::FromMessageObject(object);
  // FromMessageObject takes ownership and clears the caller's handle.
  EXPECT_EQ(object, 0u);
  ASSERT_FALSE(received.IsNull());
  EXPECT_TRUE(received.is_serialized());
  EXPECT_FALSE(received.transferable());
  EXPECT_EQ(received.name(), 9u);
  EXPECT_EQ(received.request_id(), 77u);
  ASSERT_EQ(received.PayloadSize(), 16u);
  EXPECT_EQ(std::memcmp(received.GetPayload(), indexes, sizeof(indexes)), 0);
  ASSERT_EQ(received.handles()->size(), 2u);

  EXPECT_FALSE(
      TakeHandleFromMessage(kInvalidHandleIndex, &received).is_valid());
  ScopedHandle taken = TakeHandleFromMessage(1, &received);
  EXPECT_TRUE(taken.is_valid());
  EXPECT_EQ((*received.handles())[1], 0u);
  EXPECT_EQ(taken.release().Close(), kSystemResultOk);
  CloseConduitHandle(a);
  CloseConduitHandle(b);
}

TEST_F(MessageTest, OlderHeadersPlaceThePayloadAfterThemselves) {
  // A version-1 header (32 bytes) and 8 payload bytes.
  std::vector<uint8_t> bytes(40, 0);
  // The first two words are the size, 32, and the version, 1. The flags expect a response, and the
  // request id is placed at byte 24.
  const uint32_t header[] = {32, 1, 4, 5, kMessageExpectsResponse, 0};
  std::memcpy(bytes.data(), header, sizeof(header));
  const uint64_t request_id = 0x1122334455667788;
  std::memcpy(bytes.data() + 24, &request_id, 8);
  SystemHandle object = RawMessageObject(bytes);
  Message message = Message::FromMessageObject(object);
  ASSERT_FALSE(message.IsNull());
  // Without a version-2 payload pointer, the payload begins right after the 32-byte header and
  // holds the remaining 8 bytes; there is no id array.
  EXPECT_EQ(message.GetPayload(), message.data() + 32);
  EXPECT_EQ(message.PayloadSize(), 8u);
  EXPECT_EQ(message.PayloadInterfaceIdCount(), 0u);
  EXPECT_EQ(message.PayloadInterfaceIds(), nullptr);
  EXPECT_EQ(message.CreationTicks(), 0);
  EXPECT_EQ(message.request_id(), request_id);
  EXPECT_EQ(message.TraceFlowId(), uint64_t{5} << 32);
  EXPECT_TRUE(message.transferable());
}

TEST_F(MessageTest, PendingEndpointsTravelAsHandleIndexes) {
  auto [remote_end, receiver_end] = MakePipe();
  Message message(2, 0, 0);
  PendingRemoteData data = {};
  SerializePendingRemote(
      PendingInterfaceRemote(
          ScopedMessagePipeHandle(MessagePipeHandle(remote_end)), 3),
      &message, &data);
  // The remote's pipe takes slot 0 and keeps version 3. The empty remote below takes no slot, so
  // the receiver end gets slot 1.
  EXPECT_EQ(data.handle, 0u);
  EXPECT_EQ(data.version, 3u);
  SerializePendingRemote(PendingInterfaceRemote(), &message, &data);
  EXPECT_EQ(data.handle, kInvalidHandleIndex);
  SerializeHandle(ScopedHandle(Handle(receiver_end)), &message, &data.handle);

  // A receiver taken out of a message whose connection counts connections
  // holds the group strongly; without a group it holds none.
  ConnectionGroupRef group =
      ConnectionGroup::Create(base::RepeatingClosure(), nullptr);
  message.set_receiver_connection_group(&group);
  PendingInterfaceReceiver receiver;
  // Slot 1 holds receiver_end, taken out while a group is set, so it adds one strong reference.
  EXPECT_TRUE(DeserializePendingReceiver(1, &message, &receiver));
  EXPECT_TRUE(receiver.is_valid());
  EXPECT_EQ(receiver.connection_group().kind(),
            ConnectionGroupRef::Kind::kStrong);
  EXPECT_EQ(group.group()->strong_refs(), 1u);
  message.set_receiver_connection_group(nullptr);
  PendingInterfaceReceiver plain;
  // Slot 0, the remote's pipe, comes back as a plain receiver because the group was cleared first.
  EXPECT_TRUE(DeserializePendingReceiver(0, &message, &plain));
  EXPECT_TRUE(plain.is_valid());
  EXPECT_FALSE(plain.connection_group());

  // Replacing a receiver closes its pipe and drops its group reference.
  receiver = std::move(plain);
  EXPECT_EQ(group.group()->strong_refs(), 0u);
}

// Assigns ids (id + 100) to outgoing handles and answers local handles for
// the ids it knows; records what it was asked.
class FakeController : public EndpointGroupController {
 public:
  InterfaceId AssociateOutgoingHandle(
      ScopedInterfaceEndpointHandle handle) override {
    // Only the id is recorded; the handle is destroyed on return and closes through this
    // controller.
    const InterfaceId id = handle.id() + 100;
    associated.push_back(handle.id());
    return id;
  }
  ScopedInterfaceEndpointHandle MakeLocalEndpointHandle(
      InterfaceId id) override {
    // An unknown id gives an invalid handle.
    if (!known.count(id)) return ScopedInterfaceEndpointHandle();
    return ScopedInterfaceEndpointHandle(id, this);
  }
  void CloseEndpoint(InterfaceId id,
                     const std::optional<DisconnectReason>&) override {
    closed.push_back(id);
  }
  void NotifyLocalEndpointOfPeerClosure(InterfaceId id) override {
    peer_closed.push_back(id);
  }
  EndpointController* AttachClient(
      const ScopedInterfaceEndpointHandle&, RouterClient*,
      base::RefPtr<base::SequencedTaskRunner>) override {
    return nullptr;
  }
  void DetachClient(const ScopedInterfaceEndpointHandle&) override {}
  void RaiseError() override {}
  bool WantsSerializedMessages() override { return true; }

  std::vector<InterfaceId> associated;
  std::vector<InterfaceId> closed;
  std::vector<InterfaceId> peer_closed;
  std::map<InterfaceId, bool> known;
};

TEST_F(MessageTest, AssociatedEndpointsArePackedAsIdsAndUnpackedAsHandles) {
  base::RefPtr<FakeController> controller(new FakeController);
  Message message(3, kMessageExpectsResponse, 0);
  message.set_interface_id(42);
  message.set_request_id(5);
  const size_t offset = message.payload_buffer()->Allocate(13);
  std::memcpy(message.mutable_data() + offset, "thirteen byte", 13);
  const uint32_t nonce = message.trace_nonce();
  // Two handles on the fake controller, with ids 1 and 2, to be packed.
  message.mutable_associated_endpoint_handles()->emplace_back(1, controller);
  message.mutable_associated_endpoint_handles()->emplace_back(2, controller);

  // Packing asks the controller for each id, turning 1 and 2 into 101 and 102, and writes the id
  // array after the padded 13-byte payload.
  message.PackAssociatedEndpoints(controller.get());
  EXPECT_EQ(controller->associated, (std::vector<InterfaceId>{1, 2}));
  EXPECT_TRUE(message.mutable_associated_endpoint_handles()->empty());
  EXPECT_EQ(message.interface_id(), 42u);
  EXPECT_EQ(message.request_id(), 5u);
  EXPECT_EQ(message.trace_nonce(), nonce);
  ASSERT_EQ(message.PayloadSize(), 16u);
  EXPECT_EQ(std::memcmp(message.GetPayload(), "thirteen byte", 13), 0);
  ASSERT_EQ(message.PayloadInterfaceIdCount(), 2u);
  EXPECT_EQ(message.PayloadInterfaceIds()[0], 101u);
  EXPECT_EQ(message.PayloadInterfaceIds()[1], 102u);
  // That is 56 header bytes, 13 payload bytes padded to 16, and an id array of an 8-byte header
  // plus two 4-byte ids.
  EXPECT_EQ(message.data_num_bytes(), 56u + 16 + 16);

  // A send that failed: each packed id's local endpoint hears of it.
  message.NotifyPeerClosureOfPackedEndpoints(controller.get());
  EXPECT_EQ(controller->peer_closed, (std::vector<InterfaceId>{101, 102}));

  // Received: ids the controller knows become handles; 0xFFFFFFFF is an
  // allowed gap; an unknown id fails the whole message.
  const struct {
    std::vector<InterfaceId> ids_known;
    InterfaceId second_id;
    bool expected;
  } cases[] = {
      {{101, 102}, 102, true},
      {{101}, kInvalidInterfaceId, true},
      {{101}, 102, false},
  };
  for (const auto& c : cases) {
    controller->known.clear();
    // In the second case the second id is the invalid id: its handle stays invalid, yet unpacking
    // still succeeds.
    for (InterfaceId id : c.ids_known) controller->known[id] = true;
    // Room for two ids is reserved with no payload, and the array is then written by hand.
    Message copy(3, 0, 0, 2, nullptr, 0);
    auto* header = static_cast<internal::MessageHeaderV2*>(copy.header());
    const size_t ids = copy.payload_buffer()->Allocate(16);
    // The array header says 16 bytes in all and 2 elements, followed by the two ids.
    const uint32_t array[] = {16, 2, 101, c.second_id};
    std::memcpy(copy.mutable_data() + ids, array, sizeof(array));
    // Allocate may have moved the data, so the header is fetched again before anything is written
    // through it.
    header = static_cast<internal::MessageHeaderV2*>(copy.header());
    // The field stores the array's offset from the field itself.
    header->payload_interface_ids =
        ids - internal::kPayloadInterfaceIdsFieldOffset;
    EXPECT_EQ(copy.UnpackAssociatedEndpoints(controller.get()), c.expected);
    auto* handles = copy.mutable_associated_endpoint_handles();
    ASSERT_EQ(handles->size(), 2u);
    EXPECT_EQ((*handles)[0].id(), 101u);
    // Both handle slots are filled even on failure; only the second depends on whether 102 was
    // known.
    EXPECT_EQ((*handles)[1].is_valid(), c.ids_known.size() == 2);
    // Unpacking overwrites every id with the invalid id, whether or not it succeeded.
    EXPECT_EQ(copy.PayloadInterfaceIds()[0], kInvalidInterfaceId);
    EXPECT_EQ(copy.PayloadInterfaceIds()[1], kInvalidInterfaceId);
  }
  // Handles given to the controller, then every valid handle unpacked, were
  // closed.
  EXPECT_EQ(controller->closed,
            (std::vector<InterfaceId>{1, 2, 101, 102, 101, 101}));
}

}  // namespace
}  // namespace conduit
