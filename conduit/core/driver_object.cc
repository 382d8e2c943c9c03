/*
 * Implements the driver objects behind handles: shared buffers, their mappings and wrapped
 * platform handles, along with the Driver* entry points that driver.cc forwards to. A driver
 * handle is the object's raw pointer carrying one reference: ReleaseAsHandle adds that reference,
 * and TakeFromHandle moves it back into a RefPtr. Shared buffers and wrapped handles serialize as
 * a small packed block plus exactly one Windows handle, which serializing moves out of the object.
 * Mappings stay alive in a process-wide table keyed by address until UnmapBuffer removes them.
 * Objects can also be boxed into node-transport boxes and taken back out.
 */
#include "conduit/core/driver_object.h"

#include <cstring>
#include <map>

#include "base/check.h"
#include "base/rand_util.h"
#include "base/random_token.h"
#include "base/synchronization/lock.h"
#include "conduit/core/transport_init.h"

namespace conduit::core {
namespace {

#pragma pack(push, 1)
// The packed layout is 4 + 4 + 4 + 4 + 8 + 8 = 32 bytes; the assert below ties this to
// SharedBuffer::kSerializedSize.
struct SerializedSharedBuffer {
  uint32_t block_size;
  uint32_t region_size;
  uint32_t mode;
  uint32_t reserved;
  uint64_t guid_low;
  uint64_t guid_high;
};
// 8 bytes: a size field and a field that Deserialize requires to be zero.
struct SerializedWrappedHandle {
  uint32_t block_size;
  uint32_t reserved;
};
#pragma pack(pop)
static_assert(sizeof(SerializedSharedBuffer) == SharedBuffer::kSerializedSize);
static_assert(sizeof(SerializedWrappedHandle) ==
              WrappedPlatformHandle::kSerializedSize);

SharedBuffer* AsSharedBuffer(portalnet::DriverHandle handle) {
  DriverObject* object = DriverObject::FromHandle(handle);
  if (!object || object->kind() != DriverObject::Kind::kSharedBuffer)
    return nullptr;
  return static_cast<SharedBuffer*>(object);
}

// Each entry holds a reference, so a mapping stays mapped while it is registered, even after its
// handle is gone. The lock guards the map.
struct MappingTable {
  base::Lock lock;
  std::map<const void*, base::RefPtr<SharedBufferMapping>> mappings;
};

MappingTable& Mappings() {
  static MappingTable* const table = new MappingTable;  // Never destroyed.
  return *table;
}

}  // namespace

// A second registration at the same address replaces the entry and drops the earlier mapping's
// reference.
void RegisterMapping(base::RefPtr<SharedBufferMapping> mapping) {
  MappingTable& table = Mappings();
  base::AutoLock lock(table.lock);
  const void* address = mapping->address();
  table.mappings[address] = std::move(mapping);
}

portalnet::ResultCode UnmapBuffer(const void* address) {
  // `released` is declared before the lock, so it is destroyed after the lock is released, and any
  // unmapping runs outside the lock. An address that was never registered gives InvalidArgument.
  base::RefPtr<SharedBufferMapping> released;  // Unmapped outside the lock.
  MappingTable& table = Mappings();
  base::AutoLock lock(table.lock);
  auto it = table.mappings.find(address);
  if (it == table.mappings.end()) return portalnet::kResultInvalidArgument;
  released = std::move(it->second);
  table.mappings.erase(it);
  return portalnet::kResultOk;
}

// By default an object cannot be serialized; the types that can travel override this method and
// Serialize.
bool DriverObject::GetSerializedDimensions(Transport*, size_t*, size_t*) {
  return false;
}

bool DriverObject::Serialize(Transport*, std::span<uint8_t>,
                             std::span<base::win::ScopedWinHandle>) {
  return false;
}

// The value is the object's address and carries one extra reference. The net count goes up by one
// once `object` is destroyed. A null object gives handle 0.
portalnet::DriverHandle DriverObject::ReleaseAsHandle(
    base::RefPtr<DriverObject> object) {
  DriverObject* raw = object.get();
  if (raw) raw->AddRef();  // The handle's reference; `object`'s goes below.
  return static_cast<portalnet::DriverHandle>(reinterpret_cast<uintptr_t>(raw));
}

// Making the RefPtr adds a reference and Release takes one away, so the returned pointer owns the
// handle's reference. The handle must not be used after this call.
base::RefPtr<DriverObject> DriverObject::TakeFromHandle(
    portalnet::DriverHandle handle) {
  DriverObject* raw = FromHandle(handle);
  base::RefPtr<DriverObject> object(raw);
  if (raw) raw->Release();  // Adopted: the handle's reference moves here.
  return object;
}

SharedBuffer::SharedBuffer(base::SharedMemoryRegion region)
    : DriverObject(Kind::kSharedBuffer), region_(std::move(region)) {}

base::RefPtr<SharedBuffer> SharedBuffer::MakeForRegion(
    base::SharedMemoryRegion region) {
  return base::RefPtr<SharedBuffer>(new SharedBuffer(std::move(region)));
}

// The block may be longer than 32 bytes if its stated size is a multiple of 8, but the mode must
// be 0 to 2 and an all-zero token is refused. The handle is moved into Take, so it is consumed
// even when Take refuses it.
base::RefPtr<SharedBuffer> SharedBuffer::Deserialize(
    std::span<const uint8_t> data,
    std::span<base::win::ScopedWinHandle> handles) {
  // Exactly the one section handle: a peer that sends more is refused, and
  // what it sent is closed by the caller.
  if (data.size() < kSerializedSize || handles.size() != 1) return nullptr;
  SerializedSharedBuffer block;
  std::memcpy(&block, data.data(), sizeof(block));
  if (block.block_size < kSerializedSize || block.block_size % 8 != 0 ||
      block.mode > 2 || (block.guid_low == 0 && block.guid_high == 0)) {
    return nullptr;
  }
  auto taken = base::SharedMemoryRegion::Take(
      std::move(handles[0]), static_cast<base::SharedMemoryMode>(block.mode),
      block.region_size,
      base::RandomToken::FromHalves(block.guid_high, block.guid_low));
  auto* region = std::get_if<base::SharedMemoryRegion>(&taken);
  if (!region || !region->IsValid()) return nullptr;
  return MakeForRegion(std::move(*region));
}

// A writable region is converted in place, so the conversion is lasting. For example, once a
// read-only duplicate has been made, a later request for an unrestricted one meets a read-only
// region and gets FailedPrecondition. `result` must not be null.
base::RefPtr<SharedBuffer> SharedBuffer::Duplicate(
    bool read_only, portalnet::ResultCode* result) {
  if (region_.mode() == base::SharedMemoryMode::Writable) {
    const bool converted = read_only ? region_.ConvertToReadOnly()
                                     : region_.ConvertToUnrestricted();
    if (!converted) {
      *result = portalnet::kResultResourceExhausted;
      return nullptr;
    }
  }
  const base::SharedMemoryMode needed =
      read_only ? base::SharedMemoryMode::ReadOnly
                : base::SharedMemoryMode::Unrestricted;
  if (region_.mode() != needed) {
    *result = portalnet::kResultFailedPrecondition;
    return nullptr;
  }
  base::SharedMemoryRegion duplicate = region_.Duplicate();
  if (!duplicate.IsValid()) {
    *result = portalnet::kResultResourceExhausted;
    return nullptr;
  }
  *result = portalnet::kResultOk;
  return MakeForRegion(std::move(duplicate));
}

void SharedBuffer::Close() { region_ = base::SharedMemoryRegion(); }

bool SharedBuffer::GetSerializedDimensions(Transport*, size_t* num_bytes,
                                           size_t* num_handles) {
  *num_bytes = kSerializedSize;
  *num_handles = 1;
  return true;
}

// A region without a token is written with zero token halves. TakeHandle moves the section handle
// into `handles`, so the buffer gives up its handle.
bool SharedBuffer::Serialize(Transport*, std::span<uint8_t> data,
                             std::span<base::win::ScopedWinHandle> handles) {
  if (!region_.IsValid() || data.size() != kSerializedSize ||
      handles.size() != 1) {
    return false;
  }
  SerializedSharedBuffer block{};
  block.block_size = kSerializedSize;
  block.region_size = static_cast<uint32_t>(region_.size());
  block.mode = static_cast<uint32_t>(region_.mode());
  if (region_.guid()) {
    block.guid_low = region_.guid()->low();
    block.guid_high = region_.guid()->high();
  }
  std::memcpy(data.data(), &block, sizeof(block));
  handles[0] = region_.TakeHandle();
  return true;
}

SharedBufferMapping::SharedBufferMapping(
    std::unique_ptr<base::SharedMemoryView> view, void* address)
    : DriverObject(Kind::kSharedBufferMapping),
      view_(std::move(view)),
      address_(address) {}

// With no range, the mapping covers the whole region. A read-only region gets a read-only view and
// every other mode a writable one. A failed map gives null.
base::RefPtr<SharedBufferMapping> SharedBufferMapping::Create(
    const SharedBuffer& buffer, std::optional<Range> range) {
  const base::SharedMemoryRegion& region = buffer.region();
  const Range window =
      range.value_or(Range{0, static_cast<size_t>(region.size())});
  std::optional<std::span<uint8_t>> span =
      region.MapAt(window.offset, window.size, nullptr);
  if (!span) return nullptr;
  std::unique_ptr<base::SharedMemoryView> view;
  if (region.mode() == base::SharedMemoryMode::ReadOnly) {
    view = std::make_unique<base::ReadOnlySharedMemoryView>(
        *span, window.size, region.guid(), nullptr);
  } else {
    view = std::make_unique<base::WritableSharedMemoryView>(
        *span, window.size, region.guid(), nullptr);
  }
  void* address = span->data();
  return base::RefPtr<SharedBufferMapping>(
      new SharedBufferMapping(std::move(view), address));
}

void SharedBufferMapping::Close() {
  view_.reset();
  address_ = nullptr;
}

WrappedPlatformHandle::WrappedPlatformHandle(base::win::ScopedWinHandle handle)
    : DriverObject(Kind::kWrappedPlatformHandle), handle_(std::move(handle)) {}

// The handle must be valid and the reserved field zero. A block longer than 8 bytes is accepted if
// its stated size is a multiple of 8.
base::RefPtr<WrappedPlatformHandle> WrappedPlatformHandle::Deserialize(
    std::span<const uint8_t> data,
    std::span<base::win::ScopedWinHandle> handles) {
  if (data.size() < kSerializedSize || handles.size() != 1) return nullptr;
  SerializedWrappedHandle block;
  std::memcpy(&block, data.data(), sizeof(block));
  if (block.block_size < kSerializedSize || block.block_size % 8 != 0 ||
      block.reserved != 0 || !handles[0].IsValid()) {
    return nullptr;
  }
  return base::RefPtr<WrappedPlatformHandle>(
      new WrappedPlatformHandle(std::move(handles[0])));
}

bool WrappedPlatformHandle::GetSerializedDimensions(Transport*,
                                                    size_t* num_bytes,
                                                    size_t* num_handles) {
  *num_bytes = kSerializedSize;
  *num_handles = 1;
  return true;
}

// The handle is moved into `handles`, so the object holds no handle afterwards.
bool WrappedPlatformHandle::Serialize(
    Transport*, std::span<uint8_t> data,
    std::span<base::win::ScopedWinHandle> handles) {
  if (data.size() != kSerializedSize || handles.size() != 1) return false;
  const SerializedWrappedHandle block{kSerializedSize, 0};
  std::memcpy(data.data(), &block, sizeof(block));
  handles[0] = std::move(handle_);
  return true;
}

// Takes the handle's reference and calls Close. The object is freed when `object` is dropped,
// unless other references still hold it.
portalnet::ResultCode DriverClose(portalnet::DriverHandle handle) {
  base::RefPtr<DriverObject> object = DriverObject::TakeFromHandle(handle);
  if (!object) return portalnet::kResultInvalidArgument;
  object->Close();
  return portalnet::kResultOk;
}

portalnet::ResultCode DriverAllocateSharedMemory(
    uint64_t num_bytes, portalnet::DriverHandle* memory) {
  // The handle is returned even for an empty region: mapping it then fails.
  *memory = DriverObject::ReleaseAsHandle(SharedBuffer::MakeForRegion(
      base::SharedMemoryRegion::CreateUnrestricted(num_bytes)));
  return portalnet::kResultOk;
}

// `info->size` names the caller's struct size and must cover at least this struct; only
// `region_size` is filled in.
portalnet::ResultCode DriverGetSharedMemoryInfo(
    portalnet::DriverHandle memory, portalnet::SharedMemoryInfo* info) {
  SharedBuffer* buffer = AsSharedBuffer(memory);
  if (!buffer || !info || info->size < sizeof(portalnet::SharedMemoryInfo))
    return portalnet::kResultInvalidArgument;
  info->region_size = buffer->region().size();
  return portalnet::kResultOk;
}

// Duplicates the region as it stands, in whatever mode it has. Unlike SharedBuffer::Duplicate, it
// makes no conversion.
portalnet::ResultCode DriverDuplicateSharedMemory(
    portalnet::DriverHandle memory, portalnet::DriverHandle* new_memory) {
  SharedBuffer* buffer = AsSharedBuffer(memory);
  if (!buffer || !new_memory) return portalnet::kResultInvalidArgument;
  base::SharedMemoryRegion duplicate = buffer->region().Duplicate();
  if (!duplicate.IsValid()) return portalnet::kResultResourceExhausted;
  *new_memory = DriverObject::ReleaseAsHandle(
      SharedBuffer::MakeForRegion(std::move(duplicate)));
  return portalnet::kResultOk;
}

// `address` is optional; a failed map answers ResourceExhausted.
portalnet::ResultCode DriverMapSharedMemory(portalnet::DriverHandle memory,
                                            void** address,
                                            portalnet::DriverHandle* mapping) {
  SharedBuffer* buffer = AsSharedBuffer(memory);
  if (!buffer || !mapping) return portalnet::kResultInvalidArgument;
  base::RefPtr<SharedBufferMapping> mapped =
      SharedBufferMapping::Create(*buffer);
  if (!mapped) return portalnet::kResultResourceExhausted;
  if (address) *address = mapped->address();
  *mapping = DriverObject::ReleaseAsHandle(std::move(mapped));
  return portalnet::kResultOk;
}

portalnet::ResultCode DriverGenerateRandomBytes(size_t num_bytes,
                                                void* buffer) {
  // Zero bytes is refused along with a null buffer.
  if (!buffer || num_bytes == 0) return portalnet::kResultInvalidArgument;
  base::RandomBytes({static_cast<uint8_t*>(buffer), num_bytes});
  return portalnet::kResultOk;
}

}  // namespace conduit::core

