/*
 * Exercises the main partition through its dispatch table and the process-wide entry points. It
 * covers a single root however many threads race to create it, slot sizes and allocated_bytes
 * matching a general root, the routing of other roots' slots, zeroing, reallocation, aligned
 * calls, and the stops and out-of-memory endings. Crash cases follow one pattern: the child run
 * takes the IsCrashChild branch and makes the fatal call, while the parent reruns the test in a
 * child and checks its exit code.
 */
#include "base/memory/allocator/main_partition.h"

#include <windows.h>

#include <cstring>
#include <string>
#include <thread>

#include "base/memory/allocator/address_space.h"
#include "base/memory/allocator/allocator_dispatch.h"
#include "base/memory/allocator/allocator_random.h"
#include "base/memory/allocator/crash_child_for_testing.h"
#include "base/process/memory.h"
#include "base/test/new_handler_retry.h"
#include "gtest/gtest.h"

namespace base::allocator {
namespace {

using testing_support::IsCrashChild;
using testing_support::IsTrapExitCode;
using testing_support::RunCurrentTestInChild;

bool AllBytesAre(const void* memory, size_t size, unsigned char value) {
  const auto* bytes = static_cast<const unsigned char*>(memory);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != value) {
      return false;
    }
  }
  return true;
}

TEST(MainPartitionTest, OneRootHowEverManyFirstCallers) {
  // Eight threads call GetMainAllocatorRoot at the same time, and each records the root it got.
  AllocatorRoot* seen[8] = {};
  std::thread threads[8];
  for (int i = 0; i < 8; ++i) {
    threads[i] = std::thread([&seen, i] { seen[i] = GetMainAllocatorRoot(); });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (AllocatorRoot* root : seen) {
    EXPECT_EQ(root, seen[0]);
  }
  // A later call to the creating function returns the published root rather than building a second
  // one.
  EXPECT_EQ(CreateMainAllocatorRoot(), seen[0]);
  // The main root has no extras and no thread cache, which the fast paths in the main partition
  // rely on.
  EXPECT_EQ(seen[0]->extras, 0u);
  EXPECT_EQ(seen[0]->thread_cache_enabled, 0);
  EXPECT_EQ(GetAuxiliaryAllocatorRoot(0), nullptr);
  EXPECT_EQ(GetAuxiliaryAllocatorRoot(1), nullptr);
}

TEST(MainPartitionTest, CppAllocationsComeFromTheMainPartition) {
  AllocatorRoot* root = GetMainAllocatorRoot();
  auto* object = new int(7);
  auto* text = new std::string(100, 'x');
  struct alignas(64) Wide {
    char bytes[64];
  };
  auto* wide = new Wide();
  // Plain new, string storage and an over-aligned new all land in the regular pool under the main
  // root.
  for (void* memory : {static_cast<void*>(object), static_cast<void*>(wide),
                       static_cast<void*>(text->data())}) {
    const auto address = reinterpret_cast<uintptr_t>(memory);
    ASSERT_EQ(PoolOf(address), kRegularPool);
    EXPECT_EQ(root->SlotSpanOf(address)->root(), root);
  }
  EXPECT_EQ(reinterpret_cast<uintptr_t>(wide) % 64, 0u);
  delete wide;
  delete text;
  delete object;
}

TEST(MainPartitionTest, HeadTableForwardsToTheMainPartition) {
  const AllocatorDispatch* head = GetAllocatorDispatch();
  void* slot = head->allocate(100);
  // 100 bytes takes the 112-byte bucket, and the estimate reports the whole slot.
  EXPECT_EQ(head->size_estimate(slot), 112u);
  EXPECT_EQ(head->size_estimate(nullptr), 0u);
  void* batch[4];
  // Each of the four 24-byte slots reports the 32-byte slot size.
  EXPECT_EQ(head->batch_allocate(24, batch, 4), 4u);
  for (void* member : batch) {
    EXPECT_EQ(head->size_estimate(member), 32u);
  }
  head->batch_free(batch, 4);
  head->free(slot);
}

TEST(MainPartitionTest, AllocateAndFreeEntryPoints) {
  // Zero-byte requests take one raw byte, so two of them get distinct slots.
  void* a = AllocateMemory(0);
  void* b = AllocateMemory(0);
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, b);
  FreeMemory(a);
  FreeMemory(b);
  // Frees of null through each entry point return without effect.
  FreeMemory(nullptr);
  SizedDelete(nullptr, 8);
  AlignedFree(nullptr);
  // With the main root's options a wrong size hint frees all the same.
  SizedDelete(AllocateMemory(64), 1000);
  // The aligned and sized-aligned deletes take a slot from the aligned allocation.
  AlignedDelete(AlignedAllocate(10, 64), 64);
  SizedAlignedDelete(AlignedAllocate(10, 64), 10, 64);
}

