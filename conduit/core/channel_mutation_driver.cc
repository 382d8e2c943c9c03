// Mutated byte streams through a channel's read side, cut into reads the
// way a pipe delivers them. Every dispatched payload must lie inside the
// bytes fed, and the read buffer may grow only with bytes that really
// arrived, whatever size a header claims.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/check.h"
#include "base/check_op.h"
#include "base/logging.h"
#include "base/memory/ref_ptr.h"
#include "base/test/mutation/mutator.h"
#include "conduit/core/channel.h"

namespace conduit::core {
namespace {

class CountingDelegate : public ChannelDelegate {
 public:
  bool IsTransportDelegate() const override { return true; }
  void OnChannelMessage(std::span<const uint8_t> payload,
                        PlatformHandles handles) override {
    CHECK(handles.empty());
    delivered += payload.size();
    // Reads the whole payload: an overrun shows as a fault.
    for (uint8_t byte : payload) checksum += byte;
  }
  void OnChannelError(ChannelError) override {}
  void OnChannelDestroyed() override {}

  size_t delivered = 0;
  uint32_t checksum = 0;
};

class FeedChannel : public Channel {
 public:
  explicit FeedChannel(ChannelDelegate* delegate) : Channel(delegate) {}
  void Start() override {}
  void Write(std::unique_ptr<ChannelMessage>) override {}
  void LeakHandle() override {}

 private:
  void ShutDownImpl() override {}
};

std::string Wire(const std::string& payload) {
  auto message = Channel::CreateTransportMessage(
      {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}, {});
  return std::string(reinterpret_cast<const char*>(message->Data().data()),
                     message->data_num_bytes());
}

void FeedOne(std::string_view input) {
  CountingDelegate delegate;
  base::RefPtr<FeedChannel> channel(new FeedChannel(&delegate));
  // The read sizes come from the input too, so that the same bytes arrive
  // in many different cuts.
  uint32_t cut_state = 0x9E3779B9u ^ static_cast<uint32_t>(input.size());
  for (size_t i = 0; i < std::min<size_t>(input.size(), 16); ++i)
    cut_state = cut_state * 31 + static_cast<uint8_t>(input[i]);
  size_t fed = 0, hint = 0;
  while (fed < input.size()) {
    cut_state = cut_state * 1103515245u + 12345u;
    std::span<uint8_t> space = channel->GetReadBuffer(hint);
    CHECK_LE(space.size(), kMaxChannelReadSize);
    size_t n = std::min(space.size(), input.size() - fed);
    if ((cut_state >> 16) % 3 == 0)
      n = std::min<size_t>(n, 1 + (cut_state >> 20) % 64);
    std::memcpy(space.data(), input.data() + fed, n);
    fed += n;
    if (!channel->OnReadComplete(n, &hint)) break;
  }
  CHECK_LE(delegate.delivered, fed);
  // Growth is bounded by what arrived: the occupied bytes plus one read, at
  // most doubled.
  const ReadBuffer& buffer = channel->read_buffer();
  CHECK_LE(buffer.num_discarded_bytes(), buffer.num_occupied_bytes());
  CHECK_LE(buffer.num_occupied_bytes(), buffer.capacity());
  CHECK_LE(buffer.capacity(),
           std::max<size_t>(ReadBuffer::kDefaultCapacity,
                            2 * (fed + kMaxChannelReadSize)));
}

bool DropLogLine(logging::LogSeverity, const char*, int, size_t,
                 const std::string&) {
  return true;
}

}  // namespace
}  // namespace conduit::core

int main(int argc, char** argv) {
  using conduit::core::Wire;
  logging::InstallLogMessageHandler(&conduit::core::DropLogLine);
  std::vector<std::string> corpus = {
      Wire("hello"),
      Wire("") + Wire("a") + Wire(std::string(300, 'b')),
      Wire(std::string(5000, 'c')) + Wire("tail"),
      Wire(std::string(70 * 1024, 'd')),
  };
  std::vector<std::string> tokens = {
      std::string("\x10\x00\x00\x00", 4),  // header 16, no handles
      std::string("\x08\x00\x00\x00", 4),  // the smallest header
      std::string("\x10\x00\x01\x00", 4),  // one handle
      std::string("\x00\x00\x00\x10", 4),  // total 256 MiB
      std::string("\x01\x00\x00\x10", 4),  // one byte above
      std::string("\xFF\xFF\xFF\xFF", 4),
  };
  return base::test::MutationDriverMain(argc, argv, "channel", corpus,
                                        &conduit::core::FeedOne, tokens);
}