namespace conduit::core {

// Gives an empty handle for a null or too-small record, for a record of a type other than Windows,
// or for a value that is not a valid handle.
base::win::ScopedWinHandle HandleFromRecord(
    const PlatformHandleRecord* record) {
  if (!record || record->size < sizeof(PlatformHandleRecord) ||
      record->type != kPlatformHandleTypeWindows) {
    return base::win::ScopedWinHandle();
  }
  const HANDLE handle =
      reinterpret_cast<HANDLE>(static_cast<uintptr_t>(record->value));
  if (!base::win::ScopedWinHandle::IsHandleValid(handle))
    return base::win::ScopedWinHandle();
  return base::win::ScopedWinHandle(handle);
}

base::RefPtr<SharedBuffer> SharedBuffer::CreateForPlatformHandles(
    std::span<const PlatformHandleRecord> records, uint64_t size,
    uint64_t guid_high, uint64_t guid_low, uint32_t mode) {
  // Takes one or two records. Only the first is used as the section; the second is wrapped and
  // closed at once.
  if (records.empty() || records.size() > 2) return nullptr;
  // The handles are the call's from here on, so that a refusal leaves none
  // open.
  base::win::ScopedWinHandle section = HandleFromRecord(&records[0]);
  if (records.size() == 2) HandleFromRecord(&records[1]);  // Closed here.
  const std::optional<base::RandomToken> guid =
      base::RandomToken::FromHalves(guid_high, guid_low);
  // A refused token or a mode above 2 gives null. The section handle is then closed as `section`
  // goes out of scope.
  if (!guid || mode > 2) return nullptr;
  auto taken = base::SharedMemoryRegion::Take(
      std::move(section), static_cast<base::SharedMemoryMode>(mode), size,
      *guid);
  auto* region = std::get_if<base::SharedMemoryRegion>(&taken);
  if (!region || !region->IsValid()) return nullptr;
  return MakeForRegion(std::move(*region));
}

portalnet::ApiHandle BoxDriverObject(base::RefPtr<DriverObject> object) {
  portalnet::BoxContents contents = {};
  contents.size = sizeof(contents);
  contents.type = portalnet::kBoxContentsDriverObject;
  contents.object = DriverObject::ReleaseAsHandle(std::move(object));
  portalnet::ApiHandle box = 0;
  // A failed Box stops the process rather than leaking the reference; on success the box holds the
  // handle's reference.
  CHECK(GetNodeTransportApi().Box(GetNode(), &contents, 0, nullptr, &box) ==
        portalnet::kResultOk);
  return box;
}

// A peek leaves the object in the box and returns a pointer without taking a reference. Null means
// the box could not be read or holds no driver object.
DriverObject* PeekBoxedDriverObject(portalnet::ApiHandle box) {
  portalnet::BoxContents contents = {};
  contents.size = sizeof(contents);
  if (GetNodeTransportApi().Unbox(box, portalnet::kUnboxPeek, nullptr,
                                  &contents) != portalnet::kResultOk ||
      contents.type != portalnet::kBoxContentsDriverObject) {
    return nullptr;
  }
  return DriverObject::FromHandle(contents.object);
}

base::RefPtr<DriverObject> UnboxDriverObject(portalnet::ApiHandle box) {
  // Peeking first means a box with other contents is not emptied. After the real unbox, the box's
  // reference moves into the returned pointer.
  if (!PeekBoxedDriverObject(box)) return nullptr;
  portalnet::BoxContents contents = {};
  contents.size = sizeof(contents);
  if (GetNodeTransportApi().Unbox(box, 0, nullptr, &contents) !=
      portalnet::kResultOk) {
    return nullptr;
  }
  return DriverObject::TakeFromHandle(contents.object);
}

}  // namespace conduit::core
