/*
 * Implements a lock-free block allocator over shared memory, per-size pools that spread allocation
 * over several buffers, and a registry mapping buffer ids to mappings.
 * `BufferPool::AddBlockBuffer` validates the allocators, stores the mapping and feeds each
 * allocator into the pool for its block size. `AllocateBlock` and `FreeBlock` find that pool by
 * size and turn blocks into `Fragment`s carrying buffer id, offset and size. The pool and registry
 * locks guard only lookups; the allocators change shared state by compare-and-swap on block 0's
 * word. Callbacks waiting for a buffer run only after the lock is released.
 */
#include "portalnet/block_allocator.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <utility>

#include "base/check.h"

namespace portalnet {
namespace {

// A conforming peer wins a race for block 0's word only now and then; one
// that keeps it changing must not hold this process in the loop.
constexpr int kMaxAttempts = 1 << 16;

// The link goes through `uint16_t` first, so a negative link does not sign-extend over the
// version. Example: link -1 with version 5 gives 0xFFFF0005.
uint32_t MakeWord(uint16_t version, int16_t next) {
  return (static_cast<uint32_t>(static_cast<uint16_t>(next)) << 16) | version;
}
uint16_t VersionOf(uint32_t word) { return static_cast<uint16_t>(word); }
int16_t NextOf(uint32_t word) { return static_cast<int16_t>(word >> 16); }

}  // namespace

BlockAllocator::BlockAllocator(void* region, size_t region_size,
                               uint32_t block_size)
    : region_(static_cast<uint8_t*>(region)), block_size_(block_size) {
  CHECK(region_ && region_size != 0 && block_size >= sizeof(uint32_t));
  // Any bytes past the last whole block go unused: 1000 bytes with 64-byte blocks give 15 blocks.
  num_blocks_ = region_size / block_size;
  // Keeps every block index and link within `int16_t`.
  CHECK(num_blocks_ <= kMaxBlocks);
}

namespace {

std::atomic_ref<uint32_t> HeaderOf(uint8_t* region, uint32_t block_size,
                                   size_t index) {
  return std::atomic_ref<uint32_t>(
      *reinterpret_cast<uint32_t*>(region + index * block_size));
}

}  // namespace

void BlockAllocator::InitializeRegion() const {
  std::memset(region_, 0, region_size());
  if (num_blocks_ == 0) return;
  const size_t last = num_blocks_ - 1;
  // Every other block keeps link 0 from the memset and so points at the block after it. The last
  // block's link -n points at n-1+1-n = 0, block 0, which ends the list. For n = 8 the list runs 0
  // → 1 → ... → 7 → 0.
  HeaderOf(region_, block_size_, last)
      .store(MakeWord(0, static_cast<int16_t>(-static_cast<int>(num_blocks_))));
}

void* BlockAllocator::Allocate() const {
  // With fewer than two blocks there is only the header and nothing to hand out.
  if (num_blocks_ < 2) return nullptr;
  const int n = static_cast<int>(num_blocks_);
  auto head = HeaderOf(region_, block_size_, 0);
  uint32_t word = head.load();
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    const int h = NextOf(word);
    // The first test rejects any negative link, such as -1 for the empty list, and the largest
    // link 32767. The second rejects a first block past n-1, so a valid h is 0 .. n-2.
    if (word >= 0x7FFF0000u || h >= n - 1) return nullptr;
    const int first = h + 1;
    // Read before the swap; any allocate or free by this code also bumps block 0's version, so a
    // stale read makes the swap below fail.
    const int g = NextOf(HeaderOf(region_, block_size_, first).load());
    // following = first + 1 + g. In a fresh region, h = 0, first = 1 and g = 0, so following = 2
    // and block 2 becomes the first free block.
    const int following = h + g + 2;
    // A following of 0 is allowed: `first` was the last free block, and the head's link becomes -1
    // for the empty list.
    if (following < 0 || following > n - 1) return nullptr;
    const uint32_t desired =
        MakeWord(static_cast<uint16_t>(VersionOf(word) + 1),
                 static_cast<int16_t>(following - 1));
    // On failure, `word` is reloaded with the current value and the loop recomputes everything
    // from it.
    if (head.compare_exchange_strong(word, desired)) {
      return region_ + static_cast<size_t>(first) * block_size_;
    }
  }
  return nullptr;
}

