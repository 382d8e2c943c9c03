/*
 * Tests the invitation's slot rules, the argument checks of Send and Accept, the lookup of a
 * pipe's peer process, and the box and shared-buffer helpers that the message-pipe API is built
 * on. Tests that touch the node call EnsureNode first, which configures this process's transport
 * as a broker once. The peer-lookup and shared-buffer tests work on plain handles and skip it. At
 * the end, a test hands each API handle it still holds to a temporary OwnedApiHandle, which owns
 * it and is destroyed at the end of that statement.
 */
#include "conduit/core/invitation.h"

#include <cstring>
#include <vector>

#include "conduit/core/driver_object.h"
#include "conduit/core/test/handle_count.h"
#include "conduit/core/transport_init.h"
#include "gtest/gtest.h"

namespace conduit::core {
namespace {

using base::win::ScopedWinHandle;

// The static local's initializer runs only on the first call. So every test can call this, and
// InitMessageTransport runs once per process.
void EnsureNode() {
  static const bool done = [] {
    TransportConfiguration configuration;
    configuration.acts_as_broker = true;
    InitMessageTransport(configuration);
    return true;
  }();
  (void)done;
}

// Builds a name of `length` zero bytes and then copies the first min(length, 4) bytes of `number`
// over it in host order. For example, Name(3, 8) is 03 00 00 00 followed by four zero bytes.
std::vector<uint8_t> Name(uint32_t number, size_t length = 4) {
  std::vector<uint8_t> name(length, 0);
  std::memcpy(name.data(), &number, std::min<size_t>(length, 4));
  return name;
}

// The handle record sits next to the endpoint record because record.platform_handles points at it.
struct Endpoint {
  PlatformHandleRecord handle;
  TransportEndpointRecord record;
};
// An endpoint record over `pipe`, which it now owns.
Endpoint MakeEndpoint(HANDLE pipe) {
  Endpoint endpoint;
  endpoint.handle = {sizeof(PlatformHandleRecord), kPlatformHandleTypeWindows,
                     reinterpret_cast<uintptr_t>(pipe)};
  // Size 24, type 0, one platform handle, reserved 0.
  endpoint.record = {sizeof(TransportEndpointRecord), 0, 1, 0,
                     &endpoint.handle};
  return endpoint;
}

// Each case is traced through SlotForName. 0 and 6 are below 7, so they keep their slot. 7 and 9
// fall back to slot 0. An 8-byte name reads its first 4 bytes and gets 3. Lengths 3, 0 and 16 are
// neither 4 nor 8, so they get slot 0.
TEST(InvitationTest, NamesSelectSlots) {
  const struct {
    std::vector<uint8_t> name;
    size_t slot;
  } cases[] = {
      {Name(0), 0},    {Name(6), 6},    {Name(7), 0}, {Name(9), 0},
      {Name(3, 8), 3}, {Name(3, 3), 0}, {{}, 0},      {Name(2, 16), 0},
  };
  // The name's size is streamed so that a failing case can be told apart.
  for (const auto& c : cases)
    EXPECT_EQ(Invitation::SlotForName(c.name), c.slot) << c.name.size();
}

TEST(InvitationTest, AttachAndExtractBySlot) {
  EnsureNode();
  base::RefPtr<Invitation> invitation = Invitation::Create();
  portalnet::ApiHandle pipes[3] = {};
  EXPECT_EQ(invitation->Attach(Name(9), &pipes[0]), portalnet::kResultOk);
  // Name 9 took slot 0.
  portalnet::ApiHandle unused = 0;
  // Name(9) already took slot 0, so another name for slot 0 is refused.
  EXPECT_EQ(invitation->Attach(Name(0), &unused),
            portalnet::kResultAlreadyExists);
  EXPECT_EQ(invitation->Attach(Name(1), &pipes[1]), portalnet::kResultOk);
  EXPECT_EQ(invitation->Attach(Name(2), &pipes[2]), portalnet::kResultOk);
  // The count rises once per filled slot. The max index is the highest filled slot, 2.
  EXPECT_EQ(invitation->attachment_count(), 3u);
  EXPECT_EQ(invitation->max_attachment_index(), 2u);

  portalnet::ApiHandle extracted = 0;
  EXPECT_EQ(invitation->Extract(Name(1), &extracted), portalnet::kResultOk);
  EXPECT_NE(extracted, 0u);
  // Extract emptied slot 1, so a second extract from it finds nothing.
  EXPECT_EQ(invitation->Extract(Name(1), &extracted),
            portalnet::kResultNotFound);
  EXPECT_EQ(invitation->Extract(Name(5), &extracted),
            portalnet::kResultNotFound);
  // These are the caller's ends from Attach and the extracted pipe. The ends still in slots 0 and
  // 2 belong to the invitation's attachments_.
  for (portalnet::ApiHandle pipe : pipes) OwnedApiHandle{pipe};
  OwnedApiHandle{extracted};
}

TEST(InvitationTest, SendRefusesBadRequests) {
  EnsureNode();
  int disconnects = 0;
  auto count = [](uintptr_t context, const ProcessErrorDetails* details) {
    if (details->flags == kProcessErrorDisconnected)
      ++*reinterpret_cast<int*>(context);
  };
  // The send options must be at least 24 bytes, so the 16-byte record is short. Share-broker
  // without the isolated flag is also refused.
  const InvitationOptions isolated{24, kSendIsolated};
  const InvitationOptions share_broker{24, kSendShareBroker};
  const InvitationOptions short_options{16, kSendIsolated};

  base::RefPtr<Invitation> invitation = Invitation::Create();
  portalnet::ApiHandle first = 0, third = 0;
  ASSERT_EQ(invitation->Attach(Name(0), &first), portalnet::kResultOk);
  ASSERT_EQ(invitation->Attach(Name(2), &third), portalnet::kResultOk);

  {
    PlatformChannel channel = CreatePlatformChannel();
    Endpoint endpoint = MakeEndpoint(channel.local.TakePointer());
    // The copy's record still points at the original's handle record, so only the field changed
    // below differs.
    Endpoint bad = endpoint;
    // The record size is below 24.
    bad.record.size = 16;
    EXPECT_EQ(invitation->Send(nullptr, &bad.record, nullptr, 0, &isolated),
              portalnet::kResultInvalidArgument);
    bad = endpoint;
    // The record names no platform handle.
    bad.record.num_platform_handles = 0;
    EXPECT_EQ(invitation->Send(nullptr, &bad.record, nullptr, 0, &isolated),
              portalnet::kResultInvalidArgument);
    EXPECT_EQ(invitation->Send(nullptr, nullptr, nullptr, 0, &isolated),
              portalnet::kResultInvalidArgument);
    EXPECT_EQ(
        invitation->Send(nullptr, &endpoint.record, nullptr, 0, &short_options),
        portalnet::kResultInvalidArgument);
    EXPECT_EQ(
        invitation->Send(nullptr, &endpoint.record, nullptr, 0, &share_broker),
        portalnet::kResultInvalidArgument);
    // The process record is 8 bytes, below the 16 it needs.
    const ProcessHandleRecord short_process{8, 0, 0};
    EXPECT_EQ(invitation->Send(&short_process, &endpoint.record, nullptr, 0,
                               &isolated),
              portalnet::kResultInvalidArgument);
    // Slots 0 and 2 are not contiguous: 9, and the handler hears once that
    // the connection is gone.
    EXPECT_EQ(
        invitation->Send(nullptr, &endpoint.record, count,
                         reinterpret_cast<uintptr_t>(&disconnects), &isolated),
        portalnet::kResultFailedPrecondition);
    EXPECT_EQ(disconnects, 1);
  }
  {
    // A record whose handle is not a valid value.
    Endpoint endpoint = MakeEndpoint(INVALID_HANDLE_VALUE);
    EXPECT_EQ(
        invitation->Send(nullptr, &endpoint.record, nullptr, 0, &isolated),
        portalnet::kResultInvalidArgument);
    // The type is changed away from kPlatformHandleTypeWindows, and the call is refused again.
    endpoint.handle.type = 1;
    EXPECT_EQ(
        invitation->Send(nullptr, &endpoint.record, nullptr, 0, &isolated),
        portalnet::kResultInvalidArgument);
  }
  {
    // An invitation with no attachments fails its precondition even when the endpoint is well
    // formed.
    base::RefPtr<Invitation> empty = Invitation::Create();
    PlatformChannel channel = CreatePlatformChannel();
    Endpoint endpoint = MakeEndpoint(channel.local.TakePointer());
    EXPECT_EQ(empty->Send(nullptr, &endpoint.record, nullptr, 0, &isolated),
              portalnet::kResultFailedPrecondition);
  }
  // These are the caller's ends from Attach. No Send succeeded, so the invitation kept its own
  // ends.
  OwnedApiHandle{first};
  OwnedApiHandle{third};
}

TEST(InvitationTest, BrokersAcceptOnlyIsolatedInvitations) {
  EnsureNode();
  // A broker refuses all three: no isolated flag, isolated together with via-referrer, and options
  // shorter than 8 bytes.
  const struct {
    uint32_t size;
    uint32_t flags;
  } refused[] = {
      {8, 0},
      {8, kAcceptIsolated | kAcceptViaReferrer},
      {4, kAcceptIsolated},
  };
  for (const auto& r : refused) {
    PlatformChannel channel = CreatePlatformChannel();
    Endpoint endpoint = MakeEndpoint(channel.local.TakePointer());
    const InvitationOptions options{r.size, r.flags};
    EXPECT_EQ(Invitation::Accept(&endpoint.record, &options), 0u) << r.flags;
  }
  const InvitationOptions isolated{8, kAcceptIsolated};
  // A null endpoint and an endpoint whose handle is null also give 0.
  EXPECT_EQ(Invitation::Accept(nullptr, &isolated), 0u);
  Endpoint invalid = MakeEndpoint(nullptr);
  EXPECT_EQ(Invitation::Accept(&invalid.record, &isolated), 0u);
}

// FindPeerProcess gives an empty handle both when the peer is this very process and when the
// handle is not a pipe.
TEST(InvitationTest, PeerOfAPipeWithinThisProcessIsNone) {
  PlatformChannel channel = CreatePlatformChannel();
  // Client and server are both this process.
  EXPECT_FALSE(FindPeerProcess(channel.local.Get()).IsValid());
  EXPECT_FALSE(FindPeerProcess(channel.remote.Get()).IsValid());
  // Not a pipe at all.
  ScopedWinHandle event(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  EXPECT_FALSE(FindPeerProcess(event.Get()).IsValid());
}

TEST(BoxTest, DriverObjectsGoInAndOutOfBoxes) {
  EnsureNode();
  base::RefPtr<SharedBuffer> buffer =
      SharedBuffer::MakeForRegion(base::SharedMemoryRegion::Create(
          base::SharedMemoryMode::Unrestricted, 4096));
  SharedBuffer* raw = buffer.get();
  // The box takes the reference, so `raw` stays valid while the box holds the buffer.
  const portalnet::ApiHandle box = BoxDriverObject(std::move(buffer));
  EXPECT_EQ(PeekBoxedDriverObject(box), raw);
  EXPECT_EQ(PeekBoxedDriverObject(box), raw);  // Peeking leaves it there.
  // Unboxing moves the object out into `out`.
  base::RefPtr<DriverObject> out = UnboxDriverObject(box);
  EXPECT_EQ(out.get(), raw);

  // A portal is no box.
  portalnet::ApiHandle a = 0, b = 0;
  ASSERT_EQ(GetNodeTransportApi().OpenPortals(GetNode(), 0, nullptr, &a, &b),
            portalnet::kResultOk);
  EXPECT_EQ(PeekBoxedDriverObject(a), nullptr);
  EXPECT_FALSE(UnboxDriverObject(a));
  OwnedApiHandle{a};
  OwnedApiHandle{b};
}

TEST(SharedBufferTest, CreateForPlatformHandles) {
  auto section = [](base::SharedMemoryMode mode) {
    return base::SharedMemoryRegion::Create(mode, 4096)
        .TakeHandle()
        .TakePointer();
  };
  auto record = [](HANDLE h) {
    return PlatformHandleRecord{sizeof(PlatformHandleRecord),
                                kPlatformHandleTypeWindows,
                                reinterpret_cast<uintptr_t>(h)};
  };
  const struct {
    const char* name;
    size_t records;
    uint32_t mode;
    uint64_t guid;
    bool made;
  } cases[] = {
      {"one record", 1, 2, 7, true},
      {"second record closed", 2, 2, 7, true},
      {"three records", 3, 2, 7, false},
      {"mode 3", 1, 3, 7, false},
      {"empty guid", 1, 2, 0, false},
      {"read-only over writable", 1, 0, 7, false},
  };
  for (const auto& c : cases) {
    // The handle count must not grow: a refused call must close the handles it was given, and a
    // made buffer must close them once it is reset.
    const DWORD before = test::CountOwnHandles();
    std::vector<PlatformHandleRecord> records;
    for (size_t i = 0; i < c.records; ++i)
      records.push_back(record(section(base::SharedMemoryMode::Unrestricted)));
    // c.guid goes in as both the high and the low half of the region id.
    base::RefPtr<SharedBuffer> buffer = SharedBuffer::CreateForPlatformHandles(
        records, 4096, c.guid, c.guid, c.mode);
    EXPECT_EQ(static_cast<bool>(buffer), c.made) << c.name;
    buffer.reset();
    // Whatever was refused was not left open (the three-record case leaves
    // the caller its handles, which are closed here).
    if (c.records > 2)
      for (const auto& r : records)
        ::CloseHandle(reinterpret_cast<HANDLE>(r.value));
    const DWORD after = test::CountOwnHandles();
    EXPECT_LE(after, before) << c.name;
  }
}

}  // namespace
}  // namespace conduit::core
