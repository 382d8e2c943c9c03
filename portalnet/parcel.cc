/*
 * Moves a parcel's data between its storage kinds, hands its objects out as API handles, sizes a
 * get, and keys owned parcels by their address. Each storage change first runs DestroyStorage,
 * which returns an owned shared-memory fragment to its NodeLinkMemory, and then repoints
 * `data_view_` into the new storage. In fragment storage the data follows an 8-byte header whose
 * first 4 bytes hold the length: CommitData writes it, and AdoptDataFragment reads and checks it.
 */
#include "portalnet/parcel.h"

#include <algorithm>
#include <cstring>

#include "base/check.h"
#include "base/check_op.h"

namespace portalnet {

// Attached objects are closed first, then the envelope is reset and the storage freed.
Parcel::~Parcel() {
  for (const auto& object : objects_) {
    if (object) object->Close();
  }
  envelope_.Reset();
  objects_.clear();
  DestroyStorage(storage_);
}

// Only fragment storage that has both a memory and an addressable fragment is handed back. Heap
// and message vectors are freed when the variant is replaced.
void Parcel::DestroyStorage(Storage& storage) {
  if (auto* fragment = std::get_if<FragmentStorage>(&storage)) {
    if (fragment->memory && fragment->fragment.is_addressable()) {
      fragment->memory->FreeFragment(fragment->fragment);
    }
  }
  storage = std::monostate();
}

NodeLinkMemory* Parcel::data_fragment_memory() const {
  if (auto* fragment = std::get_if<FragmentStorage>(&storage_)) {
    return fragment->memory.get();
  }
  return nullptr;
}

Fragment Parcel::data_fragment() const {
  if (auto* fragment = std::get_if<FragmentStorage>(&storage_)) {
    return fragment->fragment;
  }
  return Fragment();
}

void Parcel::SetInlinedData(std::vector<uint8_t> message,
                            std::span<uint8_t> data) {
  // The old storage is freed before the message takes its place.
  DestroyStorage(storage_);
  storage_ = MessageStorage{std::move(message)};
  // Moving a vector keeps its buffer, so `data` still points into it.
  data_view_ = data;
}

void Parcel::AllocateData(uint64_t num_bytes, bool allow_partial,
                          NodeLinkMemory* memory) {
  DestroyStorage(storage_);
  Fragment fragment;
  // A fragment is tried only when bytes are wanted, a memory is given, and the data plus its
  // header fits in the largest fragment. For example, 100 bytes request a 108-byte fragment.
  if (num_bytes > 0 && memory &&
      num_bytes <= NodeLinkMemory::kMaxFragmentSize - kFragmentHeaderSize) {
    const size_t size = num_bytes + kFragmentHeaderSize;
    fragment = allow_partial ? memory->AllocateFragmentBestEffort(size)
                             : memory->AllocateFragment(size);
  }
  // Falls back to the heap when there is no fragment or it cannot hold even the header; a
  // too-small fragment is freed first. A zero-byte request always ends here with an empty vector.
  if (!fragment.is_addressable() || fragment.size() < kFragmentHeaderSize) {
    if (fragment.is_addressable()) memory->FreeFragment(fragment);
    storage_ = HeapStorage{std::vector<uint8_t>(num_bytes)};
    auto& bytes = std::get<HeapStorage>(storage_).bytes;
    data_view_ = std::span<uint8_t>(bytes.data(), bytes.size());
    return;
  }
  // A best-effort fragment may be short. For example, a 1000-byte request granted 508 bytes gets a
  // 500-byte view.
  const uint64_t room = fragment.size() - kFragmentHeaderSize;
  storage_ = FragmentStorage{base::RefPtr<NodeLinkMemory>(memory), fragment};
  data_view_ = std::span<uint8_t>(fragment.bytes() + kFragmentHeaderSize,
                                  std::min(num_bytes, room));
}

bool Parcel::AdoptDataFragment(base::RefPtr<NodeLinkMemory> memory,
                               const Fragment& fragment) {
  // On rejection the current storage is left untouched, and `memory` is dropped when the function
  // returns.
  if (!fragment.is_addressable() || fragment.size() <= kFragmentHeaderSize ||
      fragment.offset() % 8 != 0) {
    return false;
  }
  // The peer may still write the header: read it once.
  uint32_t length;
  std::memcpy(&length, fragment.bytes(), sizeof(length));
  // The header's length must fit after the header: a 64-byte fragment allows at most 56 bytes. A
  // length of 0 is accepted.
  if (length > fragment.size() - kFragmentHeaderSize) return false;
  DestroyStorage(storage_);
  storage_ = FragmentStorage{std::move(memory), fragment};
  data_view_ =
      std::span<uint8_t>(fragment.bytes() + kFragmentHeaderSize, length);
  return true;
}

void Parcel::CommitData(uint64_t num_bytes) {
  CHECK_LE(num_bytes, data_view_.size());
  data_view_ = data_view_.first(num_bytes);
  if (auto* fragment = std::get_if<FragmentStorage>(&storage_)) {
    // The second header word is written as 0. Only fragment storage carries a header.
    const uint32_t header[2] = {static_cast<uint32_t>(num_bytes), 0};
    std::memcpy(fragment->fragment.bytes(), header, sizeof(header));
  }
}

void Parcel::ReleaseDataFragment() {
  CHECK(std::holds_alternative<FragmentStorage>(storage_));
  // Not freed here: the fragment now belongs to the receiving node.
  storage_ = std::monostate();
  data_view_ = {};
}

void Parcel::SetObjects(std::vector<base::RefPtr<ApiObject>> objects) {
  objects_ = std::move(objects);
  // The taken count is reset, so the view starts at the first new object.
  objects_taken_ = 0;
}

void Parcel::ConsumeHandles(std::span<ApiHandle> handles) {
  CHECK_LE(handles.size(), num_objects());
  for (ApiHandle& handle : handles) {
    // The taken entries stay in `objects_` as moved-from pointers, but the view and the count skip
    // them.
    handle = ApiObject::ToHandle(std::move(objects_[objects_taken_++]));
  }
}

// For example, with 10 data bytes and a capacity of 4, a partial get sets size to 4 and returns
// ok. A full get writes back 10 and returns resource exhausted.
ResultCode SizeParcelGet(const Parcel& parcel, bool partial, size_t* num_bytes,
                         size_t* num_handles, size_t& size, size_t& count) {
  const size_t capacity = num_bytes ? *num_bytes : 0;
  const size_t handle_capacity = num_handles ? *num_handles : 0;
  size = parcel.data_size();
  count = parcel.num_objects();
  if (partial) {
    size = std::min(size, capacity);
    count = std::min(count, handle_capacity);
  }
  if (num_bytes) *num_bytes = size;
  if (num_handles) *num_handles = count;
  if (!partial && (capacity < size || handle_capacity < count)) {
    return kResultResourceExhausted;
  }
  return kResultOk;
}

uintptr_t ParcelSet::Insert(std::unique_ptr<Parcel> parcel) {
  // The parcel's own address is its key, so the key stays valid until the parcel is taken out.
  const auto address = reinterpret_cast<uintptr_t>(parcel.get());
  const bool inserted = parcels_.emplace(address, std::move(parcel)).second;
  CHECK(inserted);
  return address;
}

std::unique_ptr<Parcel> ParcelSet::Take(uintptr_t address) {
  auto it = parcels_.find(address);
  if (it == parcels_.end()) return nullptr;
  auto parcel = std::move(it->second);
  parcels_.erase(it);
  return parcel;
}

std::unique_ptr<Parcel> ParcelSet::TakeIfLengthAtLeast(uintptr_t address,
                                                       uint64_t min_bytes) {
  auto it = parcels_.find(address);
  // The length is checked before anything is removed; a parcel that is too short stays in the set.
  if (it == parcels_.end() || it->second->data_size() < min_bytes) {
    return nullptr;
  }
  return Take(address);
}

}  // namespace portalnet
