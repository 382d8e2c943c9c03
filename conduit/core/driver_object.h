#ifndef CONDUIT_CORE_DRIVER_OBJECT_H_
#define CONDUIT_CORE_DRIVER_OBJECT_H_

// Objects the message-pipe core hands to the node transport as driver
// handles. A driver handle is the object's address and carries one
// reference; taking an object from a handle adopts that reference.
// Serialized forms come from other processes: readers answer null on any
// bad field and never stop the process.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/atomic_ref_count.h"
#include "base/memory/ref_ptr.h"
#include "base/memory/shared_memory_mapping.h"
#include "base/memory/shared_memory_region.h"
#include "base/win/scoped_handle.h"
#include "portalnet/api.h"

namespace conduit::core {

class Transport;
struct PlatformHandleRecord;

class DriverObject {
 public:
  enum class Kind : uint32_t {
    kTransport = 0,
    kSharedBuffer = 1,
    kSharedBufferMapping = 2,
    kTransmissiblePlatformHandle = 3,
    kWrappedPlatformHandle = 4,
    kDataPipe = 5,
    kTrap = 6,
    kInvitation = 7,
  };

  DriverObject(const DriverObject&) = delete;
  DriverObject& operator=(const DriverObject&) = delete;

  Kind kind() const { return kind_; }

  virtual void Close() {}
  virtual bool IsSerializable() const { return false; }
  // Bytes and handles `Serialize` writes when sent over `transmitter`.
  virtual bool GetSerializedDimensions(Transport* transmitter,
                                       size_t* num_bytes, size_t* num_handles);
  // Writes into spans of exactly the announced sizes; a success moves the
  // object's handles out.
  virtual bool Serialize(Transport* transmitter, std::span<uint8_t> data,
                         std::span<base::win::ScopedWinHandle> handles);

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

  // Passes one reference out as a handle, and adopts it back.
  static portalnet::DriverHandle ReleaseAsHandle(base::RefPtr<DriverObject> o);
  static base::RefPtr<DriverObject> TakeFromHandle(portalnet::DriverHandle h);
  static DriverObject* FromHandle(portalnet::DriverHandle h) {
    return reinterpret_cast<DriverObject*>(static_cast<uintptr_t>(h));
  }

 protected:
  explicit DriverObject(Kind kind) : kind_(kind) {}
  virtual ~DriverObject() = default;

 private:
  mutable base::AtomicRefCount ref_count_;
  const Kind kind_;
};

class SharedBuffer final : public DriverObject {
 public:
  static constexpr size_t kSerializedSize = 32;

  static base::RefPtr<SharedBuffer> MakeForRegion(
      base::SharedMemoryRegion region);
  // Wraps a platform region given as 1 or 2 handle records (the first is
  // the section, a second is closed), its size, GUID halves and mode (0
  // read-only, 1 writable, 2 unrestricted). Null for any other count or
  // mode, an empty GUID, or a handle that is not such a region. Given 1 or
  // 2 records, the call owns their handles whatever it answers.
  static base::RefPtr<SharedBuffer> CreateForPlatformHandles(
      std::span<const PlatformHandleRecord> records, uint64_t size,
      uint64_t guid_high, uint64_t guid_low, uint32_t mode);
  // Null on any bad field, a missing handle or an unusable region.
  static base::RefPtr<SharedBuffer> Deserialize(
      std::span<const uint8_t> data,
      std::span<base::win::ScopedWinHandle> handles);

  // A new buffer over a duplicate of the section; `result` gets 0, 8 (no
  // duplicate) or 9 (the region's mode does not allow it).
  base::RefPtr<SharedBuffer> Duplicate(bool read_only,
                                       portalnet::ResultCode* result);

  const base::SharedMemoryRegion& region() const { return region_; }
  // Moves the region out; the buffer is left empty.
  base::SharedMemoryRegion TakeRegion() { return std::move(region_); }

  void Close() override;
  bool IsSerializable() const override { return true; }
  bool GetSerializedDimensions(Transport* transmitter, size_t* num_bytes,
                               size_t* num_handles) override;
  bool Serialize(Transport* transmitter, std::span<uint8_t> data,
                 std::span<base::win::ScopedWinHandle> handles) override;