bool BlockAllocator::Free(void* block) const {
  const auto address = reinterpret_cast<uintptr_t>(block);
  const auto start = reinterpret_cast<uintptr_t>(region_);
  if (address < start || num_blocks_ < 2) return false;
  // Integer division maps any address inside block i, not only its start, to index i, and that
  // block is what gets freed.
  const uintptr_t index = (address - start) / block_size_;
  if (index < 1 || index > num_blocks_ - 1) return false;
  const int i = static_cast<int>(index);
  const int n = static_cast<int>(num_blocks_);
  auto head = HeaderOf(region_, block_size_, 0);
  auto own = HeaderOf(region_, block_size_, index);
  uint32_t word = head.load();
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    // The current first free block; it is 0 when the list is empty, and then the freed block links
    // to block 0 and ends the list.
    const int first = NextOf(word) + 1;
    if (first < 0 || first > n - 1) return false;
    // Written before the swap so the block already points at the old first block when it becomes
    // visible; a failed swap rewrites it from the reloaded word. A link of first-1-i gives
    // i+1+link = first; freeing 3 while 5 is first stores 1.
    own.store(MakeWord(0, static_cast<int16_t>(first - 1 - i)));
    const uint32_t desired =
        MakeWord(static_cast<uint16_t>(VersionOf(word) + 1),
                 static_cast<int16_t>(i - 1));
    if (head.compare_exchange_strong(word, desired)) return true;
  }
  return false;
}

bool BlockAllocatorPool::Add(BufferId buffer_id, std::span<uint8_t> buffer,
                             const BlockAllocator& allocator) {
  base::AutoLock hold(lock_);
  // The id slot is reserved first, so a duplicate is refused before any entry is built.
  auto [it, inserted] = entries_by_id_.try_emplace(buffer_id, nullptr);
  if (!inserted) return false;
  // Entries are held by `unique_ptr` and never removed, so the `Entry*` in the map, in `next` and
  // in `active_` keeps pointing at the same entry.
  auto entry = std::make_unique<Entry>(Entry{buffer_id, buffer, allocator});
  it->second = entry.get();
  // Block 0 holds the header, so only n-1 blocks count: 16 blocks of 256 bytes give 15 * 256 =
  // 3840.
  capacity_ += (allocator.num_blocks() - 1) * uint64_t{allocator.block_size()};
  if (entries_.empty()) {
    active_.store(entry.get());
  } else {
    // Entries are chained in the order they were added, and `NextEntry` closes the chain into a
    // ring.
    entries_.back()->next = entry.get();
  }
  entries_.push_back(std::move(entry));
  return true;
}

BlockAllocatorPool::Entry* BlockAllocatorPool::NextEntry(Entry* entry) {
  base::AutoLock hold(lock_);
  // Wrapping around lets blocks freed into earlier buffers be used again
  // once the pool has moved past them.
  return entry->next ? entry->next : entries_.front().get();
}

Fragment BlockAllocatorPool::Allocate() {
  // Starts at the entry that last succeeded, read without the lock because entries are never
  // removed.
  Entry* const start = active_.load();
  if (!start) return Fragment();
  Entry* entry = start;
  do {
    if (void* block = entry->allocator.Allocate()) {
      const uintptr_t offset =
          reinterpret_cast<uintptr_t>(block) -
          reinterpret_cast<uintptr_t>(entry->buffer.data());
      // A block lying before the buffer makes the unsigned offset wrap to a value above any size,
      // so both a block before the start and one ending past the end give a null fragment.
      if (entry->buffer.size() < block_size_ ||
          offset > entry->buffer.size() - block_size_) {
        return Fragment();
      }
      // Moves `active_` to the entry that succeeded, but only if no other thread has moved it
      // since this call began.
      if (entry != start) {
        Entry* expected = start;
        active_.compare_exchange_strong(expected, entry);
      }
      return Fragment(
          FragmentDescriptor{entry->buffer_id, static_cast<uint32_t>(offset),
                             block_size_},
          block);
    }
    // `NextEntry` takes the lock because `Add` may set `next` at the same time.
    entry = NextEntry(entry);
  } while (entry != start);
  return Fragment();
}

bool BlockAllocatorPool::Free(const Fragment& fragment) {
  base::AutoLock hold(lock_);
  auto it = entries_by_id_.find(fragment.buffer_id());
  if (it == entries_by_id_.end()) return false;
  return it->second->allocator.Free(fragment.address());
}

uint64_t BlockAllocatorPool::capacity() const {
  base::AutoLock hold(lock_);
  return capacity_;
}

BufferPool::BufferPool() = default;
BufferPool::~BufferPool() = default;

