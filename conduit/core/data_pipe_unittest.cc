/*
 * Tests DataPipe ends within one process: partial and all-or-none transfers, element-size checks,
 * wrapping around the ring, query, peek and discard reads, two-phase operations, closing, signals,
 * and moving an end through its serialized block and portal, including refusal of altered blocks.
 * Each test builds a fresh producer/consumer pair with Make and drives it through the Write and
 * Read helpers, which pass a byte count in and read the accepted count back. Most tests use a ring
 * of 8 bytes so that fullness and wrapping show up after a few characters.
 */
#include "conduit/core/data_pipe.h"

#include <cstring>
#include <string>
#include <vector>

#include "conduit/core/test/process_node.h"
#include "conduit/core/transport.h"
#include "gtest/gtest.h"

namespace conduit::core {
namespace {

using portalnet::kResultFailedPrecondition;
using portalnet::kResultInvalidArgument;
using portalnet::kResultOk;
using portalnet::kResultOutOfRange;

class DataPipeTest : public testing::Test {
 protected:
  void SetUp() override { test::EnsureProcessNode(); }

  // Replaces both ends. A test that calls Make a second time drops its references to the earlier
  // pair and then works only on the new one.
  void Make(uint32_t element_size, uint32_t capacity) {
    auto pair = DataPipe::CreatePair(element_size, capacity);
    ASSERT_TRUE(pair);
    producer_ = std::move(pair->producer);
    consumer_ = std::move(pair->consumer);
  }

  // `count` goes in as the string's length and comes back as the number of bytes the producer
  // accepted. It is copied to `written` whatever the result code is.
  portalnet::ResultCode Write(const std::string& bytes, uint32_t flags = 0,
                              uint32_t* written = nullptr) {
    uint32_t count = static_cast<uint32_t>(bytes.size());
    const auto result = producer_->WriteData(bytes.data(), &count, flags);
    if (written) *written = count;
    return result;
  }
  // Reads up to `count` bytes; the result code goes to `result`.
  std::string Read(uint32_t count, uint32_t flags = 0,
                   portalnet::ResultCode* result = nullptr) {
    // The buffer is sized to the request. The count the pipe reports then trims it.
    std::string out(count, '\0');
    const auto r = consumer_->ReadData(out.data(), &count, flags);
    if (result) *result = r;
    // On any failure the text is empty, so tests that only check `result` can ignore the returned
    // string.
    out.resize(r == kResultOk ? count : 0);
    return out;
  }