// The main partition's operations carry their own copy of the common
// paths: the same slots, counters and stops as the root's general paths.
TEST(MainPartitionTest, OwnPathsKeepTheRootsBookkeeping) {
  AllocatorRoot* root = GetMainAllocatorRoot();
  // Requested sizes paired with the slot sizes expected from the fast path. The last case is large
  // enough for a direct map.
  struct Case {
    size_t size;
    size_t slot_size;
  } const cases[] = {{0, 16},    {1, 16},    {17, 32},     {100, 112},
                     {257, 320}, {300, 320}, {5000, 5120}, {0xF0000, 0xF0000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // A neighbour keeps the span from emptying between the two frees.
    void* neighbour = AllocateMemory(c.size);
    // Snapshot taken after the neighbour is allocated, so only the slot under test moves the
    // counter.
    const uint64_t before = root->allocated_bytes;
    void* slot = AllocateMemory(c.size);
    EXPECT_EQ(root->allocated_bytes - before, c.slot_size);
    // Above 0x10000 the estimate is the requested size, not a bucket slot size.
    EXPECT_EQ(GetAllocatorDispatch()->size_estimate(slot),
              c.size > 0x10000 ? c.size : c.slot_size);
    FreeMemory(slot);
    EXPECT_EQ(root->allocated_bytes, before);
    // The reuse check applies only to the smaller, bucketed sizes.
    if (c.size < 0x10000) {
      // A freed slot is the head of its span's freelist: it comes back.
      void* again = AllocateMemory(c.size);
      // The slot just freed is handed out again to the next request of the same size.
      EXPECT_EQ(again, slot);
      FreeMemory(again);
    }
    FreeMemory(neighbour);
  }
}

// The main partition's fast path and a root's general path pick the same
// bucket on each side of every bucket boundary, and both frees give the
// slot back to their span.
TEST(MainPartitionTest, FastAndGeneralPathsAgreeAtBucketBoundaries) {
  AllocatorRoot* main_root = GetMainAllocatorRoot();
  ASSERT_EQ(main_root->extras, 0u);
  // A fresh root with default options, whose allocations go through the general path.
  auto* general = new AllocatorRoot(AllocatorRootOptions());
  ASSERT_EQ(general->extras, 0u);
  auto slot_size_of = [](AllocatorRoot* root, void* slot) {
    return root->SlotSpanOf(reinterpret_cast<uintptr_t>(slot))
        ->bucket->slot_size;
  };
  for (size_t index = 0; index < kNumBuckets; ++index) {
    const size_t boundary = BucketSlotSize(index);
    // One byte below, at, and one byte above each bucket's slot size.
    for (size_t size : {boundary - 1, boundary, boundary + 1}) {
      SCOPED_TRACE(size);
      const uint64_t main_before = main_root->allocated_bytes;
      const uint64_t general_before = general->allocated_bytes;
      void* fast = AllocateMemory(size);
      void* slow = general->Allocate(size);
      const size_t slot_size = slot_size_of(general, slow);
      EXPECT_EQ(slot_size_of(main_root, fast), slot_size);
      EXPECT_GE(slot_size, size);
      if (size <= kMaxBucketedSize) {
        // For bucketed sizes, both roots agree with the bucket table for distribution 0.
        EXPECT_EQ(slot_size, BucketSlotSize(BucketIndexForSize(size, 0)));
      }
      FreeMemory(fast);
      AllocatorRoot::Free(slow);
      // Each free takes back exactly what its allocation added.
      EXPECT_EQ(main_root->allocated_bytes, main_before);
      EXPECT_EQ(general->allocated_bytes, general_before);
    }
  }
}

TEST(MainPartitionTest, FreeOfAnotherRootsSlotTakesItsOwnersPath) {
  AllocatorRootOptions options;
  // A root that zeroes freed slots, so MainFree must hand its slots to the general free.
  options.zero_freed_slots = 1;
  auto* root = new AllocatorRoot(options);
  void* keep = root->Allocate(64);
  void* slot = root->Allocate(64);
  std::memset(slot, 0xAB, 64);
  FreeMemory(slot);
  // Its owner zeroes freed slots beyond the freelist entry.
  EXPECT_TRUE(AllBytesAre(static_cast<char*>(slot) + 16, 48, 0));
  // The slot goes back to its owner's freelist and is the next one that root hands out.
  EXPECT_EQ(root->Allocate(64), slot);
  FreeMemory(slot);
  FreeMemory(keep);
}

TEST(MainPartitionTest, DoubleFreeThroughTheEntryPointsStops) {
  void* slot = AllocateMemory(48);
  // The neighbour keeps the span in use after the first free.
  void* neighbour = AllocateMemory(48);
  FreeMemory(slot);
  if (IsCrashChild()) {
    // The second free of the same slot must stop the child.
    FreeMemory(slot);
    return;
  }
  EXPECT_TRUE(IsTrapExitCode(RunCurrentTestInChild()));
  FreeMemory(neighbour);
}

TEST(MainPartitionTest, CorruptFreelistEntryStopsTheNextAllocation) {
  void* first = AllocateMemory(80);
  void* second = AllocateMemory(80);
  void* keep = AllocateMemory(80);
  FreeMemory(first);
  // The slot freed last, second, becomes the head of its span's freelist.
  FreeMemory(second);
  if (IsCrashChild()) {
    // A use after free overwrites the head's entry: its shadow no longer
    // complements it.
    static_cast<uint64_t*>(second)[1] ^= 0x10;
    // Popping the corrupt head fails its complement check and stops the child.
    AllocateMemory(80);
    AllocateMemory(80);
    return;
  }
  EXPECT_TRUE(IsTrapExitCode(RunCurrentTestInChild()));
  FreeMemory(keep);
}

TEST(MainPartitionTest, FreeOutsideThePoolsStops) {
  if (IsCrashChild()) {
    static char not_heap[64];
    // Static storage is in no pool, and freeing it must stop the child.
    FreeMemory(not_heap);
    return;
  }
  EXPECT_TRUE(IsTrapExitCode(RunCurrentTestInChild()));
}

TEST(MainPartitionTest, ZeroedAllocationsAreZeroEvenOnReusedSlots) {
  void* dirty = AllocateMemory(48);
  std::memset(dirty, 0xCC, 48);
  FreeMemory(dirty);
  // 6 × 8 = 48 bytes maps to the bucket just freed, so the dirty slot comes back and must be
  // cleared.
  void* zeroed = AllocateZeroed(6, 8);
  EXPECT_EQ(zeroed, dirty);
  EXPECT_TRUE(AllBytesAre(zeroed, 48, 0));
  FreeMemory(zeroed);
  void* empty = AllocateZeroed(0, 5);
  // A zero-byte zeroed request still takes a 16-byte slot, and all of it is zero.
  EXPECT_EQ(GetAllocatorDispatch()->size_estimate(empty), 16u);
  EXPECT_TRUE(AllBytesAre(empty, 16, 0));
  FreeMemory(empty);
}

TEST(MainPartitionTest, ReallocationInPlaceAndMoving) {
  auto* block = static_cast<unsigned char*>(AllocateMemory(64));
  for (int i = 0; i < 64; ++i) {
    block[i] = static_cast<unsigned char>(i);
  }
  // Shrinking within the slot keeps the block.
  EXPECT_EQ(ReallocateMemory(block, 60), block);
  auto* grown = static_cast<unsigned char*>(ReallocateMemory(block, 100));
  // 100 bytes needs the 112-byte bucket, so the block moves with its contents.
  ASSERT_NE(grown, block);
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(grown[i], i);
  }
  // Unchecked growth beyond any map fails and keeps the block.
  EXPECT_EQ(ReallocateUnchecked(grown, size_t{0x80000000}), nullptr);
  // The failed unchecked growth leaves the old contents as they were.
  EXPECT_EQ(grown[59], 59);
  // A direct map grows in place within its reservation.
  void* map = ReallocateMemory(grown, 1 << 20);
  EXPECT_EQ(static_cast<unsigned char*>(map)[59], 59);
  // Growing a 1 MiB direct map by one page stays at the same address.
  EXPECT_EQ(ReallocateMemory(map, (1 << 20) + 4096), map);
  EXPECT_EQ(ReallocateMemory(map, 0), nullptr);

  void* fresh = ReallocateMemory(nullptr, 40);
  // A null address makes this an allocation: 40 bytes takes the 48-byte slot.
  EXPECT_EQ(GetAllocatorDispatch()->size_estimate(fresh), 48u);
  FreeMemory(fresh);
}

