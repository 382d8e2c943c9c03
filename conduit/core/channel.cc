/*
 * Builds outgoing channel messages and cuts incoming pipe bytes into messages for the delegate.
 * Writers get a message from CreateTransportMessage: inline for small payloads without handles,
 * heap-backed otherwise, each starting with a header stamped with the send time. On the read side
 * the platform asks GetReadBuffer for space, fills it and calls OnReadComplete. That call marks
 * the bytes occupied, passes each complete message through TryDispatchMessage, and discards its
 * bytes once the delegate returns. ReadBuffer holds the shared read state (a block, an occupied
 * count and a discarded prefix), which is compacted and shrunk as messages are consumed, and
 * metrics are sampled at one in a thousand.
 */
#include "conduit/core/channel.h"

#include <algorithm>
#include <cstring>

#include "base/check.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_functions.h"
#include "base/metrics/process_type.h"
#include "base/rand_util.h"
#include "base/time/time.h"
#include "base/trace_event/trace_event.h"

namespace conduit::core {
namespace {

constexpr double kMetricsSampleProbability = 0.001;

// header_size is always the full 16 here, so readers can use created_at; for example, a 5-byte
// payload gives total_size 21.
ChannelHeader MakeHeader(size_t payload_size, size_t handle_count) {
  ChannelHeader header;
  header.header_size = sizeof(ChannelHeader);
  header.handle_count = static_cast<uint16_t>(handle_count);
  header.total_size =
      static_cast<uint32_t>(sizeof(ChannelHeader) + payload_size);
  header.created_at = base::TimeTicksNow().ToInternalValue();
  return header;
}

// Records the current process's type in linear buckets from 1 to 13, using 14 buckets.
void RecordProcessType(const char* name) {
  base::LinearHistogram::FactoryGet(name, 1, 13, 14,
                                    base::HistogramBase::kUmaFlag)
      ->Add(base::ProcessTypeForMetrics(base::CurrentProcessInfo::Instance()));
}

}  // namespace

// The CHECK ends the process for a payload above 216 bytes, which the inline storage could not
// hold.
InlineChannelMessage::InlineChannelMessage(size_t payload_size)
    : ChannelMessage(sizeof(ChannelHeader) + payload_size) {
  CHECK(payload_size <= kPayloadCapacity);
}

// The buffer is exactly header plus payload in size; the caller writes both after construction.
HeapChannelMessage::HeapChannelMessage(size_t payload_size,
                                       PlatformHandles handles)
    : ChannelMessage(sizeof(ChannelHeader) + payload_size),
      buffer_(new uint8_t[sizeof(ChannelHeader) + payload_size]),
      handles_(std::move(handles)) {}

ReadBuffer::ReadBuffer()
    : data_(new uint8_t[kDefaultCapacity]), capacity_(kDefaultCapacity) {}

// Grows only when the free tail is too small, and copies the occupied bytes, discarded prefix
// included. For example, with capacity 4096, 3000 bytes occupied and a request of 2000, the block
// becomes max(8192, 5000) = 8192. The returned span starts after the occupied bytes, which count
// as occupied only once Occupy is called.
std::span<uint8_t> ReadBuffer::Reserve(size_t request) {
  if (capacity_ < num_occupied_bytes_ + request) {
    const size_t new_capacity =
        std::max(capacity_ * 2, num_occupied_bytes_ + request);
    std::unique_ptr<uint8_t[]> grown(new uint8_t[new_capacity]);
    std::memcpy(grown.get(), data_.get(), num_occupied_bytes_);
    data_ = std::move(grown);
    capacity_ = new_capacity;
  }
  return {data_.get() + num_occupied_bytes_, request};
}

// Drops the discarded prefix by moving the unconsumed bytes to offset 0 of a new block, which must
// be large enough to hold them.
void ReadBuffer::MoveUnconsumedTo(size_t new_capacity) {
  const size_t unconsumed = num_occupied_bytes_ - num_discarded_bytes_;
  std::unique_ptr<uint8_t[]> block(new uint8_t[new_capacity]);
  std::memcpy(block.get(), data_.get() + num_discarded_bytes_, unconsumed);
  data_ = std::move(block);
  capacity_ = new_capacity;
  num_discarded_bytes_ = 0;
  num_occupied_bytes_ = unconsumed;
}

void ReadBuffer::Realign() { MoveUnconsumedTo(capacity_); }

// A CHECK ends the process if more is discarded than was occupied. When all input is consumed, the
// counts reset and an enlarged block shrinks back to 4096 bytes. Otherwise a discarded prefix
// above 4096 bytes is compacted away: 10000 bytes occupied and 5000 discarded leave 5000 bytes in
// a 5000-byte block.
void ReadBuffer::Discard(size_t bytes) {
  num_discarded_bytes_ += bytes;
  CHECK(num_discarded_bytes_ <= num_occupied_bytes_);
  if (num_discarded_bytes_ == num_occupied_bytes_) {
    num_discarded_bytes_ = 0;
    num_occupied_bytes_ = 0;
    if (capacity_ > kDefaultCapacity) {
      data_.reset(new uint8_t[kDefaultCapacity]);
      capacity_ = kDefaultCapacity;
    }
    return;
  }
  if (num_discarded_bytes_ > kDefaultCapacity) {
    MoveUnconsumedTo(
        std::max(num_occupied_bytes_ - num_discarded_bytes_, kDefaultCapacity));
  }
}

Channel::Channel(ChannelDelegate* delegate) : delegate_(delegate) {}

// Only a transport delegate hears of the destruction, and the delegate must still be alive at this
// point.
Channel::~Channel() {
  if (delegate_ && delegate_->IsTransportDelegate())
    delegate_->OnChannelDestroyed();
}

// The message is inline when there are no handles and header plus payload fit in 232 bytes. So a
// 5-byte payload (21 bytes in all) stays inline, while a 300-byte payload (316 bytes) goes to the
// heap.
std::unique_ptr<ChannelMessage> Channel::CreateTransportMessage(
    std::span<const uint8_t> bytes, PlatformHandles handles) {
  const ChannelHeader header = MakeHeader(bytes.size(), handles.size());
  if (handles.empty() && sizeof(ChannelHeader) + bytes.size() <=
                             InlineChannelMessage::kStorageSize) {
    auto message = std::make_unique<InlineChannelMessage>(bytes.size());
    std::span<uint8_t> data = message->MutableData();
    std::memcpy(data.data(), &header, sizeof(header));
    // The payload copy is skipped when empty, because an empty span may have no data pointer.
    if (!bytes.empty())
      std::memcpy(data.data() + sizeof(header), bytes.data(), bytes.size());
    return message;
  }
  auto message =
      std::make_unique<HeapChannelMessage>(bytes.size(), std::move(handles));
  std::memcpy(message->mutable_data(), &header, sizeof(header));
  if (!bytes.empty()) {
    std::memcpy(message->mutable_data() + sizeof(header), bytes.data(),
                bytes.size());
  }
  return message;
}

// The size is clamped to INT32_MAX because the histogram takes a 32-bit sample.
void Channel::RecordWriteMetrics(const ChannelMessage& message) {
  if (!base::ShouldSampleOnThread(kMetricsSampleProbability)) return;
  base::Histogram::FactoryGet("Conduit.Channel.WriteMessageSize", 1, 100000, 50,
                              base::HistogramBase::kUmaFlag)
      ->Add(static_cast<int32_t>(
          std::min<uint64_t>(message.data_num_bytes(), INT32_MAX)));
  RecordProcessType("Conduit.Channel.WriteSendMessageProcessType");
}

std::span<uint8_t> Channel::GetReadBuffer(size_t size_hint) {
  // The hint comes from a header the peer wrote: reserving or reading all
  // of it at once would let a claim alone cost this process memory and time.
  return read_buffer_.Reserve(size_hint
                                  ? std::min(size_hint, kMaxChannelReadSize)
                                  : ReadBuffer::kDefaultCapacity);
}

// The hint starts at the default on each call. Each dispatched message sets it to 0, and a partial
// message leaves the missing byte count from TryDispatchMessage. Fewer than 16 leftover bytes end
// the loop with true and wait for the next read.
bool Channel::OnReadComplete(size_t bytes_read, size_t* next_read_size_hint) {
  read_buffer_.Occupy(bytes_read);
  *next_read_size_hint = ReadBuffer::kDefaultCapacity;
  // Sixteen bytes are needed because TryDispatchMessage copies a whole ChannelHeader before it
  // checks header_size.
  while (read_buffer_.Unconsumed().size() >= kChannelDispatchThreshold) {
    // When the unconsumed bytes sit off an 8-byte boundary, they are moved to the block start
    // before the header is read and the payload handed out.
    if (reinterpret_cast<uintptr_t>(read_buffer_.Unconsumed().data()) % 8 != 0)
      read_buffer_.Realign();
    size_t consumed = 0;
    const DispatchResult result = TryDispatchMessage(
        read_buffer_.Unconsumed(), &consumed, next_read_size_hint);
    if (result == DispatchResult::kNotEnoughData) return true;
    if (result == DispatchResult::kError) return false;
    if (base::ShouldSampleOnThread(kMetricsSampleProbability))
      RecordProcessType("Conduit.Channel.WriteReceiveMessageProcessType");
    // The bytes are discarded only after the delegate returns, since the payload span pointed into
    // them.
    read_buffer_.Discard(consumed);
    *next_read_size_hint = 0;
  }
  return true;
}

// For example, header_size 16 and total_size 21 with 21 bytes present give the delegate bytes 16
// to 20 and consume 21. With total_size 5000 and 4096 bytes present, the hint becomes 904.
Channel::DispatchResult Channel::TryDispatchMessage(
    std::span<const uint8_t> bytes, size_t* consumed, size_t* size_hint) {
  base::trace_event::ScopedTraceEvent trace("conduit",
                                            "Conduit dispatch message");
  ChannelHeader header;
  std::memcpy(&header, bytes.data(), sizeof(header));
  // header_size may exceed 16, in which case the extra header bytes are skipped rather than read.
  if (header.header_size < kMinChannelHeaderSize ||
      header.total_size < header.header_size) {
    return DispatchResult::kError;
  }
  // A claim beyond the bound is refused; below it the reader still reserves
  // only as the bytes arrive (see `GetReadBuffer`).
  if (header.total_size > kMaxChannelMessageSize) return DispatchResult::kError;
  if (header.total_size > bytes.size()) {
    *size_hint = header.total_size - bytes.size();
    return DispatchResult::kNotEnoughData;
  }
  // Handles never travel beside the bytes on this platform.
  if (header.handle_count != 0) return DispatchResult::kError;

  // Only a full 16-byte header carries created_at, so shorter headers record no latency.
  if (header.header_size >= sizeof(ChannelHeader) &&
      base::ShouldSampleOnThread(kMetricsSampleProbability)) {
    const base::TimeDelta latency =
        base::TimeTicksNow() -
        base::TimeTicks::FromInternalValue(header.created_at);
    base::RecordCustomMicrosecondsSample(
        "Conduit.Channel.WriteToReadLatencyUs", latency,
        base::TimeDelta::FromMicroseconds(1),
        base::TimeDelta::FromMicroseconds(1000000), 100);
  }
  delegate_->OnChannelMessage(
      bytes.subspan(header.header_size, header.total_size - header.header_size),
      PlatformHandles());
  *consumed = header.total_size;
  return DispatchResult::kOk;
}

// With a null delegate the error goes unreported.
void Channel::OnError(ChannelError error) {
  if (delegate_) delegate_->OnChannelError(error);
}

}  // namespace conduit::core
