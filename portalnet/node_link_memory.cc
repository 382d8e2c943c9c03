/*
 * Implements the shared memory of one node link: a primary buffer holding id counters, the initial
 * router link states and fixed block regions, plus block buffers added later. Fragments come from
 * the pool's block allocators; when a size runs out, the memory asks the node for a new buffer,
 * announces it to the peer over the bound link, then adds it locally. Capacity requests for one
 * block size are coalesced: only the first queued callback starts an allocation, and only once a
 * link is bound, and all of that size complete together. Ids come from counters in the shared
 * header or, with local id allocation, from per-side counters.
 */
#include "portalnet/node_link_memory.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/check.h"
#include "base/functional/bind.h"
#include "portalnet/node.h"
#include "portalnet/node_link.h"

namespace portalnet {
namespace {

// One block region of the primary buffer: `size` bytes from `offset`, cut into blocks of
// `block_size`. The table below tiles the buffer exactly from 1024 up to 131072, the primary
// buffer size.
struct RegionLayout {
  uint32_t offset;
  uint32_t size;
  uint32_t block_size;
};

// Small fragments (router link states, small parcels) are plentiful; a few
// large blocks exist at once.
constexpr RegionLayout kPrimaryRegions[] = {
    {1024, 94976, 64},    {96000, 2304, 256},   {98304, 4096, 512},
    {102400, 4096, 1024}, {106496, 8192, 2048}, {114688, 16384, 4096},
};
// Initial link state i sits at 256 + i * sizeof(RouterLinkState), between the header at offset 0
// and the first block region at 1024.
constexpr uint32_t kInitialLinkStatesOffset = 256;
// The fewest blocks an added buffer may have; also the block count that capacity requests are
// sized for.
constexpr size_t kMinBlocksPerBuffer = 8;
// Set on ids that side B allocates locally, so the two sides' local counters never hand out the
// same value while they stay below 2^63.
constexpr uint64_t kSideBIdBit = uint64_t{1} << 63;

// One allocator per primary region over `primary`; used to write the regions when the buffer is
// created and to register them on each side's mapping.
std::vector<BlockAllocator> PrimaryAllocators(uint8_t* primary) {
  std::vector<BlockAllocator> allocators;
  for (const RegionLayout& region : kPrimaryRegions) {
    allocators.emplace_back(primary + region.offset, region.size,
                            region.block_size);
  }
  return allocators;
}

// Rounds up to a power of two, at least 64: 40 gives 64, 100 gives 128, 4097 gives 8192. Sizes
// above 4096 match no primary region, so they need added buffers.
uint32_t BlockSizeFor(size_t size) {
  return size <= 64 ? 64 : static_cast<uint32_t>(std::bit_ceil(size));
}

}  // namespace

// The count is the fragment's first 32 bits. Only the release that drops it from 1 frees the
// block, and with a null `memory` it is never freed here.
void ReleaseFragmentRef(NodeLinkMemory* memory, const Fragment& fragment) {
  std::atomic_ref<uint32_t> count(*static_cast<uint32_t*>(fragment.address()));
  if (count.fetch_sub(1) == 1 && memory) memory->FreeFragment(fragment);
}

MappedSharedMemory NodeLinkMemory::AllocatePrimaryBuffer(
    const TransportDriver& driver) {
  SharedMemoryObject memory =
      SharedMemoryObject::Create(driver, kPrimaryBufferSize);
  if (!memory.is_valid()) return MappedSharedMemory();
  SharedMemoryMapping mapping = memory.Map();
  if (!mapping.is_valid() || mapping.size() < kPrimaryBufferSize) {
    return MappedSharedMemory();
  }
  auto* header = reinterpret_cast<PrimaryHeader*>(mapping.bytes());
  // Buffer id 0 is the primary buffer, so added buffers start at 1; sublink ids below
  // kMaxInitialLinkStates are never handed out by the counter.
  header->next_buffer_id = 1;
  header->next_sublink_id = kMaxInitialLinkStates;
  for (const BlockAllocator& allocator : PrimaryAllocators(mapping.bytes())) {
    allocator.InitializeRegion();
  }
  return MappedSharedMemory(std::move(memory), std::move(mapping));
}

base::RefPtr<NodeLinkMemory> NodeLinkMemory::Create(
    base::RefPtr<Node> node, LinkSide side, LinkFeatures peer_features,
    SharedMemoryMapping primary) {
  // The primary buffer may come from the peer, so its size is outside
  // input.
  if (!primary.is_valid() || primary.size() < kPrimaryBufferSize) {
    return nullptr;
  }
  // Features are the ones both nodes have.
  const LinkFeatures features = node->features() & peer_features;
  return base::RefPtr<NodeLinkMemory>(
      new NodeLinkMemory(std::move(node), side, features, std::move(primary)));
}

NodeLinkMemory::NodeLinkMemory(base::RefPtr<Node> node, LinkSide side,
                               LinkFeatures features,
                               SharedMemoryMapping primary)
    : node_(std::move(node)),
      side_(side),
      features_(features),
      expandable_(!(node_->options().memory_flags & kFixedMemoryCapacity)),
      primary_(primary.bytes()),
      primary_size_(primary.size()),
      header_(reinterpret_cast<PrimaryHeader*>(primary.bytes())) {
  const std::vector<BlockAllocator> allocators = PrimaryAllocators(primary_);
  // The primary buffer is registered as buffer 0 with its six region allocators; failure is fatal.
  const bool added =
      buffer_pool_.AddBlockBuffer(0, std::move(primary), allocators);
  CHECK(added);
}

NodeLinkMemory::~NodeLinkMemory() = default;

void NodeLinkMemory::SetNodeLink(base::RefPtr<NodeLink> link) {
  std::vector<uint32_t> pending;
  {
    base::AutoLock hold(lock_);
    // Swapping leaves the old link in `link`, so it is released after the lock is dropped.
    std::swap(node_link_, link);
    if (node_link_) {
      for (const auto& [block_size, callbacks] : capacity_callbacks_) {
        pending.push_back(block_size);
      }
    }
  }
  // Requests made while no link was bound were never issued: issue them
  // now, or they would wait for ever.
  for (uint32_t block_size : pending) StartCapacityAllocation(block_size);
}

// With local allocation, side B's first id 12 becomes 12 | 2^63. Otherwise the counter lives in
// the header both nodes map, so it is advanced with an atomic_ref.
SublinkId NodeLinkMemory::AllocateSublinkIds(uint64_t count) {
  if (features_ & kFeatureLocalIdAllocation) {
    const uint64_t first = next_local_sublink_id_.fetch_add(count);
    return side_ == LinkSide::kB ? first | kSideBIdBit : first;
  }
  return std::atomic_ref<uint64_t>(header_->next_sublink_id).fetch_add(count);
}

BufferId NodeLinkMemory::AllocateBufferId() {
  if (features_ & kFeatureLocalIdAllocation) {
    const uint64_t id = next_local_buffer_id_.fetch_add(1);
    return side_ == LinkSide::kB ? id | kSideBIdBit : id;
  }
  return std::atomic_ref<uint64_t>(header_->next_buffer_id).fetch_add(1);
}

// The state is a fragment of buffer 0 with no memory attached, so releasing it never frees the
// block.
FragmentRef<RouterLinkState> NodeLinkMemory::GetInitialLinkState(size_t index) {
  CHECK(index < kMaxInitialLinkStates);
  const uint32_t offset =
      kInitialLinkStatesOffset +
      static_cast<uint32_t>(index * sizeof(RouterLinkState));
  return FragmentRef<RouterLinkState>(
      nullptr, Fragment(FragmentDescriptor{0, offset, sizeof(RouterLinkState)},
                        primary_ + offset));
}

// A miss asks for more capacity in the background unless the memory is fixed or that size already
// holds more than kMaxBlockCapacity; this call still returns null.
Fragment NodeLinkMemory::AllocateFragment(size_t size) {
  if (size == 0 || size > kMaxFragmentSize) return Fragment();
  const uint32_t block_size = BlockSizeFor(size);
  Fragment fragment = buffer_pool_.AllocateBlock(block_size);
  if (fragment.is_null() && expandable() &&
      buffer_pool_.GetTotalBlockCapacity(block_size) <= kMaxBlockCapacity) {
    RequestBlockCapacity(block_size, base::BindOnce([](bool) {}));
  }
  return fragment;
}

// Sizes up to 2048 get nothing. Otherwise it starts at the rounded size, capped at
// kMaxFragmentSize, and halves down to 4096: 5000 tries 8192 then 4096. After asking for capacity
// it tries the same size once more before halving; a fixed memory only halves.
Fragment NodeLinkMemory::AllocateFragmentBestEffort(size_t size) {
  if (size < 65) return Fragment();
  const size_t wanted = std::bit_ceil(size);
  if (wanted < 4096) return Fragment();
  for (uint32_t block_size =
           static_cast<uint32_t>(std::min<size_t>(wanted, kMaxFragmentSize));
       block_size >= 4096; block_size /= 2) {
    Fragment fragment = buffer_pool_.AllocateBlock(block_size);
    if (!fragment.is_null()) return fragment;
    if (!expandable()) continue;
    if (buffer_pool_.GetTotalBlockCapacity(block_size) <= kMaxBlockCapacity) {
      RequestBlockCapacity(block_size, base::BindOnce([](bool) {}));
    }
    fragment = buffer_pool_.AllocateBlock(block_size);
    if (!fragment.is_null()) return fragment;
  }
  return Fragment();
}

bool NodeLinkMemory::FreeFragment(const Fragment& fragment) {
  if (fragment.is_null() || fragment.size() > kMaxFragmentSize) return false;
  return buffer_pool_.FreeBlock(fragment);
}

// The returned reference holds this memory, so its last release frees the block.
FragmentRef<RouterLinkState> NodeLinkMemory::InitializeLinkState(
    const Fragment& fragment) {
  RouterLinkState::Initialize(fragment.address());
  return FragmentRef<RouterLinkState>(base::RefPtr<NodeLinkMemory>(this),
                                      fragment);
}

FragmentRef<RouterLinkState> NodeLinkMemory::TryAllocateRouterLinkState() {
  const Fragment fragment = buffer_pool_.AllocateBlock(sizeof(RouterLinkState));
  if (fragment.is_null()) {
    // The caller gets null now and must try again later.
    RequestBlockCapacity(sizeof(RouterLinkState), base::BindOnce([](bool) {}));
    return FragmentRef<RouterLinkState>();
  }
  return InitializeLinkState(fragment);
}

void NodeLinkMemory::AllocateRouterLinkState(
    base::OnceCallback<void(FragmentRef<RouterLinkState>)> callback) {
  const Fragment fragment = buffer_pool_.AllocateBlock(sizeof(RouterLinkState));
  if (!fragment.is_null()) {
    std::move(callback).Run(InitializeLinkState(fragment));
    return;
  }
  RequestBlockCapacity(
      sizeof(RouterLinkState),
      base::BindOnce(
          [](base::RefPtr<NodeLinkMemory> memory,
             base::OnceCallback<void(FragmentRef<RouterLinkState>)> callback,
             bool success) {
            if (!success) {
              std::move(callback).Run(FragmentRef<RouterLinkState>());
              return;
            }
            // Starts over instead of taking a block directly, since another allocation may have
            // used the new blocks; that may ask for capacity again.
            memory->AllocateRouterLinkState(std::move(callback));
          },
          base::RefPtr<NodeLinkMemory>(this), std::move(callback)));
}

void NodeLinkMemory::RequestBlockCapacity(
    uint32_t block_size, base::OnceCallback<void(bool)> callback) {
  {
    base::AutoLock hold(lock_);
    auto [it, created] = capacity_callbacks_.try_emplace(block_size);
    it->second.push_back(std::move(callback));
    // A later request for a size already pending only queues; with no link bound, even the first
    // waits for SetNodeLink.
    if (!created || !node_link_) return;
  }
  StartCapacityAllocation(block_size);
}

void NodeLinkMemory::StartCapacityAllocation(uint32_t block_size) {
  // Eight blocks, rounded up to whole 64 KiB.
  const size_t size =
      (size_t{block_size} * kMinBlocksPerBuffer + 65535) & ~size_t{65535};
  node_->AllocateSharedBuffer(
      size, base::BindOnce(
                [](base::RefPtr<NodeLinkMemory> memory, uint32_t block_size,
                   SharedMemoryObject object) {
                  memory->OnCapacityMemory(block_size, std::move(object));
                },
                base::RefPtr<NodeLinkMemory>(this), block_size));
}

void NodeLinkMemory::OnCapacityMemory(uint32_t block_size,
                                      SharedMemoryObject memory) {
  SharedMemoryMapping mapping = memory.Map();
  // A mapping failure fails every callback waiting on that size.
  if (!mapping.is_valid()) {
    CompleteCapacityRequests(block_size, false);
    return;
  }
  // The regions are written before the buffer is shared, so the peer sees them ready.
  BlockAllocator(mapping.address(), mapping.size(), block_size)
      .InitializeRegion();
  const BufferId id = AllocateBufferId();
  base::RefPtr<NodeLink> link;
  {
    base::AutoLock hold(lock_);
    link = node_link_;
  }
  // Without a bound link the buffer is only added locally; callbacks learn the result of the local
  // add.
  if (link) link->ShareBlockBuffer(id, block_size, std::move(memory));
  const bool added = AddBlockBuffer(id, block_size, std::move(mapping));
  CompleteCapacityRequests(block_size, added);
}

void NodeLinkMemory::CompleteCapacityRequests(uint32_t block_size,
                                              bool success) {
  std::vector<base::OnceCallback<void(bool)>> callbacks;
  {
    base::AutoLock hold(lock_);
    auto it = capacity_callbacks_.find(block_size);
    if (it == capacity_callbacks_.end()) return;
    // The whole list is taken under the lock and run outside it, so a callback may ask for the
    // same size again and start a fresh allocation.
    callbacks = std::move(it->second);
    capacity_callbacks_.erase(it);
  }
  for (auto& callback : callbacks) std::move(callback).Run(success);
}

bool NodeLinkMemory::AddBlockBuffer(BufferId id, uint32_t block_size,
                                    SharedMemoryMapping mapping) {
  if (id == kInvalidBufferId || block_size < 64 || block_size % 8 != 0 ||
      !mapping.is_valid()) {
    return false;
  }
  // A 65536-byte mapping of 8192-byte blocks gives 8 blocks and is kept; of 16384-byte blocks
  // gives 4 and is refused.
  const size_t num_blocks = mapping.size() / block_size;
  // The peer chooses both numbers; a region the allocator cannot describe
  // is refused, not trapped on.
  if (num_blocks < kMinBlocksPerBuffer ||
      num_blocks > BlockAllocator::kMaxBlocks) {
    return false;
  }
  const BlockAllocator allocator(mapping.address(), mapping.size(), block_size);
  return buffer_pool_.AddBlockBuffer(id, std::move(mapping),
                                     std::span(&allocator, 1));
}

Fragment NodeLinkMemory::GetFragment(const FragmentDescriptor& descriptor) {
  return buffer_pool_.GetFragment(descriptor);
}

void NodeLinkMemory::WaitForBufferAsync(BufferId id,
                                        base::OnceClosure callback) {
  buffer_pool_.WaitForBufferAsync(id, std::move(callback));
}

void NodeLinkMemory::ClearBufferWaiters() { buffer_pool_.ClearWaiters(); }

}  // namespace portalnet
