#ifndef CONDUIT_CORE_DATA_PIPE_H_
#define CONDUIT_CORE_DATA_PIPE_H_

// `DataPipe`: one end of a one-way byte stream whose bytes travel through a
// ring in shared memory that both ends map. The ends tell each other how
// many bytes they produced or consumed with 4-byte notices on a portal
// pair; the producer writes only into space the consumer reported free and
// the consumer reads only what the producer reported written, so the ring
// memory itself needs no lock across processes.
//
// Thread-safe: `lock_` guards every field; the portal is called with it
// released, through a shared owner so that a concurrent `Close` cannot free
// the handle underneath.
//
// The serialized form (56 bytes, 1 handle) comes from other processes and
// is checked field by field; a bad one gives no object.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "conduit/core/driver_object.h"
#include "conduit/core/transport_init.h"
#include "portalnet/api.h"

namespace conduit::core {

// Write flags.
inline constexpr uint32_t kWriteDataAllOrNone = 1;
// Read flags.
inline constexpr uint32_t kReadDataAllOrNone = 1;
inline constexpr uint32_t kReadDataDiscard = 2;
inline constexpr uint32_t kReadDataQuery = 4;
inline constexpr uint32_t kReadDataPeek = 8;

// Handle signals of the message-pipe API.
inline constexpr uint32_t kSignalReadable = 1;
inline constexpr uint32_t kSignalWritable = 2;
inline constexpr uint32_t kSignalPeerClosed = 4;
inline constexpr uint32_t kSignalNewDataReadable = 8;
inline constexpr uint32_t kSignalPeerRemote = 16;
inline constexpr uint32_t kSignalQuotaExceeded = 32;

// Results only the message-pipe API uses.
inline constexpr portalnet::ResultCode kResultBusy = 16;
inline constexpr portalnet::ResultCode kResultShouldWait = 17;

class DataPipe final : public DriverObject {
 public:
  enum class EndpointType : uint32_t { kProducer = 0, kConsumer = 1 };

  static constexpr size_t kHeaderSize = 24;
  static constexpr size_t kSerializedSize =
      kHeaderSize + SharedBuffer::kSerializedSize;

  struct Pair {
    base::RefPtr<DataPipe> producer;
    base::RefPtr<DataPipe> consumer;
  };
  // Both ends over one new region of `capacity` bytes, joined by a new
  // portal pair of the process node. The caller has checked
  // 1 <= element_size <= capacity. None when memory cannot be had.
  static std::optional<Pair> CreatePair(uint32_t element_size,
                                        uint32_t capacity);
  // An end read from a message; it has no portal until `SetPortal`.
  static base::RefPtr<DataPipe> Deserialize(
      std::span<const uint8_t> data,
      std::span<base::win::ScopedWinHandle> handles);

  EndpointType endpoint_type() const { return endpoint_type_; }
  bool is_producer() const { return endpoint_type_ == EndpointType::kProducer; }
  uint32_t element_size() const { return element_size_; }
  uint32_t capacity() const { return capacity_; }

  // Producer. `num_bytes` is in/out; results 0, 3, 9, 11, 16, 17.
  portalnet::ResultCode WriteData(const void* data, uint32_t* num_bytes,
                                  uint32_t flags);
  portalnet::ResultCode BeginWriteData(void** data, uint32_t* num_bytes);
  portalnet::ResultCode EndWriteData(uint32_t num_bytes_written);

  // Consumer. `num_bytes` is in/out; results 0, 3, 9, 11, 16, 17.
  portalnet::ResultCode ReadData(void* data, uint32_t* num_bytes,
                                 uint32_t flags);
  portalnet::ResultCode BeginReadData(const void** data, uint32_t* num_bytes);
  portalnet::ResultCode EndReadData(uint32_t num_bytes_read);

  // Takes in the notices the peer sent since the last call.
  void FlushUpdatesFromPeer();
  // The handle signals; false without a portal or when it cannot be asked.
  bool GetSignals(uint32_t* satisfied, uint32_t* satisfiable);

  // Adopts `portal` (owned). False, with the portal closed, when its status
  // cannot be read.
  bool SetPortal(portalnet::ApiHandle portal);
  // Moves the portal out (to travel beside the pipe); 0 when there is none.
  portalnet::ApiHandle TakePortal();
  // The portal, borrowed; 0 when there is none.
  portalnet::ApiHandle portal() const;

  // DriverObject:
  void Close() override;
  bool IsSerializable() const override;
  bool GetSerializedDimensions(Transport* transmitter, size_t* num_bytes,
                               size_t* num_handles) override;
  bool Serialize(Transport* transmitter, std::span<uint8_t> data,
                 std::span<base::win::ScopedWinHandle> handles) override;

 private:
  // The region this end sees: its mapping, where the unread data starts and
  // how much there is.
  struct RingBuffer {
    base::RefPtr<SharedBufferMapping> mapping;
    uint8_t* base = nullptr;
    uint32_t capacity = 0;
    uint32_t offset = 0;
    uint32_t size = 0;

    uint32_t free_space() const { return capacity - size; }
    uint32_t free_position() const {
      return static_cast<uint32_t>((uint64_t{offset} + size) % capacity);
    }
    void CopyIn(const uint8_t* from, uint32_t count);
    void CopyOut(uint8_t* to, uint32_t count) const;
    void Consume(uint32_t count);
  };
  struct TwoPhase {
    uint8_t* data;
    uint32_t length;
  };
  using PortalOwner = std::shared_ptr<OwnedApiHandle>;

  DataPipe(EndpointType type, uint32_t element_size,
           base::RefPtr<SharedBuffer> buffer, RingBuffer ring);
  ~DataPipe() override;

  PortalOwner portal_owner() const;
  // Sends one notice; false when the portal refused it.
  bool SendNotice(const PortalOwner& portal, uint32_t count);

  const EndpointType endpoint_type_;
  const uint32_t element_size_;
  const uint32_t capacity_;

  mutable base::Lock lock_;
  PortalOwner portal_;
  base::RefPtr<SharedBuffer> shared_buffer_;
  RingBuffer ring_;
  std::optional<TwoPhase> two_phase_write_;
  std::optional<TwoPhase> two_phase_read_;
  bool serialized_ = false;
  bool peer_closed_ = false;
  bool new_data_ = false;
};

}  // namespace conduit::core

#endif  // CONDUIT_CORE_DATA_PIPE_H_
