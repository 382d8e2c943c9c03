/*
 * Tests the block allocator on plain memory: allocation order, last-in-first-out reuse, and
 * refusal of addresses outside blocks 1 .. n-1. It also checks that headers, including random
 * garbage, never hand out a block outside the region. It then tests `BufferPool` on shared memory
 * from the test driver: pools of exact size, refused buffers, descriptor resolution, waiting
 * callbacks and wrap-around between buffers. Last, two processes churn one region through a named
 * Windows section, each tagging the blocks it holds, so that a block handed out twice or lost is
 * counted.
 */
#include "portalnet/block_allocator.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "base/test/child_process_test.h"
#include "gtest/gtest.h"
#include "portalnet/test/test_driver.h"

namespace portalnet {
namespace {

using test::TestDriver;

constexpr uint32_t kBlock = 64;

// A region of `n` blocks in plain memory.
struct Region {
  // `words` is declared before `allocator`, so the vector exists when `bytes()` is read in this
  // initializer. Its 64-bit elements keep every header aligned for `atomic_ref`.
  explicit Region(size_t n)
      : words(n * kBlock / 8), allocator(bytes(), n * kBlock, kBlock) {
    allocator.InitializeRegion();
  }
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(words.data()); }
  size_t IndexOf(void* block) {
    return (static_cast<uint8_t*>(block) - bytes()) / kBlock;
  }
  // Writes the raw word directly into memory, as a peer ignoring the protocol could.
  void SetHeader(size_t index, uint32_t word) {
    std::memcpy(bytes() + index * kBlock, &word, 4);
  }