TEST(MainPartitionTest, ReallocateZeroedClearsOnlyTheNewTail) {
  auto* block = static_cast<unsigned char*>(ReallocateZeroed(nullptr, 3, 8));
  // 3 × 8 = 24 bytes, which takes a 32-byte slot.
  EXPECT_TRUE(AllBytesAre(block, 24, 0));
  std::memset(block, 0x11, 32);  // The whole 32-byte slot.
  auto* grown = static_cast<unsigned char*>(ReallocateZeroed(block, 10, 8));
  EXPECT_TRUE(AllBytesAre(grown, 32, 0x11));
  // Growing to 80 bytes keeps the old 32 bytes and zeroes the 48 that follow.
  EXPECT_TRUE(AllBytesAre(grown + 32, 48, 0));
  std::memset(grown, 0x22, 80);
  auto* shrunk = static_cast<unsigned char*>(ReallocateZeroed(grown, 1, 70));
  EXPECT_EQ(shrunk, grown);
  // Shrinking to 70 bytes stays in place and changes none of the 80 bytes.
  EXPECT_TRUE(AllBytesAre(shrunk, 80, 0x22));
  FreeMemory(shrunk);
}

TEST(MainPartitionTest, AlignedEntryPoints) {
  void* slot = AlignedAllocate(100, 4096);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(slot) % 4096, 0u);
  // 100 bytes at 4096 alignment is given a whole 4096-byte slot.
  EXPECT_EQ(GetAllocatorDispatch()->size_estimate(slot), 4096u);
  std::memset(slot, 0x33, 100);
  void* moved = AlignedReallocateUnchecked(slot, 100, 4096);
  // Aligned reallocation always moves, even at an unchanged size.
  EXPECT_NE(moved, slot);
  EXPECT_TRUE(AllBytesAre(moved, 100, 0x33));
  void* wide = AlignedAllocateUnchecked(10, 1 << 16);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(wide) % (1 << 16), 0u);
  EXPECT_EQ(AlignedReallocateUnchecked(moved, 0, 4096), nullptr);
  AlignedFree(wide);
  // Through the table the alignment comes first: one byte aligned to 32 takes a 32-byte slot.
  void* via_slot4 = GetAllocatorDispatch()->allocate_aligned(32, 1);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(via_slot4) % 32, 0u);
  EXPECT_EQ(GetAllocatorDispatch()->size_estimate(via_slot4), 32u);
  FreeMemory(via_slot4);
}

