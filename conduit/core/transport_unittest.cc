/*
 * Tests the Transport driver object end to end. Paired transports queue, deliver and drop messages
 * on a dedicated I/O thread. They serialize shared buffers and other transports into a 16-byte
 * header, 8-byte handle slots and a trailing block, and they refuse malformed or hostile objects.
 * Listener stands in for the node side: it records each activity call under a lock and wakes
 * waiters, while IoThreadTest installs the I/O runner before each test and clears it after
 * stopping the thread. The two-process tests launch ObjectReaderChild on a named pipe and count
 * handles on both sides to show that thousands of objects leave nothing open.
 */
#include "conduit/core/transport.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/child_process_test.h"
#include "base/threading/thread.h"
#include "base/time/time.h"
#include "conduit/core/driver_object.h"
#include "conduit/core/invitation.h"
#include "conduit/core/test/child_pipe.h"
#include "conduit/core/test/handle_count.h"
#include "conduit/core/transport_init.h"
#include "gtest/gtest.h"

namespace conduit::core {
namespace {

using base::win::ScopedWinHandle;
using portalnet::DriverHandle;
using portalnet::ResultCode;

// What the node transport would hear from an activated transport.
class Listener {
 public:
  // Activity callback handed to Activate. It turns the opaque listener handle back into the
  // Listener that handle() produced, forwards only the bytes and flags, and ignores the handle
  // arguments; its result is what the transport sees for that delivery.
  static ResultCode OnActivity(portalnet::ApiHandle listener, const void* data,
                               size_t num_bytes, const DriverHandle*, size_t,
                               uint32_t flags, const void*) {
    return reinterpret_cast<Listener*>(listener)->Record(
        {static_cast<const uint8_t*>(data), num_bytes}, flags);
  }
  // The handle is this object's own address, so the Listener must outlive every transport
  // activated with it.
  portalnet::ApiHandle handle() {
    return reinterpret_cast<portalnet::ApiHandle>(this);
  }

  // Runs on the I/O thread for each message; its result goes back to the
  // transport.
  std::function<ResultCode(std::span<const uint8_t>)> on_message;

  // Blocks until `done` holds for this listener or `seconds` pass, and returns false on timeout.
  // Record signals changed_ after each change so the predicate can be checked again.
  bool WaitFor(const std::function<bool(const Listener&)>& done,
               int64_t seconds = 20) {
    return test::WaitUntil(
        lock_, changed_, [&] { return done(*this); }, seconds);
  }
  // True once at least `count` messages have arrived in total, so callers waiting for the n-th
  // reply pass a running count.
  bool WaitForMessages(size_t count) {
    return WaitFor(
        [count](const Listener& l) { return l.messages_.size() >= count; });
  }
  // Matches a recorded flags value exactly, not bit by bit, and any earlier entry counts, so a
  // status seen once stays satisfied.
  bool WaitForFlags(uint32_t flags, int64_t seconds = 20) {
    return WaitFor(
        [flags](const Listener& l) {
          for (uint32_t f : l.flags_)
            if (f == flags) return true;
          return false;
        },
        seconds);
  }
  // Copies under lock_, so the returned vector does not change while the I/O thread keeps
  // appending.
  std::vector<std::string> messages() {
    base::AutoLock hold(lock_);
    return messages_;
  }
  std::vector<uint32_t> flags() {
    base::AutoLock hold(lock_);
    return flags_;
  }

 private:
  // Flags 0 marks a data message; any other value is a status such as error or deactivation and
  // goes to flags_ instead. on_message runs before lock_ is taken, so a callback can transmit or
  // wait without holding it, and only data messages reach it.
  ResultCode Record(std::span<const uint8_t> data, uint32_t flags) {
    ResultCode result = portalnet::kResultOk;
    if (flags == 0 && on_message) result = on_message(data);
    base::AutoLock hold(lock_);
    if (flags == 0)
      messages_.emplace_back(data.begin(), data.end());
    else
      flags_.push_back(flags);
    changed_.Signal();
    return result;
  }

  base::Lock lock_;
  base::WaitableEvent changed_{base::WaitableEvent::ResetPolicy::kAutomatic};
  std::vector<std::string> messages_;
  std::vector<uint32_t> flags_;
};

// Views the string's bytes without copying; for a temporary argument the span lives only until the
// end of the full expression it appears in.
std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Runs an I/O thread and makes it the transports' runner.
class IoThreadTest : public ::testing::Test {
 protected:
  // An ASSERT failure here stops the test before any transport is created without a runner.
  void SetUp() override {
    ASSERT_TRUE(test::StartIoThread(io_thread_));
    Transport::SetIoTaskRunner(io_thread_.GetTaskRunner());
  }
  // Stops the thread first, then clears the shared runner so the next test starts without one.
  void TearDown() override {
    io_thread_.Stop();
    Transport::SetIoTaskRunner(nullptr);
  }