  base::RefPtr<DataPipe> producer_;
  base::RefPtr<DataPipe> consumer_;
};

// With 8 bytes of room, a 10-byte write stores "01234567" and reports 8. The ring is then full, so
// a further write must wait, while a zero-byte write still succeeds. Reading 3 bytes frees 3
// slots, so "abcd" stores only "abc", and the ring then holds the 5 unread bytes followed by those
// 3.
TEST_F(DataPipeTest, WritesStoreWhatFitsAndWaitWhenFull) {
  Make(1, 8);
  uint32_t written = 0;
  EXPECT_EQ(Write("0123456789", 0, &written), kResultOk);
  EXPECT_EQ(written, 8u);
  EXPECT_EQ(Write("x"), kResultShouldWait);
  uint32_t none = 0;
  EXPECT_EQ(producer_->WriteData(nullptr, &none, 0), kResultOk);
  EXPECT_EQ(Read(3), "012");
  EXPECT_EQ(Write("abcd", 0, &written), kResultOk);
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(Read(100), "34567abc");
}

// All-or-none turns a short transfer into OutOfRange instead of a partial one. Once the producer
// is closed, a read of 9 from 8 bytes can never be met, so it fails with FailedPrecondition, yet
// the 8 bytes stay readable. With 2-byte elements, any count that is not a whole number of
// elements is refused.
TEST_F(DataPipeTest, AllOrNoneAndElementSizes) {
  Make(1, 8);
  EXPECT_EQ(Write("012345678", kWriteDataAllOrNone), kResultOutOfRange);
  EXPECT_EQ(Write("01234567", kWriteDataAllOrNone), kResultOk);
  portalnet::ResultCode result;
  Read(9, kReadDataAllOrNone, &result);
  EXPECT_EQ(result, kResultOutOfRange);
  producer_->Close();
  Read(9, kReadDataAllOrNone, &result);
  EXPECT_EQ(result, kResultFailedPrecondition);
  EXPECT_EQ(Read(8, kReadDataAllOrNone), "01234567");

  Make(2, 8);
  EXPECT_EQ(Write("abc"), kResultInvalidArgument);
  EXPECT_EQ(Write("abcd"), kResultOk);
  Read(1, 0, &result);
  EXPECT_EQ(result, kResultInvalidArgument);
}

// After writing 6 bytes and reading 4, the write position is at 6 of 8. A two-phase write
// therefore offers only slots 6 and 7, although 6 slots are free in total. EndWriteData(0) commits
// nothing, and the plain 6-byte write that follows fills 2 slots at the end and 4 at the start.
TEST_F(DataPipeTest, DataWrapsAroundTheRingInOrder) {
  Make(1, 8);
  EXPECT_EQ(Write("abcdef"), kResultOk);
  EXPECT_EQ(Read(4), "abcd");
  // Two-phase writing offers only the space up to the end of the ring.
  void* span = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(producer_->BeginWriteData(&span, &length), kResultOk);
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(producer_->EndWriteData(0), kResultOk);
  EXPECT_EQ(Write("ghijkl"), kResultOk);
  EXPECT_EQ(Read(8), "efghijkl");
}

// The ring of 16 holds 11 bytes. A query reports the 11 bytes without taking them, and so does a
// peek of 5. Only 16 - 11 = 5 more bytes fit, so the write stores "01234". Discarding 6 drops
// "hello ", leaving "world01234". Each pair among query, peek and discard is refused as a flag
// set.
TEST_F(DataPipeTest, QueryPeekAndDiscard) {
  Make(1, 16);
  EXPECT_EQ(Write("hello world"), kResultOk);
  uint32_t count = 0;
  EXPECT_EQ(consumer_->ReadData(nullptr, &count, kReadDataQuery), kResultOk);
  EXPECT_EQ(count, 11u);
  EXPECT_EQ(Read(5, kReadDataPeek), "hello");
  // A peek sends no notice: the producer still sees its bytes in the ring.
  uint32_t written = 0;
  EXPECT_EQ(Write("0123456789", 0, &written), kResultOk);
  EXPECT_EQ(written, 5u);
  count = 6;
  EXPECT_EQ(consumer_->ReadData(nullptr, &count, kReadDataDiscard), kResultOk);
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(Read(100), "world01234");

  for (uint32_t flags :
       {kReadDataDiscard | kReadDataPeek, kReadDataQuery | kReadDataPeek,
        kReadDataQuery | kReadDataDiscard}) {
    count = 1;
    EXPECT_EQ(consumer_->ReadData(nullptr, &count, flags),
              kResultInvalidArgument)
        << flags;
  }
}

// While a two-phase write is open, a second BeginWriteData and a plain write both answer Busy.
// EndWriteData(9) exceeds the 8 bytes offered and is refused, and the following EndWriteData(4)
// then finds no write open, so the refused end also closed the phase without committing. The read
// side mirrors this: EndReadData(2) consumes "ab", and a second end has nothing open.
TEST_F(DataPipeTest, TwoPhaseOperations) {
  Make(1, 8);
  void* out = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(producer_->BeginWriteData(&out, &length), kResultOk);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(producer_->BeginWriteData(&out, &length), kResultBusy);
  EXPECT_EQ(Write("x"), kResultBusy);
  std::memcpy(out, "abcd", 4);
  EXPECT_EQ(producer_->EndWriteData(9), kResultInvalidArgument);
  EXPECT_EQ(producer_->EndWriteData(4), kResultFailedPrecondition);
  ASSERT_EQ(producer_->BeginWriteData(&out, &length), kResultOk);
  std::memcpy(out, "abcd", 4);
  EXPECT_EQ(producer_->EndWriteData(4), kResultOk);

  const void* in = nullptr;
  ASSERT_EQ(consumer_->BeginReadData(&in, &length), kResultOk);
  EXPECT_EQ(std::string(static_cast<const char*>(in), length), "abcd");
  portalnet::ResultCode result;
  Read(1, 0, &result);
  EXPECT_EQ(result, kResultBusy);
  EXPECT_EQ(consumer_->EndReadData(2), kResultOk);
  EXPECT_EQ(consumer_->EndReadData(2), kResultFailedPrecondition);
  EXPECT_EQ(Read(8), "cd");
  EXPECT_EQ(consumer_->BeginReadData(&in, &length), kResultShouldWait);
}

// A closed producer leaves its written bytes readable. Only an empty ring then fails, for both the
// plain and the two-phase read. In the second pair, the closed end is the consumer, so the
// producer's write fails.
TEST_F(DataPipeTest, ClosedProducerLeavesItsBytesThenFails) {
  Make(1, 8);
  EXPECT_EQ(Write("abc"), kResultOk);
  producer_->Close();
  EXPECT_EQ(Read(8), "abc");
  portalnet::ResultCode result;
  Read(8, 0, &result);
  EXPECT_EQ(result, kResultFailedPrecondition);
  const void* in = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(consumer_->BeginReadData(&in, &length), kResultFailedPrecondition);

  Make(1, 8);
  consumer_->Close();
  EXPECT_EQ(Write("abc"), kResultFailedPrecondition);
}

// A fresh consumer has nothing satisfied, but it can still become readable, see new data, or see
// its peer closed or remote. Filling the 4-byte ring takes Writable away from the producer. The
// producer's close reaches the consumer's signals only after FlushUpdatesFromPeer. After that
// close, no new data and no remote peer can come, so those signals drop out of `satisfiable`, and
// once the ring is drained only PeerClosed remains.
TEST_F(DataPipeTest, Signals) {
  Make(1, 4);
  uint32_t satisfied = 0;
  uint32_t satisfiable = 0;
  ASSERT_TRUE(consumer_->GetSignals(&satisfied, &satisfiable));
  EXPECT_EQ(satisfied, 0u);
  EXPECT_EQ(satisfiable, kSignalReadable | kSignalNewDataReadable |
                             kSignalPeerClosed | kSignalPeerRemote);
  ASSERT_TRUE(producer_->GetSignals(&satisfied, &satisfiable));
  EXPECT_EQ(satisfied, kSignalWritable);

  EXPECT_EQ(Write("abcd"), kResultOk);
  ASSERT_TRUE(producer_->GetSignals(&satisfied, &satisfiable));
  EXPECT_EQ(satisfied, 0u);  // Full.
  ASSERT_TRUE(consumer_->GetSignals(&satisfied, &satisfiable));
  EXPECT_EQ(satisfied, kSignalReadable | kSignalNewDataReadable);
  // Reading clears the news; what is left is still readable.
  EXPECT_EQ(Read(1), "a");
  ASSERT_TRUE(consumer_->GetSignals(&satisfied, &satisfiable));
  EXPECT_EQ(satisfied, kSignalReadable);

  producer_->Close();
  consumer_->FlushUpdatesFromPeer();
  ASSERT_TRUE(consumer_->GetSignals(&satisfied, &satisfiable));
  EXPECT_EQ(satisfied, kSignalReadable | kSignalPeerClosed);
  EXPECT_EQ(satisfiable, kSignalReadable | kSignalPeerClosed);
  EXPECT_EQ(Read(3), "bcd");
  ASSERT_TRUE(consumer_->GetSignals(&satisfied, &satisfiable));
  EXPECT_EQ(satisfied, kSignalPeerClosed);
  EXPECT_EQ(satisfiable, kSignalPeerClosed);

  consumer_->Close();
  EXPECT_FALSE(consumer_->GetSignals(&satisfied, &satisfiable));
}

// The block a pipe writes for a message, and its section handle.
struct Serialized {
  std::vector<uint8_t> data;
  std::vector<base::win::ScopedWinHandle> handles;
};
// Uses EXPECT rather than ASSERT so that the function can return a value; on failure the caller
// gets whatever was filled in.
Serialized SerializePipe(DataPipe& pipe) {
  Serialized out;
  size_t num_bytes = 0;
  size_t num_handles = 0;
  EXPECT_TRUE(pipe.IsSerializable());
  EXPECT_TRUE(pipe.GetSerializedDimensions(nullptr, &num_bytes, &num_handles));
  out.data.resize(num_bytes);
  out.handles.resize(num_handles);
  EXPECT_TRUE(pipe.Serialize(nullptr, out.data, out.handles));
  return out;
}

// With 2-byte elements, after writing "abcdef" and reading "ab", the ring holds "cdef". The portal
// is taken out first, and the serialized end can no longer be serialized. The end rebuilt from the
// block keeps the element size and the unread bytes, but it refuses reads until SetPortal gives it
// the portal back. The producer's later "gh" then reaches it after "cdef".
TEST_F(DataPipeTest, TravelsWithItsRingAndPortal) {
  Make(2, 8);
  EXPECT_EQ(Write("abcdef"), kResultOk);
  EXPECT_EQ(Read(2), "ab");
  const portalnet::ApiHandle portal = consumer_->TakePortal();
  Serialized block = SerializePipe(*consumer_);
  ASSERT_EQ(block.data.size(), DataPipe::kSerializedSize);
  EXPECT_FALSE(consumer_->IsSerializable());
  consumer_->Close();

  consumer_ = DataPipe::Deserialize(block.data, block.handles);
  ASSERT_TRUE(consumer_);
  EXPECT_EQ(consumer_->element_size(), 2u);
  uint32_t count = 2;
  EXPECT_EQ(consumer_->ReadData(nullptr, &count, kReadDataDiscard),
            kResultInvalidArgument);  // No portal yet.
  ASSERT_TRUE(consumer_->SetPortal(portal));
  EXPECT_EQ(Write("gh"), kResultOk);
  EXPECT_EQ(Read(8), "cdefgh");
}

// The same trip, made through a pair of transports. The first SerializeObject call passes no
// buffer: it only reports the sizes, answering ResourceExhausted, and the second call fills
// `wire`. The receiving transport rebuilds a DriverObject of kind kDataPipe, which again needs the
// portal before it can read the 3 bytes.
TEST_F(DataPipeTest, TransportsReadDataPipes) {
  Make(1, 8);
  EXPECT_EQ(Write("abc"), kResultOk);
  const portalnet::ApiHandle portal = consumer_->TakePortal();
  auto [a, b] =
      Transport::CreatePair(EndpointType::kBroker, EndpointType::kBroker);
  a->set_remote_process(RemoteProcess::Self());
  size_t num_bytes = 0;
  size_t num_handles = 0;
  EXPECT_EQ(a->SerializeObject(*consumer_, nullptr, &num_bytes, &num_handles),
            portalnet::kResultResourceExhausted);
  std::vector<uint8_t> wire(num_bytes);
  ASSERT_EQ(
      a->SerializeObject(*consumer_, wire.data(), &num_bytes, &num_handles),
      kResultOk);
  base::RefPtr<DriverObject> object;
  ASSERT_EQ(b->DeserializeObject(wire, &object), kResultOk);
  ASSERT_EQ(object->kind(), DriverObject::Kind::kDataPipe);
  consumer_ = static_cast<DataPipe*>(object.get());
  ASSERT_TRUE(consumer_->SetPortal(portal));
  EXPECT_EQ(Read(8), "abc");
}

TEST_F(DataPipeTest, HostileBlocksAreRefused) {
  Make(2, 8);
  const Serialized good = SerializePipe(*producer_);
  // Copies the good block and overwrites 4 bytes at `offset` with `value`. Each case below alters
  // one field and leaves the rest as the pipe wrote it.
  auto field = [](std::vector<uint8_t> data, size_t offset, uint32_t value) {
    std::memcpy(&data[offset], &value, 4);
    return data;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
  } cases[] = {
      {"short",
       std::vector<uint8_t>(good.data.begin(), good.data.begin() + 20)},
      {"header size 20", field(good.data, 0, 20)},
      {"header size 28", field(good.data, 0, 28)},
      {"header beyond data", field(good.data, 0, 64)},
      {"endpoint type 2", field(good.data, 4, 2)},
      {"element size 0", field(good.data, 8, 0)},
      {"element size 3", field(good.data, 8, 3)},
      {"offset at capacity", field(good.data, 16, 8)},
      {"size beyond capacity", field(good.data, 20, 10)},
      {"size not whole elements", field(good.data, 20, 3)},
  };
  {
    // The unaltered block is accepted together with a handle taken from another pipe, so each
    // refusal in the loop comes from the altered bytes.
    Serialized copy = SerializePipe(*DataPipe::CreatePair(2, 8)->producer);
    EXPECT_TRUE(DataPipe::Deserialize(good.data, copy.handles));
  }
  for (const auto& c : cases) {
    // A fresh handle to the same section for each try.
    Serialized copy = SerializePipe(*DataPipe::CreatePair(2, 8)->producer);
    EXPECT_FALSE(DataPipe::Deserialize(c.data, copy.handles)) << c.name;
  }

  // A read-only region would fault the producer's first write.
  auto region = base::SharedMemoryRegion::CreateWritable(8);
  // The region is made read-only before it is wrapped. Its block comes after the pipe header
  // copied from the good block, so the header passes and only the region's mode differs.
  ASSERT_TRUE(region.ConvertToReadOnly());
  auto buffer = SharedBuffer::MakeForRegion(std::move(region));
  std::vector<uint8_t> data(DataPipe::kSerializedSize);
  std::vector<base::win::ScopedWinHandle> handles(1);
  ASSERT_TRUE(buffer->Serialize(
      nullptr, std::span(data).subspan(DataPipe::kHeaderSize), handles));
  std::memcpy(data.data(), good.data.data(), DataPipe::kHeaderSize);
  EXPECT_FALSE(DataPipe::Deserialize(data, handles));
}

}  // namespace
}  // namespace conduit::core