TEST(MainPartitionTest, UncheckedHugeRequestsReturnNull) {
  EXPECT_EQ(UncheckedAllocate(size_t{0x80000000}), nullptr);
  EXPECT_EQ(AlignedAllocateUnchecked(size_t{0x80000000}, 64), nullptr);
  // 0x10000 × 0x10000 does not overflow a 64-bit size, but it is far too large for any map, so it
  // returns null.
  EXPECT_EQ(GetAllocatorDispatch()->allocate_zeroed_unchecked(0x10000, 0x10000),
            nullptr);
}

TEST(MainPartitionTest, CheckedHugeRequestEndsTheProcessAsOutOfMemory) {
  if (IsCrashChild()) {
    AllocateMemory(size_t{0x80000000});
    return;
  }
  EXPECT_EQ(RunCurrentTestInChild(), kOutOfMemoryExceptionCode);
}

TEST(MainPartitionTest, ZeroedSizeOverflowStops) {
  if (IsCrashChild()) {
    // 2^32 × 2^32 overflows a 64-bit size, so the child must stop by trap rather than by
    // out-of-memory.
    ReallocateZeroed(nullptr, size_t{1} << 32, size_t{1} << 32);
    return;
  }
  EXPECT_TRUE(IsTrapExitCode(RunCurrentTestInChild()));
}