bool BufferPool::AddBlockBuffer(BufferId id, SharedMemoryMapping mapping,
                                std::span<const BlockAllocator> allocators) {
  const auto map_start = reinterpret_cast<uintptr_t>(mapping.address());
  const uintptr_t map_end = map_start + mapping.size();
  for (size_t i = 0; i < allocators.size(); ++i) {
    const BlockAllocator& allocator = allocators[i];
    const auto start = reinterpret_cast<uintptr_t>(allocator.region());
    // `start <= map_end` is tested before `map_end - start` is used, so the subtraction cannot
    // wrap. A 65536-byte mapping with a region at 64512 leaves 1024 bytes, too few for 4096.
    if (start < map_start || start > map_end ||
        allocator.region_size() > map_end - start ||
        !std::has_single_bit(allocator.block_size())) {
      return false;
    }
    // Two allocators of one size in one buffer would meet in the same pool under the same id,
    // which `BlockAllocatorPool::Add` refuses.
    for (size_t j = 0; j < i; ++j) {
      if (allocators[j].block_size() == allocator.block_size()) return false;
    }
  }

  std::vector<base::OnceClosure> waiters;
  {
    base::AutoLock hold(lock_);
    // Taken before `mapping` is moved into the map.
    const std::span<uint8_t> buffer = mapping.span();
    if (!buffers_.try_emplace(id, std::move(mapping)).second) return false;
    if (auto it = waiters_.find(id); it != waiters_.end()) {
      // The waiters are moved out under the lock and run only after it is released, so a callback
      // may call back into this pool.
      waiters = std::move(it->second);
      waiters_.erase(it);
    }
    for (const BlockAllocator& allocator : allocators) {
      std::unique_ptr<BlockAllocatorPool>& pool =
          pools_[allocator.block_size()];
      if (!pool) {
        pool = std::make_unique<BlockAllocatorPool>(allocator.block_size());
      }
      // The id is new to `buffers_`, and pools receive ids only here, so `Add` does not refuse it.
      pool->Add(id, buffer, allocator);
    }
  }
  for (base::OnceClosure& waiter : waiters) std::move(waiter).Run();
  return true;
}

Fragment BufferPool::GetFragment(const FragmentDescriptor& descriptor) {
  if (descriptor.is_null()) return Fragment();
  base::AutoLock hold(lock_);
  auto it = buffers_.find(descriptor.buffer_id);
  // An unknown buffer gives a pending fragment: the descriptor without an address.
  if (it == buffers_.end()) return Fragment(descriptor);
  // Summed in 64 bits, so offset 0xFFFFFFC0 plus size 0x80 gives 0x100000040 rather than a wrapped
  // 0x40.
  const uint64_t end = uint64_t{descriptor.offset} + descriptor.size;
  if (end > it->second.size()) return Fragment();
  return Fragment(descriptor, it->second.bytes() + descriptor.offset);
}

BlockAllocatorPool* BufferPool::GetPool(uint32_t block_size) {
  base::AutoLock hold(lock_);
  auto it = pools_.find(block_size);
  return it == pools_.end() ? nullptr : it->second.get();
}

Fragment BufferPool::AllocateBlock(uint32_t block_size) {
  // Pools are never removed, so one found stays valid.
  BlockAllocatorPool* pool = GetPool(block_size);
  return pool ? pool->Allocate() : Fragment();
}

bool BufferPool::FreeBlock(const Fragment& fragment) {
  // A block fragment's size is its block size, so it names the pool it came from.
  BlockAllocatorPool* pool = GetPool(fragment.size());
  return pool && pool->Free(fragment);
}

uint64_t BufferPool::GetTotalBlockCapacity(uint32_t block_size) {
  BlockAllocatorPool* pool = GetPool(block_size);
  return pool ? pool->capacity() : 0;
}

void BufferPool::WaitForBufferAsync(BufferId id, base::OnceClosure callback) {
  {
    base::AutoLock hold(lock_);
    if (!buffers_.contains(id)) {
      waiters_[id].push_back(std::move(callback));
      return;
    }
  }
  // Run outside the lock, so the callback may use this pool again.
  std::move(callback).Run();
}

void BufferPool::ClearWaiters() {
  absl::flat_hash_map<BufferId, std::vector<base::OnceClosure>> waiters;
  {
    base::AutoLock hold(lock_);
    // The swapped-out callbacks are destroyed without running once `waiters` leaves scope, after
    // the lock is released.
    waiters.swap(waiters_);
  }
}

}  // namespace portalnet
