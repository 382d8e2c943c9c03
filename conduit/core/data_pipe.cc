/*
 * Implements one end of a data pipe: a byte ring in shared memory that both ends map, plus a
 * portal pair carrying 4-byte count notices between them. A writer copies into the ring and sends
 * the number of bytes added, and a reader copies out and sends the number freed. Each end applies
 * its peer's notices only in FlushUpdatesFromPeer, which WriteData, ReadData and both Begin calls
 * run first. `lock_` guards the ring, flags and two-phase state, while portal calls run outside it
 * on a snapshot of the shared portal owner. Serialize hands off the buffer and ring position and
 * stops this end from flushing.
 */
#include "conduit/core/data_pipe.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "base/check.h"
#include "portalnet/portal_traps.h"

namespace conduit::core {
namespace {

using portalnet::ApiHandle;
using portalnet::ResultCode;

// Wire header written by Serialize and checked by Deserialize; the shared buffer's own bytes
// follow at header_size.
struct SerializedDataPipe {
  uint32_t header_size;
  uint32_t endpoint_type;
  uint32_t element_size;
  uint32_t reserved;
  uint32_t ring_offset;
  uint32_t ring_size;
};
static_assert(sizeof(SerializedDataPipe) == DataPipe::kHeaderSize);

const portalnet::NodeTransportApi& Api() { return GetNodeTransportApi(); }

// E.g. RoundDown(10, 4) is 8, the largest whole-element count.
uint32_t RoundDown(uint32_t value, uint32_t multiple) {
  return value - value % multiple;
}

}  // namespace

// Wraps at the buffer's end; e.g. capacity 8, start 6, count 4 puts two bytes at 6..7 and two at
// 0..1. Callers must have checked count against free space.
void DataPipe::RingBuffer::CopyIn(const uint8_t* from, uint32_t count) {
  const uint32_t start = free_position();
  const uint32_t first = std::min(count, capacity - start);
  std::memcpy(base + start, from, first);
  std::memcpy(base, from + first, count - first);
  size += count;
}

// Same split from `offset`, without consuming; Consume advances past the bytes.
void DataPipe::RingBuffer::CopyOut(uint8_t* to, uint32_t count) const {
  const uint32_t first = std::min(count, capacity - offset);
  std::memcpy(to, base + offset, first);
  std::memcpy(to + first, base, count - first);
}

void DataPipe::RingBuffer::Consume(uint32_t count) {
  // Widened to 64 bits so offset plus count cannot wrap before the modulo.
  offset = static_cast<uint32_t>((uint64_t{offset} + count) % capacity);
  size -= count;
}

DataPipe::DataPipe(EndpointType type, uint32_t element_size,
                   base::RefPtr<SharedBuffer> buffer, RingBuffer ring)
    : DriverObject(Kind::kDataPipe),
      endpoint_type_(type),
      element_size_(element_size),
      capacity_(ring.capacity),
      shared_buffer_(std::move(buffer)),
      ring_(std::move(ring)) {}

DataPipe::~DataPipe() = default;

std::optional<DataPipe::Pair> DataPipe::CreatePair(uint32_t element_size,
                                                   uint32_t capacity) {
  // element_size must be from 1 to capacity, or the process stops.
  CHECK(element_size >= 1 && element_size <= capacity);
  ApiHandle portal0 = 0;
  ApiHandle portal1 = 0;
  if (Api().OpenPortals(GetNode(), 0, nullptr, &portal0, &portal1) !=
      portalnet::kResultOk) {
    return std::nullopt;
  }
  // Owned until handed to SetPortal, so each early return closes both portals.
  OwnedApiHandle consumer_portal(portal0);
  OwnedApiHandle producer_portal(portal1);

  base::SharedMemoryRegion region =
      base::SharedMemoryRegion::CreateUnrestricted(capacity);
  if (!region.IsValid()) return std::nullopt;
  // Each end gets its own region object and mapping over the same memory.
  base::SharedMemoryRegion duplicate = region.Duplicate();
  if (!duplicate.IsValid()) return std::nullopt;
  base::RefPtr<SharedBuffer> buffers[2] = {
      SharedBuffer::MakeForRegion(std::move(region)),
      SharedBuffer::MakeForRegion(std::move(duplicate))};
  RingBuffer rings[2];
  for (int i = 0; i < 2; ++i) {
    rings[i].mapping = SharedBufferMapping::Create(*buffers[i]);
    if (!rings[i].mapping) return std::nullopt;
    rings[i].base = static_cast<uint8_t*>(rings[i].mapping->address());
    rings[i].capacity = capacity;
  }

  Pair pair;
  // The consumer takes the first portal, the producer the second.
  pair.consumer = base::RefPtr<DataPipe>(
      new DataPipe(EndpointType::kConsumer, element_size, std::move(buffers[0]),
                   std::move(rings[0])));
  pair.producer = base::RefPtr<DataPipe>(
      new DataPipe(EndpointType::kProducer, element_size, std::move(buffers[1]),
                   std::move(rings[1])));
  // If the consumer's SetPortal fails, the producer's portal is never released and its owner
  // closes it on return.
  if (!pair.consumer->SetPortal(consumer_portal.release()) ||
      !pair.producer->SetPortal(producer_portal.release())) {
    return std::nullopt;
  }
  return pair;
}

base::RefPtr<DataPipe> DataPipe::Deserialize(
    std::span<const uint8_t> data,
    std::span<base::win::ScopedWinHandle> handles) {
  if (data.size() < kHeaderSize) return nullptr;
  SerializedDataPipe header;
  std::memcpy(&header, data.data(), sizeof(header));
  // E.g. with a 24-byte header, a header_size of 28 is refused as not a multiple of 8.
  if (header.header_size < kHeaderSize || header.header_size % 8 != 0 ||
      header.header_size > data.size() || header.endpoint_type > 1) {
    return nullptr;
  }
  base::RefPtr<SharedBuffer> buffer =
      SharedBuffer::Deserialize(data.subspan(header.header_size), handles);
  if (!buffer) return nullptr;
  // Both ends of our own pipes map an unrestricted region; a read-only one
  // would fault the producer's first write.
  if (buffer->region().mode() != base::SharedMemoryMode::Unrestricted)
    return nullptr;
  // Capacity comes from the region, not the header, and must hold whole elements; e.g. 4096 bytes
  // with element_size 3 is refused.
  const uint64_t capacity = buffer->region().size();
  if (header.element_size == 0 || capacity == 0 ||
      capacity > std::numeric_limits<uint32_t>::max() ||
      capacity % header.element_size != 0) {
    return nullptr;
  }
  RingBuffer ring;
  ring.mapping = SharedBufferMapping::Create(*buffer);
  if (!ring.mapping) return nullptr;
  ring.base = static_cast<uint8_t*>(ring.mapping->address());
  ring.capacity = static_cast<uint32_t>(capacity);
  // The saved position must lie inside the ring and cover whole elements.
  if (header.ring_offset >= capacity || header.ring_size > capacity ||
      header.ring_size % header.element_size != 0) {
    return nullptr;
  }
  ring.offset = header.ring_offset;
  ring.size = header.ring_size;
  // Comes back without a portal; SetPortal supplies one.
  return base::RefPtr<DataPipe>(
      new DataPipe(static_cast<EndpointType>(header.endpoint_type),
                   header.element_size, std::move(buffer), std::move(ring)));
}

// A shared owner, so a caller can keep the portal open while using it outside `lock_`, even if
// Close runs.
DataPipe::PortalOwner DataPipe::portal_owner() const {
  base::AutoLock hold(lock_);
  return portal_;
}

// The raw handle, not kept alive; 0 with no portal.
ApiHandle DataPipe::portal() const {
  base::AutoLock hold(lock_);
  return portal_ ? portal_->get() : 0;
}

// Little-endian; e.g. 260 is sent as bytes 04 01 00 00.
bool DataPipe::SendNotice(const PortalOwner& portal, uint32_t count) {
  if (!portal) return false;
  uint8_t notice[4];
  for (int i = 0; i < 4; ++i)
    notice[i] = static_cast<uint8_t>(count >> (8 * i));
  return Api().Put(portal->get(), notice, sizeof(notice), nullptr, 0, 0,
                   nullptr) == portalnet::kResultOk;
}

// The Get calls run with `lock_` released, on a snapshot of the owner.
void DataPipe::FlushUpdatesFromPeer() {
  PortalOwner portal;
  {
    base::AutoLock hold(lock_);
    if (!portal_ || serialized_) return;
    portal = portal_;
  }
  uint32_t total = 0;
  bool peer_closed = false;
  for (;;) {
    uint8_t notice[4] = {};
    size_t num_bytes = sizeof(notice);
    const ResultCode result =
        Api().Get(portal->get(), portalnet::kGetPartial, nullptr, notice,
                  &num_bytes, nullptr, nullptr, nullptr);
    // AlreadyExists repeats the read, Unavailable ends the drain, and NotFound marks the peer
    // closed but keeps the sum.
    if (result == portalnet::kResultAlreadyExists) continue;
    if (result == portalnet::kResultUnavailable) break;
    if (result == portalnet::kResultNotFound) {
      peer_closed = true;
      break;
    }
    // Any other failure marks the peer closed and drops the sum.
    if (result != portalnet::kResultOk) {
      peer_closed = true;
      total = 0;
      break;
    }
    // A notice shorter than 4 bytes is treated as a closed peer, keeping the sum so far.
    if (num_bytes < sizeof(notice)) {
      peer_closed = true;
      break;
    }
    const uint32_t count = notice[0] | (notice[1] << 8) | (notice[2] << 16) |
                           (uint32_t{notice[3]} << 24);
    // Stops before the sum would pass 2^32-1, without adding this notice.
    if (count > std::numeric_limits<uint32_t>::max() - total) break;
    total += count;
  }

  base::AutoLock hold(lock_);
  if (peer_closed) peer_closed_ = true;
  if (total == 0) return;
  // A count that does not fit is the peer's error; the ring stays as it is.
  if (is_producer()) {
    if (total <= ring_.size) ring_.Consume(total);
  } else if (total <= ring_.free_space()) {
    ring_.size += total;
    new_data_ = true;
  }
}

ResultCode DataPipe::WriteData(const void* data, uint32_t* num_bytes,
                               uint32_t flags) {
  // Whole elements only, and data may be null only for zero bytes.
  if (!num_bytes || *num_bytes % element_size_ != 0 || (*num_bytes && !data))
    return portalnet::kResultInvalidArgument;
  // First, so free space includes what the consumer has read.
  FlushUpdatesFromPeer();
  PortalOwner portal;
  uint32_t written = 0;
  {
    base::AutoLock hold(lock_);
    if (!portal_) return portalnet::kResultInvalidArgument;
    if (two_phase_write_) return kResultBusy;
    if (peer_closed_) return portalnet::kResultFailedPrecondition;
    const uint32_t free_space = ring_.free_space();
    if (flags & kWriteDataAllOrNone) {
      if (free_space < *num_bytes) return portalnet::kResultOutOfRange;
      written = *num_bytes;
    } else {
      // E.g. element_size 4, free space 10 and a request of 12 write 8; a zero request succeeds
      // with no notice.
      written = std::min(*num_bytes, RoundDown(free_space, element_size_));
      if (written == 0 && *num_bytes > 0) return kResultShouldWait;
    }
    // Copied under `lock_`; the notice goes out after release.
    ring_.CopyIn(static_cast<const uint8_t*>(data), written);
    portal = portal_;
  }
  *num_bytes = written;
  if (written > 0 && !SendNotice(portal, written))
    return portalnet::kResultFailedPrecondition;
  return portalnet::kResultOk;
}

ResultCode DataPipe::BeginWriteData(void** data, uint32_t* num_bytes) {
  if (!data || !num_bytes) return portalnet::kResultInvalidArgument;
  FlushUpdatesFromPeer();
  base::AutoLock hold(lock_);
  if (two_phase_write_) return kResultBusy;
  if (peer_closed_) return portalnet::kResultFailedPrecondition;
  const uint32_t start = ring_.free_position();
  // Only the stretch up to the buffer's end; e.g. capacity 16, free position 12 and free space 14
  // give 4 bytes.
  const uint32_t length = std::min(capacity_ - start, ring_.free_space());
  if (length == 0) return kResultShouldWait;
  // Bounds the later commit and makes other writes report busy.
  two_phase_write_ = TwoPhase{ring_.base + start, length};
  *data = ring_.base + start;
  *num_bytes = length;
  return portalnet::kResultOk;
}

ResultCode DataPipe::EndWriteData(uint32_t num_bytes_written) {
  PortalOwner portal;
  {
    base::AutoLock hold(lock_);
    if (!two_phase_write_) return portalnet::kResultFailedPrecondition;
    // Cleared before validation, so even a rejected end finishes the two-phase write.
    const TwoPhase span = *std::exchange(two_phase_write_, std::nullopt);
    if (num_bytes_written % element_size_ != 0 || !portal_)
      return portalnet::kResultInvalidArgument;
    // Zero commits nothing and sends no notice.
    if (num_bytes_written == 0) return portalnet::kResultOk;
    if (num_bytes_written > span.length ||
        num_bytes_written > ring_.free_space()) {
      return portalnet::kResultInvalidArgument;
    }
    // The bytes are already in place; committing only grows size.
    ring_.size += num_bytes_written;
    portal = portal_;
  }
  SendNotice(portal, num_bytes_written);
  return portalnet::kResultOk;
}

ResultCode DataPipe::ReadData(void* data, uint32_t* num_bytes, uint32_t flags) {
  const bool discard = flags & kReadDataDiscard;
  const bool query = flags & kReadDataQuery;
  const bool peek = flags & kReadDataPeek;
  if ((discard && peek) || (query && (discard || peek)))
    return portalnet::kResultInvalidArgument;
  // First, so size includes what the producer has written.
  FlushUpdatesFromPeer();
  if (!num_bytes) return portalnet::kResultInvalidArgument;
  if (!discard && !query && !data && *num_bytes > 0)
    return portalnet::kResultInvalidArgument;

  PortalOwner portal;
  uint32_t amount = 0;
  {
    base::AutoLock hold(lock_);
    if (two_phase_read_) return kResultBusy;
    // Query changes neither the ring nor new_data_.
    if (query) {
      *num_bytes = ring_.size;
      return portalnet::kResultOk;
    }
    if (*num_bytes % element_size_ != 0 || !portal_)
      return portalnet::kResultInvalidArgument;
    // Any read attempt past here clears NewDataReadable, even one that then fails.
    new_data_ = false;
    if (flags & kReadDataAllOrNone) {
      // With the peer closed no more data can come, so a short ring is FailedPrecondition rather
      // than OutOfRange.
      if (ring_.size < *num_bytes) {
        return peer_closed_ ? portalnet::kResultFailedPrecondition
                            : portalnet::kResultOutOfRange;
      }
      amount = *num_bytes;
    } else {
      if (ring_.size == 0) {
        return peer_closed_ ? portalnet::kResultFailedPrecondition
                            : kResultShouldWait;
      }
      amount = std::min(*num_bytes, RoundDown(ring_.size, element_size_));
    }
    if (!discard) ring_.CopyOut(static_cast<uint8_t*>(data), amount);
    // Peek copies without consuming or notifying, so the producer's free space is unchanged.
    if (peek) {
      *num_bytes = amount;
      return portalnet::kResultOk;
    }
    // Discard skips the copy but still consumes and notifies.
    ring_.Consume(amount);
    portal = portal_;
  }
  *num_bytes = amount;
  // The notice lets the producer reuse the consumed bytes.
  if (amount > 0) SendNotice(portal, amount);
  return portalnet::kResultOk;
}

ResultCode DataPipe::BeginReadData(const void** data, uint32_t* num_bytes) {
  if (!data || !num_bytes) return portalnet::kResultInvalidArgument;
  FlushUpdatesFromPeer();
  base::AutoLock hold(lock_);
  if (two_phase_read_) return kResultBusy;
  if (!portal_) return portalnet::kResultInvalidArgument;
  // E.g. capacity 16, offset 14, size 6 offers 2 bytes; the rest follows after EndReadData.
  const uint32_t length = std::min(capacity_ - ring_.offset, ring_.size);
  if (length == 0) {
    return peer_closed_ ? portalnet::kResultFailedPrecondition
                        : kResultShouldWait;
  }
  two_phase_read_ = TwoPhase{ring_.base + ring_.offset, length};
  new_data_ = false;
  *data = ring_.base + ring_.offset;
  *num_bytes = length;
  return portalnet::kResultOk;
}

ResultCode DataPipe::EndReadData(uint32_t num_bytes_read) {
  PortalOwner portal;
  {
    base::AutoLock hold(lock_);
    if (!two_phase_read_) return portalnet::kResultFailedPrecondition;
    // Cleared first, as in EndWriteData.
    const TwoPhase span = *std::exchange(two_phase_read_, std::nullopt);
    if (num_bytes_read % element_size_ != 0)
      return portalnet::kResultInvalidArgument;
    if (num_bytes_read == 0) return portalnet::kResultOk;
    if (num_bytes_read > span.length || num_bytes_read > ring_.size)
      return portalnet::kResultInvalidArgument;
    ring_.Consume(num_bytes_read);
    portal = portal_;
  }
  SendNotice(portal, num_bytes_read);
  return portalnet::kResultOk;
}

bool DataPipe::GetSignals(uint32_t* satisfied, uint32_t* satisfiable) {
  *satisfied = 0;
  *satisfiable = 0;
  // Status is queried with `lock_` released.
  const PortalOwner portal = portal_owner();
  // Without a portal or status, returns false with both masks 0.
  if (!portal) return false;
  portalnet::PortalStatus status = {};
  status.size = sizeof(status);
  if (Api().QueryPortalStatus(portal->get(), 0, nullptr, &status) !=
      portalnet::kResultOk) {
    return false;
  }
  // Unread parcels are notices not yet applied; they count as progress without being read here.
  const bool notices_waiting = status.num_local_parcels > 0;

  base::AutoLock hold(lock_);
  // Peer closure is sticky once seen.
  if (status.flags & portalnet::kPortalStatusPeerClosed) peer_closed_ = true;
  if (peer_closed_) {
    *satisfiable |= kSignalPeerClosed;
    *satisfied |= kSignalPeerClosed;
  } else {
    *satisfiable |= kSignalPeerClosed | kSignalPeerRemote;
  }
  if (is_producer()) {
    if (!peer_closed_) {
      *satisfiable |= kSignalWritable;
      // Writable while the ring has room, or while unread notices may free some.
      if (ring_.size < capacity_ || notices_waiting)
        *satisfied |= kSignalWritable;
    }
    return true;
  }
  // Latched, so NewDataReadable holds until a read clears it.
  if (new_data_ || notices_waiting) {
    new_data_ = true;
    *satisfiable |= kSignalReadable | kSignalNewDataReadable;
    *satisfied |= kSignalReadable | kSignalNewDataReadable;
  } else if (ring_.size > 0) {
    *satisfiable |= kSignalReadable;
    *satisfied |= kSignalReadable;
  }
  if (!peer_closed_) *satisfiable |= kSignalReadable | kSignalNewDataReadable;
  return true;
}

// Takes ownership either way: a handle whose status cannot be read is closed and false returned.
bool DataPipe::SetPortal(ApiHandle portal) {
  portalnet::PortalStatus status = {};
  status.size = sizeof(status);
  if (Api().QueryPortalStatus(portal, 0, nullptr, &status) !=
      portalnet::kResultOk) {
    if (portal) Api().Close(portal, 0, nullptr);
    return false;
  }
  auto owner = std::make_shared<OwnedApiHandle>(portal);
  base::AutoLock hold(lock_);
  portal_ = std::move(owner);
  if (status.flags & portalnet::kPortalStatusPeerClosed) peer_closed_ = true;
  return true;
}

// The handle goes to the caller unclosed, leaving this end without a portal.
ApiHandle DataPipe::TakePortal() {
  base::AutoLock hold(lock_);
  if (!portal_) return 0;
  const ApiHandle portal = portal_->release();
  portal_.reset();
  return portal;
}

void DataPipe::Close() {
  PortalOwner portal;
  {
    base::AutoLock hold(lock_);
    portal = std::move(portal_);
    // Pending two-phase operations are dropped uncommitted.
    two_phase_read_.reset();
    two_phase_write_.reset();
  }
  // The last owner closes the portal, outside the lock; the peer then sees
  // this end gone.
}

// True until Serialize hands off the shared buffer.
bool DataPipe::IsSerializable() const {
  base::AutoLock hold(lock_);
  return !serialized_ && shared_buffer_;
}

// Fixed size and one handle, whatever the transport.
bool DataPipe::GetSerializedDimensions(Transport*, size_t* num_bytes,
                                       size_t* num_handles) {
  *num_bytes = kSerializedSize;
  *num_handles = 1;
  return true;
}

bool DataPipe::Serialize(Transport* transmitter, std::span<uint8_t> data,
                         std::span<base::win::ScopedWinHandle> handles) {
  base::AutoLock hold(lock_);
  // Refused once serialized or when the spans differ from GetSerializedDimensions.
  if (serialized_ || !shared_buffer_ || data.size() != kSerializedSize ||
      handles.size() != 1) {
    return false;
  }
  SerializedDataPipe header = {};
  header.header_size = kHeaderSize;
  header.endpoint_type = static_cast<uint32_t>(endpoint_type_);
  header.element_size = element_size_;
  header.ring_offset = ring_.offset;
  header.ring_size = ring_.size;
  // The buffer's bytes follow the header, which is copied in only after they succeed.
  if (!shared_buffer_->Serialize(transmitter, data.subspan(kHeaderSize),
                                 handles)) {
    return false;
  }
  std::memcpy(data.data(), &header, sizeof(header));
  // Stops this end from serializing again and from flushing notices.
  shared_buffer_ = nullptr;
  serialized_ = true;
  return true;
}

}  // namespace conduit::core