  base::Thread io_thread_{"ipc!"};
};

// Serializes `object` for `transmitter` through the two-step size query.
std::vector<uint8_t> SerializeFor(Transport& transmitter, DriverObject& object,
                                  ResultCode* result) {
  // num_handles starts nonzero so the check below proves the size query writes it; these objects
  // carry their handles inside the byte stream, not beside it.
  size_t num_bytes = 0;
  size_t num_handles = 7;
  *result =
      transmitter.SerializeObject(object, nullptr, &num_bytes, &num_handles);
  // Any other answer, such as PermissionDenied or InvalidArgument, ends here with an empty vector
  // and that code left in *result.
  if (*result != portalnet::kResultResourceExhausted) return {};
  EXPECT_EQ(num_handles, 0u);
  // The second call fills a buffer of exactly the reported size; for a 4096-byte shared buffer
  // that is 16 + 8 + 32 = 56 bytes.
  std::vector<uint8_t> data(num_bytes);
  *result = transmitter.SerializeObject(object, data.data(), &num_bytes,
                                        &num_handles);
  return data;
}

// Builds the 16-byte object header: header size at 0, kind at 4, handle count at 8 and the
// in-receiver byte at 12, with bytes 13 to 15 left zero.
std::vector<uint8_t> Header(uint32_t header_size, uint32_t kind,
                            uint32_t handle_count, uint8_t in_receiver) {
  std::vector<uint8_t> data(16);
  std::memcpy(&data[0], &header_size, 4);
  std::memcpy(&data[4], &kind, 4);
  std::memcpy(&data[8], &handle_count, 4);
  data[12] = in_receiver;
  return data;
}

using TransportTest = IoThreadTest;

// Messages sent before Activate wait and come out first, in order. A second Activate fails, and
// after Deactivate further transmissions are dropped while the peer sees an error.
TEST_F(TransportTest, QueuedTransmissionsGoFirstAndLateOnesAreDropped) {
  auto [a, b] =
      Transport::CreatePair(EndpointType::kBroker, EndpointType::kBroker);
  Listener la, lb;
  a->Transmit(Bytes("one"));
  a->Transmit(Bytes("two"));
  ASSERT_TRUE(a->Activate(la.handle(), &Listener::OnActivity));
  EXPECT_FALSE(a->Activate(la.handle(), &Listener::OnActivity));
  a->Transmit(Bytes("three"));
  ASSERT_TRUE(b->Activate(lb.handle(), &Listener::OnActivity));
  // b activates last, yet all three arrive in send order, with the two queued ones ahead of the
  // third.
  ASSERT_TRUE(lb.WaitForMessages(3));
  EXPECT_EQ(lb.messages(), (std::vector<std::string>{"one", "two", "three"}));

  // The driver answers 0 for a second activation too.
  const portalnet::TransportDriver& driver = GetTransportDriver();
  // ReleaseAsHandle gives the driver its own reference: `a` is still used below, and closing the
  // handle later does not end it.
  const DriverHandle handle = DriverObject::ReleaseAsHandle(a);
  EXPECT_EQ(driver.ActivateTransport(handle, la.handle(), &Listener::OnActivity,
                                     0, nullptr),
            portalnet::kResultOk);
  // A zero handle names no object and is rejected.
  EXPECT_EQ(driver.ActivateTransport(0, la.handle(), &Listener::OnActivity, 0,
                                     nullptr),
            portalnet::kResultInvalidArgument);

  // Only the first Deactivate reports true.
  EXPECT_TRUE(a->Deactivate());
  EXPECT_FALSE(a->Deactivate());
  // Sent after deactivation, so lb's count below stays at 3.
  a->Transmit(Bytes("dropped"));
  EXPECT_TRUE(la.WaitForFlags(portalnet::kTransportActivityDeactivated));
  // The peer hears that the pipe is gone.
  EXPECT_TRUE(lb.WaitForFlags(portalnet::kTransportActivityError));
  EXPECT_EQ(lb.messages().size(), 3u);
  // Closing the driver handle drops only the driver's reference; b is still deactivated
  // separately.
  EXPECT_EQ(driver.Close(handle, 0, nullptr), portalnet::kResultOk);
  b->Deactivate();
  EXPECT_TRUE(lb.WaitForFlags(portalnet::kTransportActivityDeactivated));
}

// The receiver's on_message result decides acceptance. Unimplemented, returned for the 3-byte
// message, passes quietly, while InvalidArgument for the 4-byte one becomes an error flag on the
// receiving listener.
TEST_F(TransportTest, ARejectedMessageIsTreatedAsAChannelError) {
  auto [a, b] =
      Transport::CreatePair(EndpointType::kBroker, EndpointType::kBroker);
  Listener la, lb;
  lb.on_message = [](std::span<const uint8_t> data) {
    return data.size() == 3 ? portalnet::kResultUnimplemented
                            : portalnet::kResultInvalidArgument;
  };
  ASSERT_TRUE(a->Activate(la.handle(), &Listener::OnActivity));
  ASSERT_TRUE(b->Activate(lb.handle(), &Listener::OnActivity));
  a->Transmit(Bytes("new"));  // Unimplemented is accepted.
  ASSERT_TRUE(lb.WaitForMessages(1));
  // No status flag yet: the Unimplemented answer did not count as an error.
  EXPECT_TRUE(lb.flags().empty());
  a->Transmit(Bytes("bad!"));
  EXPECT_TRUE(lb.WaitForFlags(portalnet::kTransportActivityError));
  a->Deactivate();
  b->Deactivate();
  EXPECT_TRUE(lb.WaitForFlags(portalnet::kTransportActivityDeactivated));
  EXPECT_TRUE(la.WaitForFlags(portalnet::kTransportActivityDeactivated));
}

// Between two non-brokers, an object with a handle cannot even be sized until the remote process
// is known. After that, the size query answers ResourceExhausted with the needed byte count.
TEST_F(TransportTest, SerializationAsksForItsSizeAndGuardsNonBrokers) {
  auto [a, b] =
      Transport::CreatePair(EndpointType::kNonBroker, EndpointType::kNonBroker);
  base::RefPtr<SharedBuffer> buffer =
      SharedBuffer::MakeForRegion(base::SharedMemoryRegion::Create(
          base::SharedMemoryMode::Unrestricted, 4096));
  size_t num_bytes = 0, num_handles = 0;
  // Handles between two non-brokers need a peer that trusts this side.
  EXPECT_EQ(a->SerializeObject(*buffer, nullptr, &num_bytes, &num_handles),
            portalnet::kResultPermissionDenied);
  // Self as the remote process lets handles be placed in the receiver, which lifts the
  // PermissionDenied.
  a->set_remote_process(RemoteProcess::Self());
  EXPECT_EQ(a->SerializeObject(*buffer, nullptr, &num_bytes, &num_handles),
            portalnet::kResultResourceExhausted);
  // 16-byte header, one 8-byte handle slot for the section, and a 32-byte buffer block.
  EXPECT_EQ(num_bytes, 16u + 8u + 32u);

  // Through the driver: no transport is 10, no object 3.
  const portalnet::TransportDriver& driver = GetTransportDriver();
  const DriverHandle object = DriverObject::ReleaseAsHandle(buffer);
  // Object given but transport handle 0: the driver answers Aborted rather than InvalidArgument.
  EXPECT_EQ(driver.Serialize(object, 0, 0, nullptr, nullptr, &num_bytes,
                             nullptr, &num_handles),
            portalnet::kResultAborted);
  // With the object handle also 0, the answer becomes InvalidArgument.
  EXPECT_EQ(driver.Serialize(0, 0, 0, nullptr, nullptr, &num_bytes, nullptr,
                             &num_handles),
            portalnet::kResultInvalidArgument);
  EXPECT_EQ(driver.Close(object, 0, nullptr), portalnet::kResultOk);
}

// Within one process, a shared buffer and a transport serialize on `a` and deserialize on `b` with
// contents, kind and trust intact. A serialized transport gives up its pipe.
TEST_F(TransportTest, ObjectsRoundTripWithinThisProcess) {
  auto [a, b] =
      Transport::CreatePair(EndpointType::kBroker, EndpointType::kBroker);
  // Self lets `a` place handles in the receiver, which is why byte 12 reads 1 below.
  a->set_remote_process(RemoteProcess::Self());
  base::RefPtr<SharedBuffer> buffer =
      SharedBuffer::MakeForRegion(base::SharedMemoryRegion::Create(
          base::SharedMemoryMode::Unrestricted, 4096));
  {
    // The mapping is dropped at the end of this block, before the buffer is serialized.
    base::RefPtr<SharedBufferMapping> map =
        SharedBufferMapping::Create(*buffer);
    // Copying 8 bytes includes the terminating NUL, so STREQ below finds the end of the text.
    std::memcpy(map->address(), "carried", 8);
  }
  ResultCode result;
  std::vector<uint8_t> wire = SerializeFor(*a, *buffer, &result);
  ASSERT_EQ(result, portalnet::kResultOk);
  EXPECT_EQ(wire[12], 1);  // Placed in the receiver (this process).

  base::RefPtr<DriverObject> object;
  ASSERT_EQ(b->DeserializeObject(wire, &object), portalnet::kResultOk);
  ASSERT_EQ(object->kind(), DriverObject::Kind::kSharedBuffer);
  base::RefPtr<SharedBufferMapping> map =
      SharedBufferMapping::Create(static_cast<SharedBuffer&>(*object));
  ASSERT_TRUE(map);
  EXPECT_STREQ(static_cast<const char*>(map->address()), "carried");

  // A transport travels too, and arrives inactive with its pipe.
  auto [c, d] =
      Transport::CreatePair(EndpointType::kBroker, EndpointType::kBroker);
  // Trust set on c travels with it and shows up on the deserialized end.
  c->set_peer_is_trusted(true);
  wire = SerializeFor(*a, *c, &result);
  ASSERT_EQ(result, portalnet::kResultOk);
  ASSERT_EQ(b->DeserializeObject(wire, &object), portalnet::kResultOk);
  ASSERT_EQ(object->kind(), DriverObject::Kind::kTransport);
  auto* moved = static_cast<Transport*>(object.get());
  EXPECT_TRUE(moved->peer_is_trusted());
  // The sent transport no longer holds its pipe and cannot go twice.
  SerializeFor(*a, *c, &result);
  EXPECT_EQ(result, portalnet::kResultInvalidArgument);
  Listener lm, ld;
  ASSERT_TRUE(moved->Activate(lm.handle(), &Listener::OnActivity));
  ASSERT_TRUE(d->Activate(ld.handle(), &Listener::OnActivity));
  // d is c's original peer, so its message reaches the deserialized end.
  d->Transmit(Bytes("through the moved end"));
  ASSERT_TRUE(lm.WaitForMessages(1));
  moved->Deactivate();
  d->Deactivate();
  EXPECT_TRUE(ld.WaitForFlags(portalnet::kTransportActivityDeactivated));
  EXPECT_TRUE(lm.WaitForFlags(portalnet::kTransportActivityDeactivated));
}

// A non-broker may hand another non-broker a transport only if that transport leads to a
// non-broker and does not claim a trusted peer. Serialization succeeds in all three cases; only
// the receiver refuses.
TEST_F(TransportTest, UntrustedNonBrokersCannotVouchOrHandOutBrokers) {
  struct Case {
    EndpointType destination;
    bool vouches;
    bool accepted;
  } cases[] = {
      {EndpointType::kNonBroker, false, true},
      {EndpointType::kNonBroker, true, false},
      {EndpointType::kBroker, false, false},
  };
  for (const Case& c : cases) {
    auto [sender, receiver] = Transport::CreatePair(EndpointType::kNonBroker,
                                                    EndpointType::kNonBroker);
    sender->set_remote_process(RemoteProcess::Self());
    // The sender is set up to place handles in the receiver, so serialization itself never fails
    // in these cases.
    sender->set_trusted_by_peer(true);
    // What is sent: a transport leading to `destination`.
    PlatformChannel pipe = CreatePlatformChannel();
    // The sent transport goes from a non-broker to `destination` and has an empty RemoteProcess.
    base::RefPtr<Transport> sent =
        Transport::Create({EndpointType::kNonBroker, c.destination},
                          std::move(pipe.local), RemoteProcess(), false);
    // vouches decides whether the sent transport claims its peer is trusted.
    sent->set_peer_is_trusted(c.vouches);
    ResultCode result;
    std::vector<uint8_t> wire = SerializeFor(*sender, *sent, &result);
    ASSERT_EQ(result, portalnet::kResultOk);
    // The receiver trusts its sender to place handles (same process).
    receiver->set_remote_process(RemoteProcess::Self());
    base::RefPtr<DriverObject> object;
    // Accepted only for a non-broker destination without a vouch; vouching or leading to a broker
    // is refused.
    EXPECT_EQ(
        receiver->DeserializeObject(wire, &object) == portalnet::kResultOk,
        c.accepted);
  }
}

// Each malformed object is refused with its listed code and leaves `object` null.
TEST_F(TransportTest, BadObjectHeadersAreRefused) {
  auto [a, b] =
      Transport::CreatePair(EndpointType::kBroker, EndpointType::kBroker);
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    ResultCode expected;
  };
  // Appends one 8-byte handle value and a zeroed 32-byte block, the 16 + 8 + 32 shape of a shared
  // buffer with one handle.
  auto with_handle = [](std::vector<uint8_t> data, uint64_t value) {
    data.resize(data.size() + 8);
    std::memcpy(&data[data.size() - 8], &value, 8);
    data.resize(data.size() + 32);
    return data;
  };
  // A 15-byte input is under the 16-byte header; a header size of 8 is too small, and 17 runs past
  // 16 bytes of data; 2 is not an accepted in-receiver value. Kind 9 is unknown, while the
  // mapping, trap, invitation and kind 8 are recognized but answered Unimplemented. The handle
  // cases announce two handles with no slots, or carry one value: 0, a pseudo handle, one that is
  // not open, or any value with in-receiver 0 while b has no process to take it from.
  const Case cases[] = {
      {"short", std::vector<uint8_t>(15), portalnet::kResultInvalidArgument},
      {"header size 8", Header(8, 1, 0, 0), portalnet::kResultInvalidArgument},
      {"header beyond data", Header(17, 1, 0, 0),
       portalnet::kResultInvalidArgument},
      {"in receiver 2", Header(16, 1, 0, 2), portalnet::kResultInvalidArgument},
      {"kind 9", Header(16, 9, 0, 0), portalnet::kResultInvalidArgument},
      {"mapping", Header(16, 2, 0, 0), portalnet::kResultUnimplemented},
      {"trap", Header(16, 6, 0, 0), portalnet::kResultUnimplemented},
      {"invitation", Header(16, 7, 0, 0), portalnet::kResultUnimplemented},
      {"kind 8", Header(16, 8, 0, 0), portalnet::kResultUnimplemented},
      {"handles beyond data", Header(16, 1, 2, 1),
       portalnet::kResultInvalidArgument},
      {"handle 0", with_handle(Header(16, 1, 1, 1), 0),
       portalnet::kResultInvalidArgument},
      {"pseudo handle", with_handle(Header(16, 1, 1, 1), 0xFFFFFFFF),
       portalnet::kResultInvalidArgument},
      {"not a live handle", with_handle(Header(16, 1, 1, 1), 0x7FFFFFF0),
       portalnet::kResultInvalidArgument},
      {"no process to take it from", with_handle(Header(16, 1, 1, 0), 0x1234),
       portalnet::kResultInvalidArgument},
      {"platform handle kind", with_handle(Header(16, 3, 1, 1), 0),
       portalnet::kResultInvalidArgument},
  };
  for (const Case& c : cases) {
    base::RefPtr<DriverObject> object;
    EXPECT_EQ(b->DeserializeObject(c.data, &object), c.expected) << c.name;
    EXPECT_FALSE(object) << c.name;
  }
}

// Objects whose handles do not match what they announce, sent the way a
// peer without this process's handle sends them: the receiver takes each
// handle out of the sender and must close it again.
TEST_F(TransportTest, HostileHandlesAreRefusedAndClosed) {
  auto [a, b] =
      Transport::CreatePair(EndpointType::kBroker, EndpointType::kBroker);
  // Self as b's remote process lets it take handles marked in-receiver 0 out of this very process,
  // so any it fails to close show up in this process's count.
  b->set_remote_process(RemoteProcess::Self());

  // 32-byte shared-buffer block: size 32 at 0, region size 4096 at 4, mode at 8, and the same
  // 8-byte value at 16 and 24; mode 0 announces read-only.
  auto buffer_block = [](uint32_t mode) {
    std::vector<uint8_t> block(32);
    const uint32_t size = 32, region = 4096;
    const uint64_t guid = 0x1122334455667788;
    std::memcpy(&block[0], &size, 4);
    std::memcpy(&block[4], &region, 4);
    std::memcpy(&block[8], &mode, 4);
    std::memcpy(&block[16], &guid, 8);
    std::memcpy(&block[24], &guid, 8);
    return block;
  };
  // Lays out the header with in-receiver 0, one 8-byte slot per handle, then the block, so the
  // header's handle count always matches the slots.
  auto object = [](uint32_t kind, const std::vector<HANDLE>& handles,
                   const std::vector<uint8_t>& block) {
    std::vector<uint8_t> data =
        Header(16, kind, static_cast<uint32_t>(handles.size()), 0);
    for (HANDLE h : handles) {
      const uint64_t value = reinterpret_cast<uintptr_t>(h);
      data.insert(data.end(), reinterpret_cast<const uint8_t*>(&value),
                  reinterpret_cast<const uint8_t*>(&value) + 8);
    }
    data.insert(data.end(), block.begin(), block.end());
    return data;
  };
  // Takes the raw section handle out of a new writable region, leaving its closing to whoever
  // receives it.
  auto writable_section = [] {
    return base::SharedMemoryRegion::Create(
               base::SharedMemoryMode::Unrestricted, 4096)
        .TakeHandle()
        .TakePointer();
  };

  // Baseline before the rounds; each round hands four fresh handles to deserialization and keeps
  // none of them here.
  const DWORD before = test::CountOwnHandles();
  for (int round = 0; round < 50; ++round) {
    // Read-only announced, writable handle.
    HANDLE section = writable_section();
    // An event where a section belongs.
    HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Two handles where a shared buffer has one.
    HANDLE first = writable_section();
    HANDLE second = writable_section();
    // The fourth wire is kind 4 with no handles and an 8-byte body, refused as well.
    const std::vector<uint8_t> wires[] = {
        object(1, {section}, buffer_block(0)),
        object(1, {event}, buffer_block(2)),
        object(1, {first, second}, buffer_block(2)),
        object(4, {}, std::vector<uint8_t>(8)),
    };
    for (const auto& wire : wires) {
      base::RefPtr<DriverObject> made;
      EXPECT_EQ(b->DeserializeObject(wire, &made),
                portalnet::kResultInvalidArgument);
    }
  }
  // Slack of 2 allows for handles the process opens on its own; keeping those from 50 rounds would
  // add 200.
  const DWORD after = test::CountOwnHandles();
  EXPECT_LE(after, before + 2);  // Nothing left of 250 handles.
}

// Reports go to the transport's own error handler, or to the default process handler when it has
// none. The transport's end arrives once as a disconnection with no text.
TEST_F(TransportTest, ErrorHandlersHearReportsAndTheEndOnce) {
  struct Heard {
    std::vector<std::pair<std::string, uint32_t>> reports;
  };
  // Static so the captureless default-handler lambda below can reach it.
  static Heard* default_heard = nullptr;
  Heard own, fallback;
  default_heard = &fallback;
  // Captureless, so the context value carries the Heard to fill; a null message is stored as an
  // empty string, the form the final disconnection report is checked in.
  auto record = [](uintptr_t context, const ProcessErrorDetails* details) {
    reinterpret_cast<Heard*>(context)->reports.emplace_back(
        details->error_message
            ? std::string(details->error_message, details->error_message_length)
            : std::string(),
        details->flags);
  };

  {
    auto [a, b] =
        Transport::CreatePair(EndpointType::kBroker, EndpointType::kBroker);
    // No default handler: a report without a handler does nothing.
    b->ReportBadActivity("unheard");
    SetDefaultProcessErrorHandler([](const ProcessErrorDetails* details) {
      default_heard->reports.emplace_back(
          std::string(details->error_message, details->error_message_length),
          details->flags);
    });
    // Goes to fallback: b has no handler of its own.
    b->ReportBadActivity("to the default");
    // From here on, a's reports go to `own` only.
    a->set_error_handler(record, reinterpret_cast<uintptr_t>(&own));
    // Through the driver, which frees the text.
    const DriverHandle handle = DriverObject::ReleaseAsHandle(a);
    // The text travels as a heap std::string cast to uintptr_t.
    EXPECT_EQ(
        GetTransportDriver().ReportBadActivity(
            handle, reinterpret_cast<uintptr_t>(new std::string("bad parcel")),
            0, nullptr),
        portalnet::kResultOk);
    EXPECT_EQ(GetTransportDriver().Close(handle, 0, nullptr),
              portalnet::kResultOk);
    EXPECT_EQ(own.reports.size(), 1u);  // `a` still holds the object.
  }
  // Leaving the scope released a and b; own now also holds the disconnection, while fallback
  // gained nothing from b's end.
  SetDefaultProcessErrorHandler(nullptr);
  EXPECT_EQ(own.reports,
            (std::vector<std::pair<std::string, uint32_t>>{
                {"bad parcel", 0}, {"", kProcessErrorDisconnected}}));
  EXPECT_EQ(
      fallback.reports,
      (std::vector<std::pair<std::string, uint32_t>>{{"to the default", 0}}));
}

// Each new end leads to the other transport's peer: `first` to t1's non-broker peer and `second`
// to t0's broker peer, each with the trust and process checked below.
TEST_F(TransportTest, IntroductionTransportsCarryTrustAndProcesses) {
  auto [t0, p0] =
      Transport::CreatePair(EndpointType::kBroker, EndpointType::kBroker);
  auto [t1, p1] =
      Transport::CreatePair(EndpointType::kBroker, EndpointType::kNonBroker);
  t0->set_peer_is_trusted(true);
  t0->set_trusted_by_peer(false);
  t1->set_peer_is_trusted(false);
  t1->set_trusted_by_peer(true);
  t1->set_remote_process(RemoteProcess::Self());
  const portalnet::TransportDriver& driver = GetTransportDriver();
  const DriverHandle h0 = DriverObject::ReleaseAsHandle(t0);
  const DriverHandle h1 = DriverObject::ReleaseAsHandle(t1);
  DriverHandle first = 0, second = 0;
  ASSERT_EQ(driver.CreateTransports(h0, h1, 0, nullptr, &first, &second),
            portalnet::kResultOk);
  // A zero second handle fails the whole call.
  EXPECT_EQ(driver.CreateTransports(h0, 0, 0, nullptr, &first, &second),
            portalnet::kResultInvalidArgument);
  auto* a = static_cast<Transport*>(DriverObject::FromHandle(first));
  auto* b = static_cast<Transport*>(DriverObject::FromHandle(second));
  EXPECT_EQ(a->destination_type(), EndpointType::kNonBroker);
  EXPECT_EQ(b->destination_type(), EndpointType::kBroker);
  EXPECT_FALSE(a->peer_is_trusted());
  EXPECT_FALSE(a->trusted_by_peer());
  EXPECT_TRUE(b->peer_is_trusted());
  EXPECT_TRUE(b->trusted_by_peer());
  // Only t0's peer is a broker: it learns where t1's peer lives.
  EXPECT_TRUE(a->remote_process().is_self);
  EXPECT_FALSE(b->remote_process().IsUsable());
  // Four handles, the two released sources and the two new transports, each need their own Close.
  for (DriverHandle h : {h0, h1, first, second})
    EXPECT_EQ(driver.Close(h, 0, nullptr), portalnet::kResultOk);
}

// ---- Two processes --------------------------------------------------------

// The child's side: the invited end of the pipe, without the parent's
// process, reading every object the parent sends and closing it. It answers
// "done" with its counts once the parent says "end".
TEST_F(TransportTest, ObjectReaderChild) {
  // Runs only when launched by RunChildTest; in a normal run it is skipped.
  if (!base::test::IsChildRun()) GTEST_SKIP();
  ScopedWinHandle pipe = OpenClientPipe(base::test::ChildArgument());
  ASSERT_TRUE(pipe.IsValid());
  // Empty RemoteProcess: the child cannot reach into the parent, so handles it receives must
  // already be placed in it.
  base::RefPtr<Transport> transport =
      Transport::Create({EndpointType::kBroker, EndpointType::kBroker},
                        std::move(pipe), RemoteProcess(), false);
  transport->set_peer_is_trusted(true);

  // Baseline for the end report, taken before any object arrives.
  const DWORD before = test::CountOwnHandles();
  uint32_t accepted = 0, refused = 0, bad_content = 0;
  std::vector<base::RefPtr<DriverObject>> moved_transports;
  std::vector<std::unique_ptr<Listener>> echo_listeners;
  Listener listener;
  Transport* raw = transport.get();
  listener.on_message = [&](std::span<const uint8_t> data) {
    // The end reply holds five uint32_t values: accepted, refused, bad_content, and the handle
    // counts before and after, which the parent unpacks in this order.
    if (data.size() == 3 && std::memcmp(data.data(), "end", 3) == 0) {
      // Objects are gone by now: count what is left.
      const DWORD after = test::CountOwnHandles();
      const uint32_t report[] = {accepted, refused, bad_content,
                                 static_cast<uint32_t>(before),
                                 static_cast<uint32_t>(after)};
      raw->Transmit({reinterpret_cast<const uint8_t*>(report), sizeof(report)});
      return portalnet::kResultOk;
    }
    // sync is echoed back unchanged, so the parent learns that every earlier message was handled.
    if (data.size() == 4 && std::memcmp(data.data(), "sync", 4) == 0) {
      raw->Transmit(data);
      return portalnet::kResultOk;
    }
    if (data.size() == 4 && std::memcmp(data.data(), "echo", 4) == 0) {
      // Sends one object of its own: a buffer holding "from the child".
      base::RefPtr<SharedBuffer> buffer =
          SharedBuffer::MakeForRegion(base::SharedMemoryRegion::Create(
              base::SharedMemoryMode::Unrestricted, 4096));
      base::RefPtr<SharedBufferMapping> map =
          SharedBufferMapping::Create(*buffer);
      std::memcpy(map->address(), "from the child", 15);
      ResultCode result;
      std::vector<uint8_t> wire = SerializeFor(*raw, *buffer, &result);
      // Sent only if serialization succeeded; a failure leaves the parent waiting for the reply.
      if (result == portalnet::kResultOk) raw->Transmit(wire);
      return portalnet::kResultOk;
    }
    base::RefPtr<DriverObject> object;
    // A refusal only counts as refused and is still answered Ok, so hostile objects never raise an
    // error on the parent's transport.
    if (raw->DeserializeObject(data, &object) != portalnet::kResultOk) {
      ++refused;
      return portalnet::kResultOk;
    }
    ++accepted;
    if (object->kind() == DriverObject::Kind::kTransport) {
      // A transport from the parent: it echoes whatever comes on it.
      auto* moved = static_cast<Transport*>(object.get());
      auto echo = std::make_unique<Listener>();
      echo->on_message = [moved](std::span<const uint8_t> bytes) {
        moved->Transmit(bytes);
        return portalnet::kResultOk;
      };
      // A transport that fails to activate counts as bad content, which the travel test reads as
      // its activation count.
      if (!moved->Activate(echo->handle(), &Listener::OnActivity))
        ++bad_content;
      // Both are kept so the moved transport and its listener outlive this callback until the
      // final deactivation.
      moved_transports.push_back(object);
      echo_listeners.push_back(std::move(echo));
      return portalnet::kResultOk;
    }
    if (object->kind() == DriverObject::Kind::kSharedBuffer) {
      base::RefPtr<SharedBufferMapping> map =
          SharedBufferMapping::Create(static_cast<SharedBuffer&>(*object),
                                      SharedBufferMapping::Range{0, 8});
      uint64_t seen = 0;
      if (map) std::memcpy(&seen, map->address(), 8);
      // The parent writes i into message i, and accepted + refused already includes this message,
      // so a genuine buffer reads exactly that. For example, message 15 follows 13 accepted and 1
      // refused, so the sum is 15.
      if (!map || seen != accepted + refused) ++bad_content;
    }
    // Closing right away gives back the handle, which the end count relies on.
    object->Close();
    return portalnet::kResultOk;
  };
  ASSERT_TRUE(transport->Activate(listener.handle(), &Listener::OnActivity));
  // Ends when the parent closes its end (the child runner's limit is a
  // minute).
  EXPECT_TRUE(listener.WaitForFlags(portalnet::kTransportActivityError, 60));
  transport->Deactivate();
  EXPECT_TRUE(listener.WaitForFlags(portalnet::kTransportActivityDeactivated));
  // Each moved transport is deactivated and waited for before the test returns and frees its
  // listener.
  for (size_t i = 0; i < moved_transports.size(); ++i) {
    static_cast<Transport*>(moved_transports[i].get())->Deactivate();
    EXPECT_TRUE(echo_listeners[i]->WaitForFlags(
        portalnet::kTransportActivityDeactivated));
  }
}

// exit_code starts at 1 so a child that never reports counts as a failure.
struct ChildConnection {
  ScopedWinHandle server;
  std::thread child;
  DWORD exit_code = 1;
};

// Starts `test` in a child process connected to the returned pipe.
void StartChild(const char* test, ChildConnection& connection) {
  const std::wstring name = test::UniquePipeName(L"transport_child");
  connection.server = CreateServerPipe(name);
  ASSERT_TRUE(connection.server.IsValid());
  // The thread captures connection by reference, so it must be joined before the connection goes
  // away.
  connection.child = std::thread([&connection, test, name] {
    connection.exit_code = base::test::RunChildTest(test, name);
  });
  // Returns once the child has opened its end of the pipe.
  EXPECT_TRUE(test::WaitForClient(connection.server.Get()));
}

// The inviter's side of a transport to the reader child: it holds the
// child's process and places handles there.
void ConnectToReaderChild(ChildConnection& connection, Listener& listener,
                          base::RefPtr<Transport>& transport) {
  // ASSERTs here return only from this function; callers wrap it in ASSERT_NO_FATAL_FAILURE.
  StartChild("TransportTest.ObjectReaderChild", connection);
  // The child's process handle, found through the server pipe, is what lets this side place
  // handles in the child.
  ScopedWinHandle peer = FindPeerProcess(connection.server.Get());
  ASSERT_TRUE(peer.IsValid());
  transport = Transport::Create({EndpointType::kBroker, EndpointType::kBroker},
                                std::move(connection.server),
                                RemoteProcess{std::move(peer), false}, false);
  // Marks this side as trusted by the child, as handle placement into the child requires.
  transport->set_trusted_by_peer(true);
  ASSERT_TRUE(transport->Activate(listener.handle(), &Listener::OnActivity));
}

// 10,000 objects with handles cross to another process: wrapped handles,
// every tenth a buffer the child maps and reads, and every tenth a hostile
// buffer (read-only announced over a writable section, or a second handle
// beside the section). Neither side may be left holding a handle.
TEST_F(TransportTest, TenThousandObjectsLeaveNoHandleBehind) {
  ChildConnection connection;
  Listener listener;
  base::RefPtr<Transport> transport;
  ASSERT_NO_FATAL_FAILURE(
      ConnectToReaderChild(connection, listener, transport));

  const DWORD before = test::CountOwnHandles();
  constexpr uint32_t kCount = 10'000;
  uint32_t hostile = 0;
  size_t synced = 0;
  for (uint32_t i = 1; i <= kCount; ++i) {
    base::RefPtr<DriverObject> object;
    // hostile counts the multiples of 10: 1000 of the 10,000.
    if (i % 10 == 0) ++hostile;
    // Last digit 1 to 4 or 6 to 9 sends a wrapped event, 5 a genuine buffer and 0 a hostile
    // buffer: 8000, 1000 and 1000 objects.
    if (i % 10 != 0 && i % 10 != 5) {
      object = base::RefPtr<DriverObject>(new WrappedPlatformHandle(
          ScopedWinHandle(::CreateEventW(nullptr, FALSE, FALSE, nullptr))));
    } else {
      auto buffer =
          SharedBuffer::MakeForRegion(base::SharedMemoryRegion::Create(
              base::SharedMemoryMode::Unrestricted, 4096));
      base::RefPtr<SharedBufferMapping> map =
          SharedBufferMapping::Create(*buffer);
      // The sequence number i is what the child compares with its running count.
      const uint64_t sequence = i;
      std::memcpy(map->address(), &sequence, 8);
      object = buffer;
    }
    ResultCode result;
    std::vector<uint8_t> wire = SerializeFor(*transport, *object, &result);
    ASSERT_EQ(result, portalnet::kResultOk) << i;
    // Multiples of 20 get the read-only mode, and the remaining multiples of 10 get an extra
    // handle.
    if (i % 20 == 0) {
      // Mode field of the shared-buffer block: read-only.
      const uint32_t read_only = 0;
      // Offset 32 = 16 header + 8 handle slot + 8 into the buffer block, where the mode field
      // sits.
      std::memcpy(&wire[16 + 8 + 8], &read_only, 4);
    } else if (i % 20 == 10) {
      // A second handle, placed in the child, where one belongs.
      HANDLE extra = nullptr;
      // DUPLICATE_CLOSE_SOURCE moves the new event into the child and closes it here in the same
      // call, so this process keeps no copy.
      ASSERT_TRUE(::DuplicateHandle(
          ::GetCurrentProcess(), ::CreateEventW(nullptr, FALSE, FALSE, nullptr),
          transport->remote_process().Get(), &extra, 0, FALSE,
          DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
      // Copies the header and first slot (24 bytes), writes the new slot at 24, then moves the
      // 32-byte block to 32, making the wire 8 bytes longer.
      std::vector<uint8_t> widened(wire.size() + 8);
      std::memcpy(widened.data(), wire.data(), 24);
      const uint64_t value = reinterpret_cast<uintptr_t>(extra);
      std::memcpy(widened.data() + 24, &value, 8);
      std::memcpy(widened.data() + 32, wire.data() + 24, wire.size() - 24);
      // Only the low byte of the count changes; it was 1 and its other three bytes are 0.
      widened[8] = 2;  // handle count
      wire = std::move(widened);
    }
    transport->Transmit(wire);
    // Keeps the objects in flight within what the child can hold.
    if (i % 1000 == 0) {
      transport->Transmit(Bytes("sync"));
      ASSERT_TRUE(listener.WaitForMessages(++synced));
    }
  }
  // One object back from the child, taken out of its process.
  transport->Transmit(Bytes("echo"));
  ASSERT_TRUE(listener.WaitForMessages(synced + 1));
  base::RefPtr<DriverObject> echoed;
  ASSERT_EQ(
      transport->DeserializeObject(Bytes(listener.messages()[synced]), &echoed),
      portalnet::kResultOk);
  {
    base::RefPtr<SharedBufferMapping> map =
        SharedBufferMapping::Create(static_cast<SharedBuffer&>(*echoed));
    ASSERT_TRUE(map);
    EXPECT_STREQ(static_cast<const char*>(map->address()), "from the child");
  }
  // Released before counting handles so it does not show as kept.
  echoed.reset();

  transport->Transmit(Bytes("end"));
  ASSERT_TRUE(listener.WaitForMessages(synced + 2));
  // Index synced + 1: ten sync echoes, then the buffer, then this report.
  const std::string report = listener.messages()[synced + 1];
  ASSERT_EQ(report.size(), 5 * sizeof(uint32_t));
  uint32_t counts[5];
  std::memcpy(counts, report.data(), sizeof(counts));
  EXPECT_EQ(counts[0], kCount - hostile);  // accepted
  EXPECT_EQ(counts[1], hostile);           // refused
  EXPECT_EQ(counts[2], 0u);                // buffers with the wrong bytes
  // The child's count came back to where it started, give or take the
  // handles its own threads keep.
  EXPECT_LE(counts[4], counts[3] + 8) << counts[3] << " -> " << counts[4];

  const DWORD after = test::CountOwnHandles();
  // This process may hold up to 8 more handles than before the 10,000 objects.
  EXPECT_LE(after, before + 8) << before << " -> " << after;

  transport->Deactivate();
  EXPECT_TRUE(listener.WaitForFlags(portalnet::kTransportActivityDeactivated));
  // The child ends only after seeing the error from this side's deactivation, so the join comes
  // after Deactivate.
  connection.child.join();
  EXPECT_EQ(connection.exit_code, 0u);
}

// A transport made here travels to the child inside a message, and the
// child talks back over it: its pipe end crossed processes.
TEST_F(TransportTest, ATransportTravelsToAnotherProcess) {
  ChildConnection connection;
  Listener listener;
  base::RefPtr<Transport> transport;
  ASSERT_NO_FATAL_FAILURE(
      ConnectToReaderChild(connection, listener, transport));

  auto [sent, kept] =
      Transport::CreatePair(EndpointType::kBroker, EndpointType::kBroker);
  ResultCode result;
  std::vector<uint8_t> wire = SerializeFor(*transport, *sent, &result);
  ASSERT_EQ(result, portalnet::kResultOk);
  sent.reset();
  transport->Transmit(wire);

  Listener kept_listener;
  ASSERT_TRUE(kept->Activate(kept_listener.handle(), &Listener::OnActivity));
  // The child's echo listener sends this back over the travelled end, so kept hears its own text.
  kept->Transmit(Bytes("over the travelled pipe"));
  ASSERT_TRUE(kept_listener.WaitForMessages(1));
  EXPECT_EQ(kept_listener.messages()[0], "over the travelled pipe");

  transport->Transmit(Bytes("end"));
  // No sync was sent, so the report is message 0.
  ASSERT_TRUE(listener.WaitForMessages(1));
  uint32_t counts[5];
  ASSERT_EQ(listener.messages()[0].size(), sizeof(counts));
  std::memcpy(counts, listener.messages()[0].data(), sizeof(counts));
  EXPECT_EQ(counts[0], 1u);  // accepted
  EXPECT_EQ(counts[2], 0u);  // activated

  transport->Deactivate();
  kept->Deactivate();
  EXPECT_TRUE(
      kept_listener.WaitForFlags(portalnet::kTransportActivityDeactivated));
  EXPECT_TRUE(listener.WaitForFlags(portalnet::kTransportActivityDeactivated));
  connection.child.join();
  EXPECT_EQ(connection.exit_code, 0u);
}

}  // namespace
}  // namespace conduit::core