TEST(MainPartitionTest, TwoMebibyteAlignmentStops) {
  if (IsCrashChild()) {
    // An alignment of 2 MiB is refused with a stop.
    AlignedAllocate(8, size_t{2} << 20);
    return;
  }
  EXPECT_TRUE(IsTrapExitCode(RunCurrentTestInChild()));
}

using NewHandler = int(__cdecl*)(size_t);
using SetNewHandlerFunction = NewHandler(__cdecl*)(NewHandler);

// Resolves the handler-setting export of msvcrt.dll by the given name; the test asserts that it
// exists.
SetNewHandlerFunction ResolveMainSetNewHandler() {
  return reinterpret_cast<SetNewHandlerFunction>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"msvcrt.dll"),
                     "?_set_new_handler@@YAP6AH_K@ZP6AH0@Z@Z")));
}

int g_main_handler_calls = 0;
int g_failures_left = 0;

int CountingHandler(size_t) {
  ++g_main_handler_calls;
  // Returning 1 asks the retry loop to try the allocation again.
  return 1;
}

// Fails while g_failures_left is above zero, then allocates for real.
void* FailTwice(size_t size) {
  if (g_failures_left > 0) {
    --g_failures_left;
    return nullptr;
  }
  return UncheckedAllocate(size);
}

TEST(MainPartitionTest, NewModeDrivesTheNewHandlerRetry) {
  SetNewHandlerFunction set_new_handler = ResolveMainSetNewHandler();
  ASSERT_NE(set_new_handler, nullptr);
  NewHandler previous = set_new_handler(&CountingHandler);
  const int previous_mode = SetNewMode(0);

  g_failures_left = 2;
  // In new mode 0, the first failure returns null and the handler is never called.
  EXPECT_EQ(RetryWithNewHandlerForTesting(32, &FailTwice), nullptr);
  EXPECT_EQ(g_main_handler_calls, 0);

  EXPECT_EQ(SetNewMode(1), 0);
  // SetNewMode returns the mode it replaces.
  EXPECT_EQ(SetNewMode(1), 1);
  g_failures_left = 2;
  void* slot = RetryWithNewHandlerForTesting(32, &FailTwice);
  EXPECT_NE(slot, nullptr);
  // In mode 1, each of the two failures calls the handler once, and the third try succeeds.
  EXPECT_EQ(g_main_handler_calls, 2);
  FreeMemory(slot);

  // Restores the mode and handler that were in place before the test.
  SetNewMode(previous_mode);
  set_new_handler(previous);
}

void* AlwaysFail(size_t) { return nullptr; }

TEST(MainPartitionTest, InstalledNewHandlerEndsTheProcessAsOutOfMemory) {
  if (IsCrashChild()) {
    InstallOutOfMemoryNewHandler();
    // With the installed handler, failure after failure ends the child with the out-of-memory exit
    // code.
    RetryWithNewHandlerForTesting(100, &AlwaysFail);
    return;
  }
  EXPECT_EQ(RunCurrentTestInChild(), kOutOfMemoryExceptionCode);
}

}  // namespace
}  // namespace base::allocator
