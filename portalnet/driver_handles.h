#ifndef PORTALNET_DRIVER_HANDLES_H_
#define PORTALNET_DRIVER_HANDLES_H_

// Owners of driver resources inside the node transport. Each knows its
// `TransportDriver` and releases what it holds through it.
//
// `OwnedDriverHandle`: one driver handle or none; move-only.
// `SharedMemoryObject`: a shared-memory region and its size.
// `SharedMemoryMapping`: one mapping of a region; unmaps when destroyed. It
//   copies the driver table, so it may outlive the node.
// `MappedSharedMemory`: a region with its mapping.
//
// The owners are used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "portalnet/api.h"

namespace portalnet {

class LinkTransport;

class OwnedDriverHandle {
 public:
  OwnedDriverHandle() = default;
  OwnedDriverHandle(const TransportDriver* driver, DriverHandle handle)
      : driver_(driver), handle_(handle) {}
  OwnedDriverHandle(OwnedDriverHandle&& other) noexcept
      : driver_(other.driver_), handle_(std::exchange(other.handle_, 0)) {}
  OwnedDriverHandle& operator=(OwnedDriverHandle&& other) noexcept;
  OwnedDriverHandle(const OwnedDriverHandle&) = delete;
  OwnedDriverHandle& operator=(const OwnedDriverHandle&) = delete;
  ~OwnedDriverHandle() { Reset(); }

  const TransportDriver* driver() const { return driver_; }
  DriverHandle handle() const { return handle_; }
  bool is_valid() const { return handle_ != 0; }
  explicit operator bool() const { return is_valid(); }

  // Closes the handle held, if any.
  void Reset();
  // Gives the handle to the caller; the owner is left empty.
  [[nodiscard]] DriverHandle Release() { return std::exchange(handle_, 0); }

  // Whether the driver can serialise the object for some transport.
  bool IsSerializable() const;
  // Whether the object can travel on `transport` as it is.
  bool CanTransmitOn(const LinkTransport& transport) const;

  struct Dimensions {
    size_t num_bytes = 0;
    size_t num_handles = 0;
  };
  Dimensions GetSerializedDimensions(const LinkTransport& transport) const;
  // On success the serialised form owns the object and this owner is empty.
  bool Serialize(const LinkTransport& transport, std::span<uint8_t> data,
                 std::span<DriverHandle> handles);
  // An empty owner when the driver refuses.
  static OwnedDriverHandle Deserialize(std::span<const uint8_t> data,
                                       std::span<const DriverHandle> handles,
                                       const LinkTransport& transport);

 private:
  const TransportDriver* driver_ = nullptr;
  DriverHandle handle_ = 0;
};

class SharedMemoryMapping {
 public:
  SharedMemoryMapping() = default;
  SharedMemoryMapping(const TransportDriver& driver, DriverHandle mapping,
                      void* address, size_t size);
  SharedMemoryMapping(SharedMemoryMapping&& other) noexcept;
  SharedMemoryMapping& operator=(SharedMemoryMapping&& other) noexcept;
  SharedMemoryMapping(const SharedMemoryMapping&) = delete;
  SharedMemoryMapping& operator=(const SharedMemoryMapping&) = delete;
  ~SharedMemoryMapping() { Reset(); }

  bool is_valid() const { return address_ != nullptr; }
  void* address() const { return address_; }
  uint8_t* bytes() const { return static_cast<uint8_t*>(address_); }
  size_t size() const { return size_; }
  std::span<uint8_t> span() const { return {bytes(), size_}; }

  void Reset();

 private:
  TransportDriver driver_ = {};
  DriverHandle mapping_ = 0;
  void* address_ = nullptr;
  size_t size_ = 0;
};

class SharedMemoryObject {
 public:
  SharedMemoryObject() = default;
  // Adopts a region handle; empty (and the handle closed) when the driver
  // cannot tell its size.
  explicit SharedMemoryObject(OwnedDriverHandle memory);
  SharedMemoryObject(SharedMemoryObject&&) noexcept = default;
  SharedMemoryObject& operator=(SharedMemoryObject&&) noexcept = default;

  // A new region of `size` bytes, or an empty object.
  static SharedMemoryObject Create(const TransportDriver& driver, size_t size);

  bool is_valid() const { return memory_.is_valid(); }
  size_t size() const { return size_; }
  const OwnedDriverHandle& handle() const { return memory_; }
  OwnedDriverHandle TakeHandle() {
    size_ = 0;
    return std::move(memory_);
  }

  // A second object for the same region, or an empty one.
  SharedMemoryObject Clone() const;
  // An empty mapping on failure.
  SharedMemoryMapping Map() const;

 private:
  SharedMemoryObject(OwnedDriverHandle memory, size_t size)
      : memory_(std::move(memory)), size_(size) {}

  OwnedDriverHandle memory_;
  size_t size_ = 0;
};

struct MappedSharedMemory {
  MappedSharedMemory() = default;
  MappedSharedMemory(SharedMemoryObject memory, SharedMemoryMapping mapping)
      : memory(std::move(memory)), mapping(std::move(mapping)) {}
  MappedSharedMemory(MappedSharedMemory&&) noexcept = default;
  MappedSharedMemory& operator=(MappedSharedMemory&& other) noexcept {
    mapping = std::move(other.mapping);
    memory = std::move(other.memory);
    return *this;
  }
  // The mapping goes first.
  ~MappedSharedMemory() { mapping.Reset(); }

  bool is_valid() const { return memory.is_valid() && mapping.is_valid(); }

  SharedMemoryObject memory;
  SharedMemoryMapping mapping;
};

}  // namespace portalnet

#endif  // PORTALNET_DRIVER_HANDLES_H_
