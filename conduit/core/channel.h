#ifndef CONDUIT_CORE_CHANNEL_H_
#define CONDUIT_CORE_CHANNEL_H_

// One stream of framed messages between two processes over one duplex pipe.
//
// Every message on the pipe is a 16-byte little-endian `ChannelHeader`
// followed by its payload. `Channel` owns the read buffer and cuts received
// bytes into messages for its delegate; the pipe I/O belongs to the
// platform kind (`ChannelWin`). Bytes from the peer are untrusted: a
// malformed or oversized header ends the channel with `kMalformedData`,
// while an incomplete message waits for more input.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/atomic_ref_count.h"
#include "base/memory/ref_ptr.h"
#include "base/task/single_thread_task_runner.h"
#include "base/win/scoped_handle.h"

namespace conduit::core {

using PlatformHandles = std::vector<base::win::ScopedWinHandle>;

#pragma pack(push, 1)
struct ChannelHeader {
  uint16_t header_size;
  uint16_t handle_count;
  uint32_t total_size;
  int64_t created_at;  // TimeTicks, microseconds.
};
#pragma pack(pop)
static_assert(sizeof(ChannelHeader) == 16);

// The smallest header a reader accepts, and the bytes a transport channel
// waits for before it looks at a header.
inline constexpr size_t kMinChannelHeaderSize = 8;
inline constexpr size_t kChannelDispatchThreshold = 16;
// A peer names the total size of each message; anything above this closes
// the channel instead of making the reader reserve it.
inline constexpr uint32_t kMaxChannelMessageSize = 256u * 1024 * 1024;
// The most one read asks for, whatever size the peer claims: the read
// buffer then grows only with bytes that have really arrived, and a read
// costs the same for a claim of 256 MiB as for one of 64 KiB (under Wine
// the read call itself walks every page of the buffer it is given).
inline constexpr size_t kMaxChannelReadSize = 64 * 1024;

// A message to write. Owned by one holder; `Channel::Write` takes it.
class ChannelMessage {
 public:
  virtual ~ChannelMessage() = default;

  // First header byte and the storage's capacity.
  virtual std::span<const uint8_t> Data() const = 0;
  virtual size_t PayloadCapacity() const = 0;
  virtual bool HasHandles() const = 0;
  // Moves the handles to send beside the message out of it.
  virtual PlatformHandles TakeHandles() = 0;

  // Bytes to write, header included.
  uint64_t data_num_bytes() const { return data_num_bytes_; }

 protected:
  explicit ChannelMessage(uint64_t data_num_bytes)
      : data_num_bytes_(data_num_bytes) {}

 private:
  uint64_t data_num_bytes_;
};

// Header and payload in one allocation; payload up to 216 bytes, no
// handles.
class InlineChannelMessage final : public ChannelMessage {
 public:
  static constexpr size_t kStorageSize = 232;
  static constexpr size_t kPayloadCapacity =
      kStorageSize - sizeof(ChannelHeader);

  explicit InlineChannelMessage(size_t payload_size);

  std::span<const uint8_t> Data() const override { return storage_; }
  std::span<uint8_t> MutableData() { return storage_; }
  size_t PayloadCapacity() const override { return kPayloadCapacity; }
  bool HasHandles() const override { return false; }
  PlatformHandles TakeHandles() override { return {}; }
  ChannelHeader* MutableHeader() {
    return reinterpret_cast<ChannelHeader*>(storage_);
  }

 private:
  alignas(8) uint8_t storage_[kStorageSize] = {};
};

// Every other message: an exactly sized heap buffer and a handle list.
class HeapChannelMessage final : public ChannelMessage {
 public:
  HeapChannelMessage(size_t payload_size, PlatformHandles handles);

  std::span<const uint8_t> Data() const override {
    return {buffer_.get(), static_cast<size_t>(data_num_bytes())};
  }
  uint8_t* mutable_data() { return buffer_.get(); }
  size_t PayloadCapacity() const override { return data_num_bytes(); }
  bool HasHandles() const override { return !handles_.empty(); }
  PlatformHandles TakeHandles() override { return std::move(handles_); }