  std::vector<uint64_t> words;
  BlockAllocator allocator;
};

TEST(BlockAllocatorTest, HandsOutBlocksInOrderAndReusesTheLastFreed) {
  Region region(8);
  // A fresh region of 8 hands out blocks 1 .. 7 in order, after which the list is empty.
  for (size_t i = 1; i < 8; ++i) {
    void* block = region.allocator.Allocate();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(region.IndexOf(block), i);
  }
  EXPECT_EQ(region.allocator.Allocate(), nullptr);

  // After freeing 5 and then 3, the head points at 3 and block 3 links to 5, so 3 comes back
  // first.
  ASSERT_TRUE(region.allocator.Free(region.bytes() + 5 * kBlock));
  ASSERT_TRUE(region.allocator.Free(region.bytes() + 3 * kBlock));
  EXPECT_EQ(region.IndexOf(region.allocator.Allocate()), 3u);
  EXPECT_EQ(region.IndexOf(region.allocator.Allocate()), 5u);
  EXPECT_EQ(region.allocator.Allocate(), nullptr);
}

TEST(BlockAllocatorTest, FreeOutsideTheBlocksChangesNothing) {
  Region region(4);
  const std::vector<uint64_t> before = region.words;
  // The header, one block past the end and one block before the region are all refused; the words
  // are compared afterwards to show nothing was written.
  EXPECT_FALSE(region.allocator.Free(region.bytes()));               // header
  EXPECT_FALSE(region.allocator.Free(region.bytes() + 4 * kBlock));  // past end
  EXPECT_FALSE(region.allocator.Free(region.bytes() - kBlock));      // before
  EXPECT_EQ(region.words, before);
  // The untouched list still hands out block 1 first.
  EXPECT_EQ(region.IndexOf(region.allocator.Allocate()), 1u);
}

// Headers the other process may have written; allocation must fail or give
// a block inside the region, never a bad one.
TEST(BlockAllocatorTest, HostileHeadersNeverGiveABadBlock) {
  struct Case {
    const char* name;
    uint32_t head;    // block 0's word
    uint32_t block1;  // block 1's word
    int expected;     // index handed out, or -1
  };
  // Builds a header with version 0 and the given link in the high half.
  auto word = [](int next) {
    return static_cast<uint32_t>(static_cast<uint16_t>(next)) << 16;
  };
  // With n = 8, the first block is head+1 and the one after it is head+block1+2. Links 0 and 0
  // give blocks 1 and 2; a head of 7 gives block 8. A follower of 100 gives 102, and -3 gives -1.
  // Heads -5 and -1 are negative links, and 0x7FFF0000 holds the largest link.
  const Case cases[] = {
      {"first free is block 1", word(0), word(0), 1},
      {"head points before the region", word(-5), word(0), -1},
      {"head is the largest link", 0x7FFF0000u, word(0), -1},
      {"head points past the last block", word(7), word(0), -1},
      {"follower points past the end", word(0), word(100), -1},
      {"follower points before block 0", word(0), word(-3), -1},
      {"empty list", word(-1), word(0), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Region region(8);
    region.SetHeader(0, c.head);
    region.SetHeader(1, c.block1);
    // Each case starts from a fresh region whose first two headers are then overwritten.
    void* block = region.allocator.Allocate();
    if (c.expected < 0) {
      EXPECT_EQ(block, nullptr);
    } else {
      EXPECT_EQ(region.IndexOf(block), static_cast<size_t>(c.expected));
    }
  }
}

TEST(BlockAllocatorTest, RandomGarbageStaysInsideTheRegion) {
  // A fixed seed makes any failure repeat.
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    Region region(16);
    // Every header, block 0's included, holds random bits.
    for (size_t i = 0; i < 16; ++i) region.SetHeader(i, random());
    for (int op = 0; op < 40; ++op) {
      if (void* block = region.allocator.Allocate()) {
        const size_t index = region.IndexOf(block);
        ASSERT_GE(index, 1u);
        ASSERT_LE(index, 15u);
        // The block must also start on a block boundary.
        ASSERT_EQ((static_cast<uint8_t*>(block) - region.bytes()) % kBlock, 0);
      }
      // Indices 0 .. 17 cover the header and two positions past the 16-block region as well as
      // real blocks; the result is ignored because any of these may be refused.
      region.allocator.Free(region.bytes() + (random() % 18) * kBlock);
    }
  }
}

// Shared memory made by the test driver, for the pools.
SharedMemoryMapping MapNew(size_t size) {
  SharedMemoryObject memory =
      SharedMemoryObject::Create(TestDriver::Table(), size);
  return memory.Map();  // The mapping keeps the section alive.
}

TEST(BufferPoolTest, AllocatesOnlyFromPoolsOfTheExactSize) {
  BufferPool pool;
  SharedMemoryMapping mapping = MapNew(65536);
  ASSERT_TRUE(mapping.is_valid());
  // 4096 bytes of 256-byte blocks make 16 blocks, of which 15 are usable.
  const BlockAllocator allocator(mapping.address(), 4096, 256);
  allocator.InitializeRegion();
  ASSERT_TRUE(
      pool.AddBlockBuffer(3, std::move(mapping), std::span(&allocator, 1)));

  // No pool of 128 exists, so a 128-byte request gets neither a block nor any capacity from the
  // 256 pool.
  EXPECT_TRUE(pool.AllocateBlock(128).is_null());
  EXPECT_EQ(pool.GetTotalBlockCapacity(128), 0u);
  EXPECT_EQ(pool.GetTotalBlockCapacity(256), 15u * 256);
  const Fragment fragment = pool.AllocateBlock(256);
  ASSERT_TRUE(fragment.is_addressable());
  EXPECT_EQ(fragment.buffer_id(), 3u);
  // Block 0 is the header, so the first block handed out sits at offset 256.
  EXPECT_EQ(fragment.offset(), 256u);
  EXPECT_EQ(fragment.size(), 256u);
  EXPECT_TRUE(pool.FreeBlock(fragment));
  // Buffer 9 is unknown to the 256 pool, even at a real block's address.
  EXPECT_FALSE(pool.FreeBlock(
      Fragment(FragmentDescriptor{9, 256, 256}, fragment.address())));
}

TEST(BufferPoolTest, RefusesBadBuffers) {
  BufferPool pool;
  {
    SharedMemoryMapping mapping = MapNew(65536);
    const BlockAllocator allocator(mapping.address(), 4096, 64);
    // Buffer 1 is registered so the first case below meets a known id; its region is never
    // initialised because adding does not read it.
    ASSERT_TRUE(
        pool.AddBlockBuffer(1, std::move(mapping), std::span(&allocator, 1)));
  }
  struct Case {
    const char* name;
    BufferId id;
    size_t offset;
    size_t size;
    uint32_t block_size;
    bool twice;
  };
  // Region past the mapping: only 1024 bytes remain after offset 64512, less than 4096. The
  // 4800-byte region of 96-byte blocks has 50 blocks, but 96 is not a power of two. The last case
  // adds a second 64-byte allocator at 8192.
  const Case cases[] = {
      {"known id", 1, 0, 4096, 64, false},
      {"region past the mapping", 2, 65536 - 1024, 4096, 64, false},
      {"block size not a power of two", 2, 0, 4800, 96, false},
      {"same block size twice", 2, 0, 4096, 64, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedMemoryMapping mapping = MapNew(65536);
    std::vector<BlockAllocator> allocators = {
        BlockAllocator(mapping.bytes() + c.offset, c.size, c.block_size)};
    if (c.twice)
      allocators.push_back(
          BlockAllocator(mapping.bytes() + 8192, 4096, c.block_size));
    EXPECT_FALSE(pool.AddBlockBuffer(c.id, std::move(mapping), allocators));
  }
  // Every failed add left id 2 unknown, so its descriptor is still pending.
  EXPECT_TRUE(pool.GetFragment(FragmentDescriptor{2, 0, 64}).is_pending());
}

TEST(BufferPoolTest, ResolvesDescriptors) {
  BufferPool pool;
  SharedMemoryMapping mapping = MapNew(65536);
  uint8_t* base = mapping.bytes();
  const BlockAllocator allocator(base, 4096, 64);
  ASSERT_TRUE(
      pool.AddBlockBuffer(5, std::move(mapping), std::span(&allocator, 1)));

  EXPECT_TRUE(pool.GetFragment(FragmentDescriptor()).is_null());
  EXPECT_TRUE(pool.GetFragment(FragmentDescriptor{6, 0, 64}).is_pending());
  // Offset 65536 - 64 plus 64 bytes ends exactly at the mapping's end, the largest fragment that
  // fits.
  const Fragment last = pool.GetFragment(FragmentDescriptor{5, 65536 - 64, 64});
  ASSERT_TRUE(last.is_addressable());
  EXPECT_EQ(last.address(), base + 65536 - 64);
  // One byte longer ends past the mapping.
  EXPECT_TRUE(
      pool.GetFragment(FragmentDescriptor{5, 65536 - 64, 65}).is_null());
  // Offset plus size past 2^32 must not wrap into range.
  EXPECT_TRUE(
      pool.GetFragment(FragmentDescriptor{5, 0xFFFFFFC0u, 0x80}).is_null());
}

TEST(BufferPoolTest, WaitersRunOnceWhenTheirBufferArrives) {
  BufferPool pool;
  int early = 0;
  int late = 0;
  Fragment seen;
  // Buffer 7 is not known yet, so the callback waits.
  pool.WaitForBufferAsync(
      7, base::BindOnce(
             [](BufferPool* pool, int* runs, Fragment* seen) {
               ++*runs;
               // The pool's lock is free again by now.
               *seen = pool->GetFragment(FragmentDescriptor{7, 0, 64});
             },
             &pool, &early, &seen));
  EXPECT_EQ(early, 0);
  SharedMemoryMapping mapping = MapNew(65536);
  const BlockAllocator allocator(mapping.address(), 4096, 64);
  ASSERT_TRUE(
      pool.AddBlockBuffer(7, std::move(mapping), std::span(&allocator, 1)));
  // `AddBlockBuffer` ran the callback once, after releasing its lock, which is why the callback's
  // `GetFragment` got through.
  EXPECT_EQ(early, 1);
  EXPECT_TRUE(seen.is_addressable());

  // Buffer 7 is known now, so this callback runs before the call returns.
  pool.WaitForBufferAsync(7, base::BindOnce([](int* runs) { ++*runs; }, &late));
  EXPECT_EQ(late, 1);

  pool.WaitForBufferAsync(8, base::BindOnce([](int* runs) { ++*runs; }, &late));
  // The callback for buffer 8 is dropped, so adding buffer 8 below does not run it and `late`
  // stays 1.
  pool.ClearWaiters();
  SharedMemoryMapping other = MapNew(65536);
  const BlockAllocator other_allocator(other.address(), 4096, 64);
  ASSERT_TRUE(
      pool.AddBlockBuffer(8, std::move(other), std::span(&other_allocator, 1)));
  EXPECT_EQ(late, 1);
}

TEST(BufferPoolTest, PoolMovesToTheNextBufferAndComesBack) {
  BufferPool pool;
  SharedMemoryMapping first = MapNew(65536);
  SharedMemoryMapping second = MapNew(65536);
  const BlockAllocator a(first.address(), 2 * 1024, 1024);   // one usable block
  const BlockAllocator b(second.address(), 3 * 1024, 1024);  // two
  a.InitializeRegion();
  b.InitializeRegion();
  ASSERT_TRUE(pool.AddBlockBuffer(1, std::move(first), std::span(&a, 1)));
  ASSERT_TRUE(pool.AddBlockBuffer(2, std::move(second), std::span(&b, 1)));

  // f1 takes a's only block. With a empty, the pool moves to b, which becomes active and gives f2
  // and f3.
  const Fragment f1 = pool.AllocateBlock(1024);
  const Fragment f2 = pool.AllocateBlock(1024);
  const Fragment f3 = pool.AllocateBlock(1024);
  EXPECT_EQ(f1.buffer_id(), 1u);
  EXPECT_EQ(f2.buffer_id(), 2u);
  EXPECT_EQ(f3.buffer_id(), 2u);
  // A full lap over both buffers finds nothing free.
  EXPECT_TRUE(pool.AllocateBlock(1024).is_null());
  // A block freed into the first buffer is found again after the pool has
  // moved on to the second.
  ASSERT_TRUE(pool.FreeBlock(f1));
  // The search starts at b, finds it empty, and wraps round to a.
  const Fragment again = pool.AllocateBlock(1024);
  EXPECT_EQ(again.buffer_id(), 1u);
  EXPECT_EQ(again.address(), f1.address());
}

// Two processes share one region through a named section. Each marks the
// blocks it holds with its own tag, so a block handed out twice shows up as
// a tag that is not 0 when taken.
constexpr size_t kControlSize = 4096;
constexpr size_t kSharedBlocks = 256;
// The control page holds `Control` at its front, and the 256 blocks of 64 bytes follow it.
constexpr size_t kSectionSize = kControlSize + kSharedBlocks * kBlock;
constexpr uint32_t kIterations = 1000000;

// Lives at the start of the section, whose fresh pages are zero-filled, so every field starts at
// 0.
struct Control {
  std::atomic<uint32_t> child_ready;
  std::atomic<uint32_t> go;
  std::atomic<uint32_t> child_failures;
  std::atomic<uint32_t> child_overlapped;
  // Tag 1 uses index 0 and tag 2 uses index 1.
  std::atomic<uint32_t> running[2];   // by tag - 1
  std::atomic<uint32_t> progress[2];  // overlapped steps so far, by tag - 1
};

// Allocates and frees at random, holding up to 40 blocks, until both
// processes have made `kIterations` steps while the other was running too
// (a starved process must not leave the other to finish alone), or the other
// has stopped, or ten seconds passed; the number of blocks found taken when
// handed out, or not ours when freed. `overlapped` gets the steps made while
// the other process ran too.
uint32_t Churn(const BlockAllocator& allocator, Control* control, uint32_t tag,
               uint32_t seed, uint32_t* overlapped_steps) {
  std::mt19937 random(seed);
  std::vector<void*> held;
  uint32_t failures = 0;
  // Announces this side to the other.
  control->running[tag - 1].store(1);
  const ULONGLONG deadline = GetTickCount64() + 10000;
  uint32_t overlapped = 0;
  for (;;) {
    // Index 2 - tag is the other side's slot: 1 for tag 1 and 0 for tag 2.
    const bool other_running = control->running[2 - tag].load() != 0;
    // Stops once this side has made enough overlapped steps and the other side has either stopped
    // or reached the same count.
    if (overlapped >= kIterations &&
        (!other_running || control->progress[2 - tag].load() >= kIterations))
      break;
    if (GetTickCount64() > deadline) break;
    // Only steps made while both sides run are counted. Before the other side starts (overlapped
    // still 0), this side keeps going uncounted; once the other has stopped, this side stops.
    if (other_running) {
      if (++overlapped % 1024 == 0)
        control->progress[tag - 1].store(overlapped);
    } else if (overlapped > 0) {
      break;  // The other one is done.
    }
    // Allocates while under 40 blocks are held and either nothing is held or a coin flip says so;
    // otherwise frees a random held block.
    if (held.size() < 40 && (held.empty() || random() % 2)) {
      void* block = allocator.Allocate();
      if (!block) continue;
      // The tag sits at byte 8, past the 4-byte header the allocator writes on free, so freeing
      // never touches it.
      std::atomic_ref<uint32_t> owner(
          *reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(block) + 8));
      // A nonzero tag means someone else still held the block.
      if (owner.exchange(tag) != 0) ++failures;
      held.push_back(block);
    } else {
      const size_t at = random() % held.size();
      void* block = held[at];
      // Removes the block by moving the last entry into its slot.
      held[at] = held.back();
      held.pop_back();
      std::atomic_ref<uint32_t> owner(
          *reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(block) + 8));
      // The tag is cleared before the block goes back, so the next taker sees 0.
      if (owner.exchange(0) != tag) ++failures;
      if (!allocator.Free(block)) ++failures;
    }
  }
  // The final progress and a cleared running flag let the other side's stop rule see that this
  // side is done.
  control->progress[tag - 1].store(overlapped);
  control->running[tag - 1].store(0);
  *overlapped_steps = overlapped;
  // Held blocks are returned so that the parent's final drain can find every block.
  for (void* block : held) {
    std::atomic_ref<uint32_t>(
        *reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(block) + 8))
        .store(0);
    if (!allocator.Free(block)) ++failures;
  }
  return failures;
}

