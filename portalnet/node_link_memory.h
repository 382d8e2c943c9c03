#ifndef PORTALNET_NODE_LINK_MEMORY_H_
#define PORTALNET_NODE_LINK_MEMORY_H_

// `NodeLinkMemory`: the shared memory of one node link. Both nodes map a
// 128 KiB primary buffer (id counters, the initial router link states and
// block regions of 64 to 4096 bytes) and may add block buffers later; both
// allocate and free blocks in them at the same time without locks. Growth
// is asked of the node and announced to the peer over the bound node link.
//
// `FragmentRef<T>`: a fragment that begins with a reference count the two
// nodes share; releasing the last reference frees the block.
//
// Reference-counted; thread-safe.

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "portalnet/block_allocator.h"
#include "portalnet/driver_handles.h"
#include "portalnet/fragment.h"
#include "portalnet/link_types.h"
#include "portalnet/router_link_state.h"

namespace portalnet {

class Node;
class NodeLink;
class NodeLinkMemory;

// Releases one reference of the fragment `fragment` heads, freeing it
// through `memory` (when given) once the count drops from 1.
void ReleaseFragmentRef(NodeLinkMemory* memory, const Fragment& fragment);

template <typename T>
class FragmentRef {
 public:
  FragmentRef() = default;
  // `fragment` must be null, pending, or addressable and big enough for T.
  FragmentRef(base::RefPtr<NodeLinkMemory> memory, const Fragment& fragment)
      : memory_(std::move(memory)), fragment_(fragment) {}
  FragmentRef(FragmentRef&& other) noexcept
      : memory_(std::move(other.memory_)),
        fragment_(std::exchange(other.fragment_, Fragment())) {}
  FragmentRef& operator=(FragmentRef&& other) noexcept {
    if (this != &other) {
      reset();
      memory_ = std::move(other.memory_);
      fragment_ = std::exchange(other.fragment_, Fragment());
    }
    return *this;
  }
  ~FragmentRef() { reset(); }

  // Whether `fragment` can carry a T: addressable, large enough and
  // aligned. Descriptors from the peer are checked with it.
  static bool Fits(const Fragment& fragment) {
    return fragment.is_addressable() && fragment.size() >= sizeof(T) &&
           reinterpret_cast<uintptr_t>(fragment.address()) % alignof(T) == 0;
  }

  bool is_null() const { return fragment_.is_null(); }
  bool is_addressable() const { return fragment_.is_addressable(); }
  const Fragment& fragment() const { return fragment_; }
  T* get() const { return static_cast<T*>(fragment_.address()); }
  T* operator->() const { return get(); }

  void reset() {
    Fragment fragment = std::exchange(fragment_, Fragment());
    if (fragment.is_addressable()) ReleaseFragmentRef(memory_.get(), fragment);
    memory_.reset();
  }
  // For sending the descriptor: the count stays as it is and the block is
  // not freed from here.
  Fragment ReleaseForTransfer() {
    memory_.reset();
    return std::exchange(fragment_, Fragment());
  }

 private:
  base::RefPtr<NodeLinkMemory> memory_;
  Fragment fragment_;
};

class NodeLinkMemory {
 public:
  static constexpr size_t kPrimaryBufferSize = 131072;
  static constexpr size_t kMaxInitialLinkStates = 12;
  static constexpr uint32_t kMaxFragmentSize = 1048576;
  // No more capacity is asked for a block size whose pools hold more.
  static constexpr uint64_t kMaxBlockCapacity = 2097151;

  // A new primary buffer with its header and block regions written; empty
  // when it could not be made or mapped.
  static MappedSharedMemory AllocatePrimaryBuffer(
      const TransportDriver& driver);
  // Both sides, over their mapping of the same primary buffer. A mapping
  // smaller than the primary buffer is a broken invariant.
  static base::RefPtr<NodeLinkMemory> Create(base::RefPtr<Node> node,
                                             LinkSide side,
                                             LinkFeatures peer_features,
                                             SharedMemoryMapping primary);

  void AddRef() { ref_count_.fetch_add(1); }
  void Release() {
    if (ref_count_.fetch_sub(1) == 1) delete this;
  }

  LinkSide side() const { return side_; }
  LinkFeatures features() const { return features_; }

  // Binds (or, with null, unbinds) the link that carries capacity
  // requests.
  void SetNodeLink(base::RefPtr<NodeLink> link);

  // The first of `count` new consecutive sublink ids.
  SublinkId AllocateSublinkIds(uint64_t count);
  BufferId AllocateBufferId();

  FragmentRef<RouterLinkState> GetInitialLinkState(size_t index);

  Fragment AllocateFragment(size_t size);
  Fragment AllocateFragmentBestEffort(size_t size);
  bool FreeFragment(const Fragment& fragment);

  FragmentRef<RouterLinkState> TryAllocateRouterLinkState();
  // With a new state, now or once capacity arrived; with a null one when
  // the capacity request failed.
  void AllocateRouterLinkState(
      base::OnceCallback<void(FragmentRef<RouterLinkState>)> callback);

  void RequestBlockCapacity(uint32_t block_size,
                            base::OnceCallback<void(bool)> callback);
  void CompleteCapacityRequests(uint32_t block_size, bool success);
  // Also for a buffer the peer shared. False (and `mapping` dropped) for a
  // known or invalid id, a block size below 64 or not a multiple of 8, or
  // fewer than 8 blocks.
  bool AddBlockBuffer(BufferId id, uint32_t block_size,
                      SharedMemoryMapping mapping);

  Fragment GetFragment(const FragmentDescriptor& descriptor);
  void WaitForBufferAsync(BufferId id, base::OnceClosure callback);
  // Drops the buffer waits without running them.
  void ClearBufferWaiters();

  uint64_t GetTotalBlockCapacity(uint32_t block_size) {
    return buffer_pool_.GetTotalBlockCapacity(block_size);
  }

 private:
  NodeLinkMemory(base::RefPtr<Node> node, LinkSide side, LinkFeatures features,
                 SharedMemoryMapping primary);
  ~NodeLinkMemory();

  struct PrimaryHeader {
    uint64_t next_buffer_id;
    uint64_t next_sublink_id;
  };

  bool expandable() const { return expandable_; }
  void StartCapacityAllocation(uint32_t block_size);
  void OnCapacityMemory(uint32_t block_size, SharedMemoryObject memory);
  FragmentRef<RouterLinkState> InitializeLinkState(const Fragment& fragment);

  std::atomic<uint32_t> ref_count_{0};
  const base::RefPtr<Node> node_;
  const LinkSide side_;
  const LinkFeatures features_;
  const bool expandable_;
  std::atomic<uint64_t> next_local_buffer_id_{1};
  std::atomic<uint64_t> next_local_sublink_id_{kMaxInitialLinkStates};
  BufferPool buffer_pool_;
  uint8_t* primary_ = nullptr;
  size_t primary_size_ = 0;
  PrimaryHeader* header_ = nullptr;

  base::Lock lock_;
  base::RefPtr<NodeLink> node_link_;
  absl::flat_hash_map<uint32_t, std::vector<base::OnceCallback<void(bool)>>>
      capacity_callbacks_;
};

}  // namespace portalnet

#endif  // PORTALNET_NODE_LINK_MEMORY_H_
