#ifndef PORTALNET_BLOCK_ALLOCATOR_H_
#define PORTALNET_BLOCK_ALLOCATOR_H_

// Blocks of fixed sizes inside buffers that two processes map and change at
// the same time.
//
// `BlockAllocator`: one region of n equal blocks (n <= 32767). Its whole
// state is in the region: the first 4 bytes of each block are a header word
// (low 16 bits a version, high 16 bits a signed link to the next free
// block, relative to the block after this one). Block 0 is the allocator's
// own header and heads the free list. Every change is one compare-and-swap
// on block 0's word, and the version defends against ABA. The other
// process may write anything into the region: a link that leaves the
// region makes allocation fail, and a peer that keeps the word changing
// makes it give up, instead of the allocator handing out a bad block or
// spinning forever. Copyable; it owns nothing.
//
// `BlockAllocatorPool`: the allocators of one block size in one process,
// tried from the one that last succeeded.
//
// `BufferPool`: a link's known buffers by id, its pools by block size, and
// callbacks waiting for buffers not added yet. Thread-safe.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/functional/callback.h"
#include "base/synchronization/lock.h"
#include "portalnet/driver_handles.h"
#include "portalnet/fragment.h"

namespace portalnet {

class BlockAllocator {
 public:
  static constexpr size_t kMaxBlocks = 32767;

  BlockAllocator() = default;
  // More than `kMaxBlocks` blocks, or an empty region, is a broken
  // invariant.
  BlockAllocator(void* region, size_t region_size, uint32_t block_size);

  // Zeroes the region and links blocks 1 .. n-1 into the free list. Only
  // the side that made the region calls it.
  void InitializeRegion() const;
  // A free block, or null.
  void* Allocate() const;
  // False, changing nothing, for an address outside blocks 1 .. n-1.
  bool Free(void* block) const;

  uint8_t* region() const { return region_; }
  size_t region_size() const { return num_blocks_ * block_size_; }
  uint32_t block_size() const { return block_size_; }
  size_t num_blocks() const { return num_blocks_; }

 private:
  uint8_t* region_ = nullptr;
  uint32_t block_size_ = 0;
  size_t num_blocks_ = 0;
};

class BlockAllocatorPool {
 public:
  explicit BlockAllocatorPool(uint32_t block_size) : block_size_(block_size) {}
  BlockAllocatorPool(const BlockAllocatorPool&) = delete;
  BlockAllocatorPool& operator=(const BlockAllocatorPool&) = delete;

  // False when `buffer_id` already has an allocator here.
  bool Add(BufferId buffer_id, std::span<uint8_t> buffer,
           const BlockAllocator& allocator);
  // A null fragment when every allocator is exhausted.
  Fragment Allocate();
  bool Free(const Fragment& fragment);

  uint64_t capacity() const;

 private:
  struct Entry {
    BufferId buffer_id;
    std::span<uint8_t> buffer;
    BlockAllocator allocator;
    Entry* next = nullptr;
  };

  Entry* NextEntry(Entry* entry);

  const uint32_t block_size_;
  mutable base::Lock lock_;
  std::vector<std::unique_ptr<Entry>> entries_;
  absl::flat_hash_map<BufferId, Entry*> entries_by_id_;
  std::atomic<Entry*> active_{nullptr};
  uint64_t capacity_ = 0;
};

class BufferPool {
 public:
  BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  ~BufferPool();

  // Adds a buffer and its allocators, then runs the callbacks waiting for
  // it. False (and `mapping` dropped) for a known id, an allocator outside
  // the mapping, a block size that is not a power of two or that appears
  // twice.
  bool AddBlockBuffer(BufferId id, SharedMemoryMapping mapping,
                      std::span<const BlockAllocator> allocators);

  // Null for the null descriptor and for one that does not fit its buffer;
  // pending when the buffer is not known yet.
  Fragment GetFragment(const FragmentDescriptor& descriptor);

  Fragment AllocateBlock(uint32_t block_size);
  bool FreeBlock(const Fragment& fragment);
  uint64_t GetTotalBlockCapacity(uint32_t block_size);

  // Runs `callback` once buffer `id` is known: now, or on the thread that
  // adds it, after the pool's lock is released.
  void WaitForBufferAsync(BufferId id, base::OnceClosure callback);
  // Drops every waiting callback without running it.
  void ClearWaiters();

 private:
  BlockAllocatorPool* GetPool(uint32_t block_size);

  base::Lock lock_;
  absl::flat_hash_map<BufferId, SharedMemoryMapping> buffers_;
  std::map<uint32_t, std::unique_ptr<BlockAllocatorPool>> pools_;
  absl::flat_hash_map<BufferId, std::vector<base::OnceClosure>> waiters_;
};

}  // namespace portalnet

#endif  // PORTALNET_BLOCK_ALLOCATOR_H_
