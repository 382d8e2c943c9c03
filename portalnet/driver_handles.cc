/*
 * Implements owners that release driver resources through a `TransportDriver` function table.
 * `OwnedDriverHandle` closes its handle on reset, move-assignment or destruction, and asks the
 * driver's `Serialize` for size queries and for the real serialisation. `SharedMemoryObject` pairs
 * a region handle with its byte size and makes clones and mappings through the same driver.
 * `SharedMemoryMapping` keeps its own copy of the driver table and closes its mapping handle on
 * reset.
 */
#include "portalnet/driver_handles.h"

#include "base/check.h"
#include "portalnet/link_transport.h"

namespace portalnet {

OwnedDriverHandle& OwnedDriverHandle::operator=(
    OwnedDriverHandle&& other) noexcept {
  if (this != &other) {
    // The current handle is closed through the current driver before the new driver is taken. The
    // self-check keeps `x = std::move(x)` from closing the handle it would then keep.
    Reset();
    driver_ = other.driver_;
    handle_ = std::exchange(other.handle_, 0);
  }
  return *this;
}

void OwnedDriverHandle::Reset() {
  if (!handle_) return;
  // `handle_` is zeroed before `Close` runs, so the owner is already empty during and after the
  // call, and a second `Reset` does nothing.
  driver_->Close(std::exchange(handle_, 0), 0, nullptr);
}

bool OwnedDriverHandle::IsSerializable() const {
  if (!handle_) return false;
  size_t num_bytes = 0;
  size_t num_handles = 0;
  // This is a size query with no transport and no buffers. Either `kResultResourceExhausted` or
  // `kResultAborted` counts as serialisable, and any other result does not.
  const ResultCode result = driver_->Serialize(
      handle_, 0, 0, nullptr, nullptr, &num_bytes, nullptr, &num_handles);
  return result == kResultResourceExhausted || result == kResultAborted;
}

bool OwnedDriverHandle::CanTransmitOn(const LinkTransport& transport) const {
  if (!handle_) return false;
  size_t num_bytes = 0;
  size_t num_handles = 0;
  // The same query, tied to `transport`. Only `kResultResourceExhausted` counts here.
  return driver_->Serialize(handle_, transport.driver_handle(), 0, nullptr,
                            nullptr, &num_bytes, nullptr,
                            &num_handles) == kResultResourceExhausted;
}

OwnedDriverHandle::Dimensions OwnedDriverHandle::GetSerializedDimensions(
    const LinkTransport& transport) const {
  Dimensions dimensions;
  if (!handle_) return dimensions;
  const ResultCode result = driver_->Serialize(
      handle_, transport.driver_handle(), 0, nullptr, nullptr,
      &dimensions.num_bytes, nullptr, &dimensions.num_handles);
  // Both `kResultOk` and `kResultResourceExhausted` keep the sizes the driver wrote. Any other
  // result yields zero bytes and zero handles.
  if (result != kResultResourceExhausted && result != kResultOk) {
    return Dimensions();
  }
  return dimensions;
}

bool OwnedDriverHandle::Serialize(const LinkTransport& transport,
                                  std::span<uint8_t> data,
                                  std::span<DriverHandle> handles) {
  if (!handle_) return false;
  size_t num_bytes = data.size();
  size_t num_handles = handles.size();
  const ResultCode result = driver_->Serialize(
      handle_, transport.driver_handle(), 0, nullptr,
      data.empty() ? nullptr : data.data(), &num_bytes,
      handles.empty() ? nullptr : handles.data(), &num_handles);
  // On failure the owner keeps the handle, and its destructor still closes it.
  if (result != kResultOk) return false;
  // The serialised form owns the object now.
  handle_ = 0;
  return true;
}

OwnedDriverHandle OwnedDriverHandle::Deserialize(
    std::span<const uint8_t> data, std::span<const DriverHandle> handles,
    const LinkTransport& transport) {
  const TransportDriver& driver = transport.driver();
  DriverHandle object = 0;
  const ResultCode result = driver.Deserialize(
      data.empty() ? nullptr : data.data(), data.size(),
      handles.empty() ? nullptr : handles.data(), handles.size(),
      transport.driver_handle(), 0, nullptr, &object);
  // A refused call, or an `kResultOk` result with no object, gives an empty owner. A success is
  // bound to the transport's driver.
  if (result != kResultOk || !object) return OwnedDriverHandle();
  return OwnedDriverHandle(&driver, object);
}

SharedMemoryMapping::SharedMemoryMapping(const TransportDriver& driver,
                                         DriverHandle mapping, void* address,
                                         size_t size)
    : driver_(driver), mapping_(mapping), address_(address), size_(size) {}

// `other` is left with no mapping, address or size, so its destructor closes nothing. The driver
// table is copied, not moved.
SharedMemoryMapping::SharedMemoryMapping(SharedMemoryMapping&& other) noexcept
    : driver_(other.driver_),
      mapping_(std::exchange(other.mapping_, 0)),
      address_(std::exchange(other.address_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

SharedMemoryMapping& SharedMemoryMapping::operator=(
    SharedMemoryMapping&& other) noexcept {
  if (this != &other) {
    Reset();
    driver_ = other.driver_;
    mapping_ = std::exchange(other.mapping_, 0);
    address_ = std::exchange(other.address_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void SharedMemoryMapping::Reset() {
  // Every field is cleared even when no mapping was held, so `is_valid()` is false afterwards and
  // repeated calls are harmless.
  if (mapping_) driver_.Close(mapping_, 0, nullptr);
  mapping_ = 0;
  address_ = nullptr;
  size_ = 0;
}

SharedMemoryObject::SharedMemoryObject(OwnedDriverHandle memory) {
  if (!memory) return;
  // The struct's size is passed in its first field.
  SharedMemoryInfo info = {sizeof(SharedMemoryInfo), 0};
  if (memory.driver()->GetSharedMemoryInfo(memory.handle(), 0, nullptr,
                                           &info) != kResultOk) {
    // On failure `memory_` stays empty and `size_` stays 0.
    return;  // `memory` closes the handle.
  }
  memory_ = std::move(memory);
  // The size comes from the driver, not from the caller.
  size_ = static_cast<size_t>(info.region_size);
}

SharedMemoryObject SharedMemoryObject::Create(const TransportDriver& driver,
                                              size_t size) {
  DriverHandle memory = 0;
  if (driver.AllocateSharedMemory(size, 0, nullptr, &memory) != kResultOk ||
      !memory) {
    return SharedMemoryObject();
  }
  // Unlike `Clone`, the size is the requested one (for example 4096) and is not queried.
  return SharedMemoryObject(OwnedDriverHandle(&driver, memory), size);
}

SharedMemoryObject SharedMemoryObject::Clone() const {
  if (!memory_) return SharedMemoryObject();
  const TransportDriver* driver = memory_.driver();
  DriverHandle copy = 0;
  if (driver->DuplicateSharedMemory(memory_.handle(), 0, nullptr, &copy) !=
          kResultOk ||
      !copy) {
    return SharedMemoryObject();
  }
  // The public constructor is used, so the clone's size is read back from the driver.
  return SharedMemoryObject(OwnedDriverHandle(driver, copy));
}

SharedMemoryMapping SharedMemoryObject::Map() const {
  if (!memory_) return SharedMemoryMapping();
  const TransportDriver* driver = memory_.driver();
  void* address = nullptr;
  DriverHandle mapping = 0;
  if (driver->MapSharedMemory(memory_.handle(), 0, nullptr, &address,
                              &mapping) != kResultOk ||
      !address) {
    // A mapping handle returned alongside a failed or null-address result is closed so it does not
    // leak.
    if (mapping) driver->Close(mapping, 0, nullptr);
    return SharedMemoryMapping();
  }
  // The mapping spans `size_` bytes of the object. A region created with 4096 gives `span()` of
  // 4096 bytes.
  return SharedMemoryMapping(*driver, mapping, address, size_);
}

}  // namespace portalnet
