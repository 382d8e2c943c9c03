#ifndef PORTALNET_PARCEL_H_
#define PORTALNET_PARCEL_H_

// `Parcel`: one message on a route, with its bytes and the API objects
// attached to it. The bytes live in one of: nothing, a fragment of a node
// link's shared memory (behind an 8-byte header holding the committed
// length), a heap vector, or the buffer of the node message that carried
// the parcel inline. A parcel is owned by one holder at a time and has no
// lock.
//
// `ParcelSet`: owned parcels keyed by their address, for the two-phase
// operations of a router.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "base/memory/ref_ptr.h"
#include "portalnet/api.h"
#include "portalnet/api_object.h"
#include "portalnet/driver_handles.h"
#include "portalnet/fragment.h"
#include "portalnet/node_link.h"
#include "portalnet/node_link_memory.h"

namespace portalnet {

class Parcel {
 public:
  // Bytes in front of the data in a shared-memory fragment.
  static constexpr size_t kFragmentHeaderSize = 8;

  Parcel() = default;
  explicit Parcel(uint64_t sequence_number)
      : sequence_number_(sequence_number) {}
  Parcel(const Parcel&) = delete;
  Parcel& operator=(const Parcel&) = delete;
  // Closes every attached object before anything else goes.
  ~Parcel();

  uint64_t sequence_number() const { return sequence_number_; }
  void set_sequence_number(uint64_t n) { sequence_number_ = n; }

  const base::RefPtr<NodeLink>& remote_source() const { return remote_source_; }
  void set_remote_source(base::RefPtr<NodeLink> link) {
    remote_source_ = std::move(link);
  }

  uint64_t subparcel_count() const { return subparcel_count_; }
  void set_subparcel_count(uint64_t count) { subparcel_count_ = count; }
  uint64_t subparcel_index() const { return subparcel_index_; }
  void set_subparcel_index(uint64_t index) { subparcel_index_ = index; }

  const OwnedDriverHandle& envelope() const { return envelope_; }
  void SetEnvelope(OwnedDriverHandle envelope) {
    envelope_ = std::move(envelope);
  }

  // The bytes readers see; writable for the parcel's filler.
  std::span<uint8_t> data_view() const { return data_view_; }
  size_t data_size() const { return data_view_.size(); }
  void set_data_view(std::span<uint8_t> view) { data_view_ = view; }

  // The objects not yet taken out; entries may be null while a split
  // parcel waits for its driver objects.
  std::span<const base::RefPtr<ApiObject>> objects_view() const {
    return std::span<const base::RefPtr<ApiObject>>(objects_).subspan(
        objects_taken_);
  }
  size_t num_objects() const { return objects_.size() - objects_taken_; }

  bool has_fragment_storage() const {
    return std::holds_alternative<FragmentStorage>(storage_);
  }
  // The fragment behind fragment storage; null otherwise.
  Fragment data_fragment() const;
  // The memory behind fragment storage; null otherwise.
  NodeLinkMemory* data_fragment_memory() const;

  // The data stays in `message`; no bytes are copied. `data` must lie
  // inside it.
  void SetInlinedData(std::vector<uint8_t> message, std::span<uint8_t> data);
  // Room for `num_bytes`: in `memory` when given and it has a fragment
  // (with `allow_partial` the room may be smaller), else on the heap.
  void AllocateData(uint64_t num_bytes, bool allow_partial,
                    NodeLinkMemory* memory);
  // Takes a fragment another node filled. False, dropping `memory`, when
  // its header or bounds are not sound.
  bool AdoptDataFragment(base::RefPtr<NodeLinkMemory> memory,
                         const Fragment& fragment);
  // Shortens the data to `num_bytes`, which must not exceed it.
  void CommitData(uint64_t num_bytes);
  // Gives up fragment storage without freeing it; the receiver frees it.
  void ReleaseDataFragment();

  void SetObjects(std::vector<base::RefPtr<ApiObject>> objects);
  // Moves the first `handles.size()` objects of the view into `handles`
  // as owned handles.
  void ConsumeHandles(std::span<ApiHandle> handles);

 private:
  struct FragmentStorage {
    base::RefPtr<NodeLinkMemory> memory;
    Fragment fragment;
  };
  struct HeapStorage {
    std::vector<uint8_t> bytes;
  };
  struct MessageStorage {
    std::vector<uint8_t> bytes;
  };
  using Storage = std::variant<std::monostate, FragmentStorage, HeapStorage,
                               MessageStorage>;

  static void DestroyStorage(Storage& storage);

  uint64_t sequence_number_ = 0;
  base::RefPtr<NodeLink> remote_source_;
  Storage storage_;
  std::span<uint8_t> data_view_;
  std::vector<base::RefPtr<ApiObject>> objects_;
  size_t objects_taken_ = 0;
  uint64_t subparcel_count_ = 1;
  uint64_t subparcel_index_ = 0;
  OwnedDriverHandle envelope_;
};

// What a get of `parcel` copies: its whole data and objects, or with
// `partial` as much as the caller's buffers hold. The counts are written
// back through the pointers given (absent ones count as capacity 0);
// resource exhausted, with the full counts, when they do not fit and
// `partial` is not set.
ResultCode SizeParcelGet(const Parcel& parcel, bool partial, size_t* num_bytes,
                         size_t* num_handles, size_t& size, size_t& count);

class ParcelSet {
 public:
  // Takes ownership; a parcel is never inserted twice.
  uintptr_t Insert(std::unique_ptr<Parcel> parcel);
  std::unique_ptr<Parcel> Take(uintptr_t address);
  // Null, leaving the parcel, when its data is shorter than `min_bytes`.
  std::unique_ptr<Parcel> TakeIfLengthAtLeast(uintptr_t address,
                                              uint64_t min_bytes);
  bool Contains(uintptr_t address) const {
    return parcels_.count(address) != 0;
  }
  bool empty() const { return parcels_.empty(); }
  void Clear() { parcels_.clear(); }

 private:
  std::map<uintptr_t, std::unique_ptr<Parcel>> parcels_;
};

}  // namespace portalnet

#endif  // PORTALNET_PARCEL_H_