TEST(BlockAllocatorTwoProcessTest, Child) {
  // Skipped in a normal run; it does its work only when the parent test launches it as the child.
  if (!base::test::IsChildRun()) GTEST_SKIP();
  const std::wstring name = base::test::ChildArgument();
  HANDLE section = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
  ASSERT_NE(section, nullptr);
  auto* view = static_cast<uint8_t*>(
      MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, kSectionSize));
  ASSERT_NE(view, nullptr);
  auto* control = reinterpret_cast<Control*>(view);
  // Uses the same offsets as the parent and does not initialise the region, which the parent
  // already did.
  const BlockAllocator allocator(view + kControlSize, kSharedBlocks * kBlock,
                                 kBlock);
  // Signals ready, then waits for go, so both sides start churning together.
  control->child_ready.store(1);
  while (!control->go.load()) Sleep(0);
  uint32_t overlapped = 0;
  control->child_failures.store(Churn(allocator, control, 2, 99, &overlapped));
  control->child_overlapped.store(overlapped);
  UnmapViewOfFile(view);
  CloseHandle(section);
}

TEST(BlockAllocatorTwoProcessTest, NoBlockTwiceNoneLost) {
  // The process id in the name keeps separate test runs from sharing a section.
  const std::wstring name =
      L"Local\\portalnet-blocks-" + std::to_wstring(GetCurrentProcessId());
  HANDLE section =
      CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                         kSectionSize, name.c_str());
  ASSERT_NE(section, nullptr);
  auto* view = static_cast<uint8_t*>(
      MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, kSectionSize));
  ASSERT_NE(view, nullptr);
  auto* control = reinterpret_cast<Control*>(view);
  const BlockAllocator allocator(view + kControlSize, kSharedBlocks * kBlock,
                                 kBlock);
  // Initialised before the child starts, so the child never sees an unlinked region.
  allocator.InitializeRegion();

  DWORD child_code = 0;
  std::atomic<bool> child_done{false};
  // `RunChildTest` returns the child's exit code, so it runs on its own thread while this thread
  // churns at the same time.
  std::thread child([&] {
    child_code =
        base::test::RunChildTest("BlockAllocatorTwoProcessTest.Child", name);
    child_done.store(true);
  });
  while (!control->child_ready.load() && !child_done.load()) Sleep(1);
  control->go.store(1);
  uint32_t overlapped = 0;
  // Tag 1, with a seed that differs from the child's 99.
  const uint32_t failures = Churn(allocator, control, 1, 5, &overlapped);
  child.join();

  EXPECT_EQ(child_code, 0u);
  EXPECT_EQ(failures, 0u);
  EXPECT_EQ(control->child_failures.load(), 0u);
  // Both really ran at the same time.
  EXPECT_GT(overlapped, 10000u);
  EXPECT_GT(control->child_overlapped.load(), 10000u);

  // Everything came back: every block once, then nothing.
  std::set<void*> blocks;
  // With every block returned, allocation must give distinct blocks until the list runs dry.
  for (size_t i = 0; i < kSharedBlocks; ++i) {
    void* block = allocator.Allocate();
    if (!block) break;
    EXPECT_TRUE(blocks.insert(block).second);
  }
  // One fewer than 256, because block 0 is the header.
  EXPECT_EQ(blocks.size(), kSharedBlocks - 1);
  UnmapViewOfFile(view);
  CloseHandle(section);
}

}  // namespace
}  // namespace portalnet