 private:
  std::unique_ptr<uint8_t[]> buffer_;
  PlatformHandles handles_;
};

enum class ChannelError : uint32_t {
  kDisconnected = 0,
  kConnectionFailed = 1,
  kMalformedData = 2,
};

// Hears a channel's messages and its end. Not owned by the channel; must
// outlive it. Every call comes on the I/O thread.
class ChannelDelegate {
 public:
  virtual ~ChannelDelegate() = default;
  // True for the driver's transport, which selects this framing.
  virtual bool IsTransportDelegate() const = 0;
  // `payload` points into the read buffer and is valid only for the call.
  virtual void OnChannelMessage(std::span<const uint8_t> payload,
                                PlatformHandles handles) = 0;
  virtual void OnChannelError(ChannelError error) = 0;
  virtual void OnChannelDestroyed() = 0;
};

// Received bytes waiting to be dispatched. Discarded <= occupied <=
// capacity; the bytes between the two counts are the unconsumed input.
class ReadBuffer {
 public:
  static constexpr size_t kDefaultCapacity = 4096;

  ReadBuffer();

  // Free space for `request` more bytes, growing the block when needed (at
  // least doubling it, so that a message read in bounded pieces is copied
  // a bounded number of times over).
  std::span<uint8_t> Reserve(size_t request);
  void Occupy(size_t bytes) { num_occupied_bytes_ += bytes; }
  std::span<uint8_t> Unconsumed() {
    return {data_.get() + num_discarded_bytes_,
            num_occupied_bytes_ - num_discarded_bytes_};
  }
  // Moves the unconsumed bytes to the start of a new block of the same
  // capacity.
  void Realign();
  void Discard(size_t bytes);

  size_t capacity() const { return capacity_; }
  size_t num_occupied_bytes() const { return num_occupied_bytes_; }
  size_t num_discarded_bytes() const { return num_discarded_bytes_; }

 private:
  void MoveUnconsumedTo(size_t new_capacity);

  std::unique_ptr<uint8_t[]> data_;
  size_t capacity_;
  size_t num_occupied_bytes_ = 0;
  size_t num_discarded_bytes_ = 0;
};

class Channel {
 public:
  enum class DispatchResult { kOk, kNotEnoughData, kError };

  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Makes the Windows channel over `pipe` (an overlapped duplex pipe end)
  // for `delegate`. I/O runs on `io_task_runner`, an I/O pump's thread.
  static base::RefPtr<Channel> Create(
      ChannelDelegate* delegate, base::win::ScopedWinHandle pipe,
      base::RefPtr<base::SingleThreadTaskRunner> io_task_runner);

  // Builds the message for one transmission of `bytes` with `handles`.
  static std::unique_ptr<ChannelMessage> CreateTransportMessage(
      std::span<const uint8_t> bytes, PlatformHandles handles);

  virtual void Start() = 0;
  // Stops; the delegate stays set so it still hears of the destruction.
  void ShutDown() { ShutDownImpl(); }
  // Takes the message and sends it; any thread.
  virtual void Write(std::unique_ptr<ChannelMessage> message) = 0;
  // At shutdown, gives up the pipe handle without closing it.
  virtual void LeakHandle() = 0;

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

  // The read side, called by the platform on the I/O thread. Exposed for
  // the platform kind and for tests that feed bytes directly.
  // Free space for the next read: `size_hint` bytes, or 4096 when 0, but
  // never more than `kMaxChannelReadSize`.
  std::span<uint8_t> GetReadBuffer(size_t size_hint);
  // False when the input is malformed; `next_read_size_hint` tells how many
  // bytes the message being read still lacks (0: the default). It is the
  // peer's claim, so `GetReadBuffer` bounds it.
  bool OnReadComplete(size_t bytes_read, size_t* next_read_size_hint);

  const ReadBuffer& read_buffer() const { return read_buffer_; }

 protected:
  explicit Channel(ChannelDelegate* delegate);
  virtual ~Channel();

  virtual void ShutDownImpl() = 0;
  void OnError(ChannelError error);
  // The write metrics, sampled; first step of every write.
  static void RecordWriteMetrics(const ChannelMessage& message);

  ChannelDelegate* delegate() const { return delegate_; }

 private:
  DispatchResult TryDispatchMessage(std::span<const uint8_t> bytes,
                                    size_t* consumed, size_t* size_hint);

  mutable base::AtomicRefCount ref_count_;
  ChannelDelegate* const delegate_;
  ReadBuffer read_buffer_;
};

}  // namespace conduit::core

#endif  // CONDUIT_CORE_CHANNEL_H_
