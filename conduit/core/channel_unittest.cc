/*
 * Tests how Channel builds messages and how its read side frames incoming bytes, without any
 * platform I/O. FeedChannel drives GetReadBuffer and OnReadComplete directly, as pipe reads would,
 * and RecordingDelegate keeps each payload, error and destruction. Wire produces exactly the bytes
 * a channel would send, and Header produces raw headers, including ones CreateTransportMessage
 * never makes. Each test uses a fresh channel and delegate; the loops make a new pair for every
 * case.
 */
#include "conduit/core/channel.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/rand_util.h"
#include "gtest/gtest.h"

namespace conduit::core {
namespace {

class RecordingDelegate : public ChannelDelegate {
 public:
  bool IsTransportDelegate() const override { return true; }
  void OnChannelMessage(std::span<const uint8_t> payload,
                        PlatformHandles handles) override {
    // Payloads are stored as strings, so they remain after the call returns.
    messages.emplace_back(payload.begin(), payload.end());
    // No message in these tests carries handles.
    EXPECT_TRUE(handles.empty());
  }
  void OnChannelError(ChannelError error) override { errors.push_back(error); }
  void OnChannelDestroyed() override { ++destroyed; }

  std::vector<std::string> messages;
  std::vector<ChannelError> errors;
  int destroyed = 0;
};

// The read side only: bytes are fed as a platform read would deliver them.
class FeedChannel : public Channel {
 public:
  explicit FeedChannel(ChannelDelegate* delegate) : Channel(delegate) {}
  // Stubs: only the read side is exercised.
  void Start() override {}
  void Write(std::unique_ptr<ChannelMessage>) override {}
  void LeakHandle() override {}

  // Answers OnReadComplete's result; `hint` gets the next-read hint. Input
  // larger than one read takes several, as from a pipe.
  bool Feed(const std::string& bytes, size_t* hint) {
    size_t fed = 0;
    do {
      // Each pass asks for room for the rest of the input; GetReadBuffer may return less (one
      // bounded read at most), so the loop copies what fits and reports that count. `hint` holds
      // the last pass's value, and input is never empty here.
      std::span<uint8_t> space = GetReadBuffer(bytes.size() - fed);
      const size_t n = std::min(space.size(), bytes.size() - fed);
      std::memcpy(space.data(), bytes.data() + fed, n);
      fed += n;
      if (!OnReadComplete(n, hint)) return false;
    } while (fed < bytes.size());
    return true;
  }