 private:
  explicit SharedBuffer(base::SharedMemoryRegion region);

  base::SharedMemoryRegion region_;
};

class SharedBufferMapping final : public DriverObject {
 public:
  // Maps [offset, offset + size) of `buffer`'s region, or all of it when
  // no range is given. Null when the region cannot be mapped.
  struct Range {
    uint64_t offset;
    size_t size;
  };
  static base::RefPtr<SharedBufferMapping> Create(
      const SharedBuffer& buffer, std::optional<Range> range = std::nullopt);

  void* address() const { return address_; }
  void Close() override;

 private:
  SharedBufferMapping(std::unique_ptr<base::SharedMemoryView> view,
                      void* address);

  std::unique_ptr<base::SharedMemoryView> view_;
  void* address_;
};

class WrappedPlatformHandle final : public DriverObject {
 public:
  static constexpr size_t kSerializedSize = 8;

  explicit WrappedPlatformHandle(base::win::ScopedWinHandle handle);
  // Null unless the block is sound and exactly one valid handle came.
  static base::RefPtr<WrappedPlatformHandle> Deserialize(
      std::span<const uint8_t> data,
      std::span<base::win::ScopedWinHandle> handles);

  const base::win::ScopedWinHandle& handle() const { return handle_; }
  base::win::ScopedWinHandle TakeHandle() { return std::move(handle_); }

  void Close() override { handle_.Close(); }
  bool IsSerializable() const override { return true; }
  bool GetSerializedDimensions(Transport* transmitter, size_t* num_bytes,
                               size_t* num_handles) override;
  bool Serialize(Transport* transmitter, std::span<uint8_t> data,
                 std::span<base::win::ScopedWinHandle> handles) override;

 private:
  base::win::ScopedWinHandle handle_;
};

// A platform-handle record of the message-pipe API: {u32 size 16, u32 type
// 3 for a Windows handle, u64 value}.
struct PlatformHandleRecord {
  uint32_t size;
  uint32_t type;
  uint64_t value;
};
static_assert(sizeof(PlatformHandleRecord) == 16);
inline constexpr uint32_t kPlatformHandleTypeWindows = 3;
// Takes the handle a record names; empty for a short record, another type,
// or a null or pseudo-handle value.
base::win::ScopedWinHandle HandleFromRecord(const PlatformHandleRecord* record);

// Boxes of the node transport holding driver objects. Boxing takes the
// object's reference; a refusal by the node transport stops the process
// (it refuses only invalid arguments).
portalnet::ApiHandle BoxDriverObject(base::RefPtr<DriverObject> object);
// The object in a box, borrowed, or null when the box holds none.
DriverObject* PeekBoxedDriverObject(portalnet::ApiHandle box);
// Takes the object out of a box, consuming the box; null when it holds none.
base::RefPtr<DriverObject> UnboxDriverObject(portalnet::ApiHandle box);

// The process-wide table of mappings handed out by the map entry point,
// keyed by address. Registering keeps the mapping alive until
// `UnmapBuffer`; the memory is unmapped when its last reference goes.
void RegisterMapping(base::RefPtr<SharedBufferMapping> mapping);
// 0, or 3 when `address` is not a registered mapping.
portalnet::ResultCode UnmapBuffer(const void* address);

// The driver's memory, closing and random-byte operations.
portalnet::ResultCode DriverClose(portalnet::DriverHandle handle);
portalnet::ResultCode DriverAllocateSharedMemory(
    uint64_t num_bytes, portalnet::DriverHandle* memory);
// `info` points at a record whose first 64-bit field is its size; the
// region size goes in the second.
portalnet::ResultCode DriverGetSharedMemoryInfo(
    portalnet::DriverHandle memory, portalnet::SharedMemoryInfo* info);
portalnet::ResultCode DriverDuplicateSharedMemory(
    portalnet::DriverHandle memory, portalnet::DriverHandle* new_memory);
portalnet::ResultCode DriverMapSharedMemory(portalnet::DriverHandle memory,
                                            void** address,
                                            portalnet::DriverHandle* mapping);
portalnet::ResultCode DriverGenerateRandomBytes(size_t num_bytes, void* buffer);

}  // namespace conduit::core

#endif  // CONDUIT_CORE_DRIVER_OBJECT_H_