 private:
  void ShutDownImpl() override {}
};

std::string Wire(const std::string& payload) {
  auto message = Channel::CreateTransportMessage(
      {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}, {});
  // The header followed by the payload, `data_num_bytes` long in total.
  return std::string(reinterpret_cast<const char*>(message->Data().data()),
                     message->data_num_bytes());
}

std::string Header(uint16_t header_size, uint16_t handle_count,
                   uint32_t total_size) {
  // The fourth field is 0; the first three follow the field order of ChannelHeader's aggregate
  // initialisation.
  ChannelHeader header{header_size, handle_count, total_size, 0};
  return std::string(reinterpret_cast<const char*>(&header), sizeof(header));
}

struct ChannelFixture : ::testing::Test {
  ChannelFixture() : channel(new FeedChannel(&delegate)) {}
  RecordingDelegate delegate;
  base::RefPtr<FeedChannel> channel;
  size_t hint = 0;
};

TEST(ChannelMessageTest, KindAndSizeFollowThePayload) {
  struct Case {
    size_t payload;
    bool with_handle;
    bool inline_kind;
    // Every header is 16 bytes, so the size is the payload plus 16. A payload of up to 216 bytes
    // fits the inline kind; 217 does not, and any handle forces the other kind even for 3 bytes.
    uint64_t bytes;
  } cases[] = {{0, false, true, 16},
               {200, false, true, 216},
               {216, false, true, 232},
               {217, false, false, 233},
               {3, true, false, 19}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    std::vector<uint8_t> payload(c.payload, 0x5A);
    PlatformHandles handles;
    if (c.with_handle)
      handles.emplace_back(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    auto message = Channel::CreateTransportMessage(payload, std::move(handles));
    EXPECT_EQ(message->data_num_bytes(), c.bytes);
    EXPECT_EQ(dynamic_cast<InlineChannelMessage*>(message.get()) != nullptr,
              c.inline_kind);
    EXPECT_EQ(message->HasHandles(), c.with_handle);
    // The inline kind always offers 216 payload bytes; the other kind reports its full byte size.
    EXPECT_EQ(message->PayloadCapacity(), c.inline_kind ? 216 : c.bytes);
    ChannelHeader header;
    std::memcpy(&header, message->Data().data(), sizeof(header));
    EXPECT_EQ(header.header_size, 16);
    EXPECT_EQ(header.total_size, c.bytes);
    EXPECT_EQ(header.handle_count, c.with_handle ? 1 : 0);
    EXPECT_EQ(0, std::memcmp(message->Data().data() + 16, payload.data(),
                             payload.size()));
    EXPECT_EQ(message->TakeHandles().size(), c.with_handle ? 1u : 0u);
  }
}

TEST_F(ChannelFixture, SeveralMessagesInOneReadAreDispatchedInOrder) {
  ASSERT_TRUE(channel->Feed(
      Wire("one") + Wire("") + Wire(std::string(300, 'x')), &hint));
  EXPECT_EQ(delegate.messages,
            (std::vector<std::string>{"one", "", std::string(300, 'x')}));
  // A hint of 0 and an empty buffer mean the read ended on a message boundary.
  EXPECT_EQ(hint, 0u);
  EXPECT_EQ(channel->read_buffer().num_occupied_bytes(), 0u);
}

TEST_F(ChannelFixture, PartialInputWaitsAndAsksForWhatIsMissing) {
  const std::string wire = Wire("0123456789abcdefghij");
  ASSERT_TRUE(channel->Feed(wire.substr(0, 10), &hint));
  EXPECT_TRUE(delegate.messages.empty());
  EXPECT_EQ(hint, 4096u);  // Inside the header: the default read.
  // The wire is 20 + 16 = 36 bytes, and this feeds the next 16; at 26 of 36 bytes the header is
  // complete and 10 payload bytes are missing.
  ASSERT_TRUE(channel->Feed(wire.substr(10, wire.size() - 20), &hint));
  EXPECT_TRUE(delegate.messages.empty());
  EXPECT_EQ(hint, 10u);  // Header complete, payload 10 short.
  ASSERT_TRUE(channel->Feed(wire.substr(wire.size() - 10), &hint));
  EXPECT_EQ(delegate.messages,
            (std::vector<std::string>{"0123456789abcdefghij"}));
}

TEST_F(ChannelFixture, ShortHeaderMessageWaitsForSixteenBytes) {
  // header_size 8: the payload starts at offset 8.
  const std::string first = Header(8, 0, 20).substr(0, 8) + "twelve bytes";
  ASSERT_TRUE(channel->Feed(first, &hint));
  EXPECT_EQ(delegate.messages, (std::vector<std::string>{"twelve bytes"}));

  // A total of 8 is a header with an empty payload. This test shows it waits in the buffer until
  // 16 bytes are there.
  const std::string tiny = Header(8, 0, 8).substr(0, 8);
  ASSERT_TRUE(channel->Feed(tiny, &hint));
  EXPECT_EQ(delegate.messages.size(), 1u);  // Only 8 bytes buffered.
  ASSERT_TRUE(channel->Feed(tiny, &hint));
  // 16 bytes: the first tiny message goes, the second waits again.
  EXPECT_EQ(delegate.messages.size(), 2u);
  EXPECT_EQ(delegate.messages[1], "");
  // The second tiny message is still pending: 8 bytes occupied and not yet discarded.
  EXPECT_EQ(channel->read_buffer().num_occupied_bytes() -
                channel->read_buffer().num_discarded_bytes(),
            8u);
}

TEST_F(ChannelFixture, MalformedHeadersAreRefused) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"header below 8", Header(7, 0, 16)},
      {"total below header", Header(16, 0, 12)},
      {"total of zero", Header(16, 0, 0)},
      {"all zero", std::string(16, '\0')},
      {"handles beside the bytes", Header(16, 1, 16)},
      // The peer's size would otherwise be reserved in full.
      {"total beyond the maximum", Header(16, 0, kMaxChannelMessageSize + 1)},
      {"total of 4 GiB", Header(16, 0, 0xFFFFFFFFu)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingDelegate d;
    base::RefPtr<FeedChannel> ch(new FeedChannel(&d));
    // Refused at once, and the capacity check shows a claimed size never made the buffer grow.
    EXPECT_FALSE(ch->Feed(c.bytes, &hint));
    EXPECT_TRUE(d.messages.empty());
    EXPECT_LE(ch->read_buffer().capacity(), 4096u);
  }
}

TEST_F(ChannelFixture, RandomInputNeverReservesBeyondTheMaximum) {
  for (int i = 0; i < 200; ++i) {
    RecordingDelegate d;
    base::RefPtr<FeedChannel> ch(new FeedChannel(&d));
    const std::string bytes =
        base::RandomBytesString(16 + base::RandomIntInRange(0, 200));
    if (ch->Feed(bytes, &hint)) {
      EXPECT_LE(hint, kMaxChannelMessageSize);
    }
  }
}

TEST_F(ChannelFixture, AClaimedSizeIsReservedOnlyAsItsBytesArrive) {
  // The largest size allowed, then the peer stops: one bounded read, and
  // the block holds no more than that.
  ASSERT_TRUE(
      channel->Feed(Header(16, 0, kMaxChannelMessageSize) + "abcd", &hint));
  // 16 + 4 = 20 bytes have arrived, so the hint asks for the rest of the claimed size.
  EXPECT_EQ(hint, kMaxChannelMessageSize - 20u);
  // The claimed size is reserved one bounded read at a time, so a peer that stops after the header
  // leaves at most one read's worth reserved.
  EXPECT_EQ(channel->GetReadBuffer(hint).size(), kMaxChannelReadSize);
  EXPECT_LE(channel->read_buffer().capacity(),
            ReadBuffer::kDefaultCapacity + kMaxChannelReadSize);

  // A real message larger than one read arrives whole over many.
  RecordingDelegate d;
  base::RefPtr<FeedChannel> ch(new FeedChannel(&d));
  std::string payload(3 * kMaxChannelReadSize + 5, 'x');
  // The 'y' sits where the second read begins, which checks that bytes are joined correctly across
  // reads.
  payload[kMaxChannelReadSize] = 'y';
  ASSERT_TRUE(ch->Feed(Wire(payload), &hint));
  ASSERT_EQ(d.messages.size(), 1u);
  EXPECT_EQ(d.messages[0], payload);
}

TEST_F(ChannelFixture, ConsumedBytesAreCompactedAndTheBufferShrinks) {
  // Each message is 2984 + 16 = 3000 bytes; with the 100 partial bytes, 6100 bytes are fed into a
  // 4096-byte block.
  const std::string big = Wire(std::string(2984, 'a'));  // 3000 bytes.
  const std::string partial = Wire(std::string(500, 'b')).substr(0, 100);
  ASSERT_TRUE(channel->Feed(big + big + partial, &hint));
  EXPECT_EQ(delegate.messages.size(), 2u);
  const ReadBuffer& buffer = channel->read_buffer();
  EXPECT_EQ(buffer.num_discarded_bytes(), 0u);
  EXPECT_EQ(buffer.num_occupied_bytes(), 100u);
  EXPECT_EQ(buffer.capacity(), 4096u);
  // The free space starts right after the occupied bytes, so the 100 bytes just before it must be
  // the partial frame, moved to the front.
  EXPECT_EQ(0, std::memcmp(channel->GetReadBuffer(0).data() - 100,
                           partial.data(), 100));

  // A large message grows the block; once it is consumed the block shrinks.
  ASSERT_TRUE(channel->Feed(
      Wire(std::string(500, 'b')).substr(100) + Wire(std::string(20000, 'c')),
      &hint));
  EXPECT_EQ(delegate.messages.size(), 4u);
  EXPECT_EQ(delegate.messages[3], std::string(20000, 'c'));
  EXPECT_EQ(buffer.capacity(), 4096u);
  EXPECT_EQ(buffer.num_occupied_bytes(), 0u);
}

TEST(ChannelTest, DestructionTellsTheTransportDelegate) {
  RecordingDelegate delegate;
  { base::RefPtr<FeedChannel> channel(new FeedChannel(&delegate)); }
  EXPECT_EQ(delegate.destroyed, 1);
}

}  // namespace
}  // namespace conduit::core
