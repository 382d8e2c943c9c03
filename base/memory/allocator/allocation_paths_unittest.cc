/*
 * Tests AllocatorRoot's allocation and free paths end to end: bucket and direct-map sizing, reuse
 * of freed slots, return of reservations, zeroing on free, null returns and alignment. Cases that
 * must stop the process run in a child through RunCurrentTestInChild, and the parent checks its
 * exit code. SlotRefCountTest covers roots with slot reference counts, their quarantine and slot
 * lookups. Further tests cover GuardedPtr, the pool layout and each cause of a failed pool
 * reservation under page-allocator hooks.
 */
#include <windows.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/memory/allocator/address_space.h"
#include "base/memory/allocator/allocator_root.h"
#include "base/memory/allocator/crash_child_for_testing.h"
#include "base/memory/allocator/page_allocator.h"
#include "base/memory/allocator/slot_lookup.h"
#include "base/memory/allocator/slot_ref_count.h"
#include "base/memory/guarded_ptr.h"
#include "base/process/memory.h"
#include "base/test/seams/page_allocator_hooks.h"
#include "gtest/gtest.h"

namespace base::allocator {
namespace {

using testing_support::IsCrashChild;
using testing_support::IsTrapExitCode;
using testing_support::RunCurrentTestInChild;

std::unique_ptr<AllocatorRoot> MakeRoot(AllocatorRootOptions options = {}) {
  return std::make_unique<AllocatorRoot>(options);
}

// Looks the span up through the root's own lookup, not through the pool-wide one that Free uses.
SlotSpan* SpanOf(AllocatorRoot* root, void* slot) {
  return root->SlotSpanOf(reinterpret_cast<uintptr_t>(slot));
}

TEST(AllocationPathsTest, SizesMapToTheirBucketsAndDirectMaps) {
  auto root = MakeRoot();
  struct Case {
    size_t size;
    size_t usable;
    bool direct;
  };
  // 0 and 1 take the 16-byte bucket, 17 takes 32 and 257 takes 320. From 70000 to 0xF0000 the
  // usable size equals the request because those spans store the raw size. One byte more than
  // 0xF0000 is a direct map.
  const Case cases[] = {
      {0, 16, false},           {1, 16, false},
      {16, 16, false},          {17, 32, false},
      {100, 112, false},        {257, 320, false},
      {600, 640, false},        {4096, 4096, false},
      {70000, 70000, false},    {0xF0000, 0xF0000, false},
      {0xF0001, 0xF0001, true}, {3 << 20, 3 << 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const uint64_t before = root->allocated_bytes;
    auto* slot = static_cast<char*>(root->Allocate(c.size));
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(AllocatorRoot::UsableSize(slot), c.usable);
    SlotSpan* span = SpanOf(root.get(), slot);
    EXPECT_EQ(span->bucket->is_direct_mapped(), c.direct);
    // Counters follow the slot size, not the request.
    EXPECT_EQ(root->allocated_bytes - before, span->bucket->slot_size);
    // Writing every usable byte checks that the whole usable size is backed by committed memory.
    std::memset(slot, 0x5A, c.usable);
    AllocatorRoot::Free(slot);
    EXPECT_EQ(root->allocated_bytes, before);
  }
}

TEST(AllocationPathsTest, ManySlotsAreDistinctAndComeBack) {
  auto root = MakeRoot();
  std::vector<void*> slots;
  std::set<void*> seen;
  for (int i = 0; i < 3000; ++i) {
    void* slot = root->Allocate(48);
    std::memset(slot, i & 0xFF, 48);
    slots.push_back(slot);
    seen.insert(slot);
  }
  EXPECT_EQ(seen.size(), slots.size());
  for (size_t i = 0; i < slots.size(); i += 2) {
    AllocatorRoot::Free(slots[i]);
  }
  // Freed slots are handed out again before new ones are provisioned.
  const uint64_t committed = root->committed_bytes;
  void* again = root->Allocate(48);
  EXPECT_TRUE(seen.count(again));
  EXPECT_EQ(root->committed_bytes, committed);
  AllocatorRoot::Free(again);
  for (size_t i = 1; i < slots.size(); i += 2) {
    AllocatorRoot::Free(slots[i]);
  }
  // With all 3000 slots freed the count is back to zero; freeing null must do nothing.
  EXPECT_EQ(root->allocated_bytes, 0u);
  AllocatorRoot::Free(nullptr);
}

TEST(AllocationPathsTest, FreedDirectMapGivesBackItsReservation) {
  auto root = MakeRoot();
  // 5 MiB is a direct map, and its reservation is larger than the request.
  void* slot = root->Allocate(5 << 20);
  EXPECT_GT(root->direct_map_reserved_bytes, 5u << 20);
  AllocatorRoot::Free(slot);
  EXPECT_EQ(root->direct_map_reserved_bytes, 0u);
  EXPECT_EQ(root->committed_bytes, 0u);
}

TEST(AllocationPathsTest, ZeroFreedSlotsClearsBucketSlotsOnly) {
  AllocatorRootOptions options;
  options.zero_freed_slots = 1;
  auto root = MakeRoot(options);
  auto* slot = static_cast<unsigned char*>(root->Allocate(64));
  void* keep = root->Allocate(64);  // Keeps the span from emptying.
  std::memset(slot, 0xAB, 64);
  AllocatorRoot::Free(slot);
  // Bytes below 16 are skipped because the freelist push writes there.
  for (size_t i = 16; i < 64; ++i) {
    ASSERT_EQ(slot[i], 0) << i;
  }
  AllocatorRoot::Free(keep);
}

TEST(AllocationPathsTest, UncheckedExhaustionReturnsNull) {
  auto root = MakeRoot();
  bool is_new = false;
  // 0x80000000 bytes cannot be served, so kAllocReturnNull gives null instead of ending the
  // process.
  EXPECT_EQ(
      root->AllocateWithFlags(size_t{0x80000000}, kAllocReturnNull, &is_new),
      nullptr);
  // Fast-path-only requests never map or carve.
  EXPECT_EQ(
      root->AllocateWithFlags(
          5 << 20, kAllocFastPathOrReturnNull | kAllocReturnNull, &is_new),
      nullptr);
  // A fresh root has no span with free slots, so even 64 bytes needs the slow path and the
  // fast-path-only request gets null.
  EXPECT_EQ(root->AllocateWithFlags(
                64, kAllocFastPathOrReturnNull | kAllocReturnNull, &is_new),
            nullptr);
  // A fresh slot reports itself as new, hence zero.
  auto* slot =
      static_cast<unsigned char*>(root->AllocateWithFlags(64, 0, &is_new));
  // The span was carved anew, so is_new is set and the slot reads as zero.
  EXPECT_TRUE(is_new);
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(slot[i], 0);
  }
  AllocatorRoot::Free(slot);
}

TEST(AllocationPathsTest, OverAlignedRequests) {
  auto root = MakeRoot();
  struct Case {
    size_t alignment;
    size_t size;
    size_t usable;
  };
  // 16 takes the plain path. 64 with 100 bytes rounds to 128, and 16384 with 20000 rounds to
  // 32768. 65536 keeps the 112-byte bucket and aligns only the span. 1 MiB with 3 MiB is a direct
  // map.
  const Case cases[] = {
      {16, 1, 16},
      {32, 1, 32},
      {64, 100, 128},
      {4096, 100, 4096},
      {16384, 20000, 32768},
      {65536, 100, 112},
      {1 << 20, 3 << 20, 3 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alignment);
    void* slot = root->AlignedAllocateWithFlags(c.alignment, c.size, 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(slot) % c.alignment, 0u);
    EXPECT_EQ(AllocatorRoot::UsableSize(slot), c.usable);
    AllocatorRoot::Free(slot);
  }
}

TEST(AllocationPathsTest, DoubleFreeStops) {
  auto root = MakeRoot();
  void* slot = root->Allocate(32);
  // The second live slot keeps the span from emptying between the two frees.
  root->Allocate(32);
  AllocatorRoot::Free(slot);
  // In the child the second free must stop the process; the parent expects a trap exit code.
  if (IsCrashChild()) {
    AllocatorRoot::Free(slot);
    return;
  }
  EXPECT_TRUE(IsTrapExitCode(RunCurrentTestInChild()));
}

TEST(AllocationPathsTest, FreeOutsideThePoolsStops) {
  if (IsCrashChild()) {
    // A static buffer lies in no pool, so the span lookup in Free stops the process.
    static char not_heap[64];
    AllocatorRoot::Free(not_heap);
    return;
  }
  EXPECT_TRUE(IsTrapExitCode(RunCurrentTestInChild()));
}

TEST(AllocationPathsTest, BadAlignmentStops) {
  if (IsCrashChild()) {
    auto root = MakeRoot();
    root->AlignedAllocateWithFlags(24, 8, 0);
    return;
  }
  EXPECT_TRUE(IsTrapExitCode(RunCurrentTestInChild()));
}

TEST(AllocationPathsTest, ExhaustionEndsTheProcessAsOutOfMemory) {
  if (IsCrashChild()) {
    auto root = MakeRoot();
    // Without kAllocReturnNull, exhaustion ends the child with the out-of-memory exception code
    // rather than a trap.
    root->Allocate(size_t{0x80000000});
    return;
  }
  EXPECT_EQ(RunCurrentTestInChild(), kOutOfMemoryExceptionCode);
}

// Roots with slot reference counts use the second pool and 4 extra bytes.
class SlotRefCountTest : public testing::Test {
 protected:
  void SetUp() override {
    AllocatorRootOptions options;
    options.slot_ref_counts = 1;
    root_ = MakeRoot(options);
  }
  // Reads the slot's reference word where SlotRefWordOf places it for this slot size.
  static uint32_t WordOf(void* slot, size_t slot_size) {
    return SlotRefWordOf(reinterpret_cast<uintptr_t>(slot), slot_size)->load();
  }
  std::unique_ptr<AllocatorRoot> root_;
};

TEST_F(SlotRefCountTest, FreedSlotWaitsForItsLastReference) {
  // 60 bytes plus 4 extra bytes fill 64-byte slots. The first slot starts its span on a page
  // boundary; the second does not.
  auto* first = static_cast<unsigned char*>(root_->Allocate(60));
  auto* slot = static_cast<unsigned char*>(root_->Allocate(60));
  const auto address = reinterpret_cast<uintptr_t>(slot);
  ASSERT_TRUE(IsInRefCountedPool(address));
  ASSERT_NE(address % 4096, 0u);
  EXPECT_EQ(WordOf(slot, 64), 1u);
  // The first slot of the span sits on a page boundary: its word lives in
  // the super page's word page, not in its last bytes.
  ASSERT_EQ(reinterpret_cast<uintptr_t>(first) % 4096, 0u);
  EXPECT_NE(reinterpret_cast<uintptr_t>(
                SlotRefWordOf(reinterpret_cast<uintptr_t>(first), 64)),
            reinterpret_cast<uintptr_t>(first + 60));
  EXPECT_EQ(WordOf(first, 64), 1u);

  // Each Acquire adds 2, so the word goes from 1 to 5; an address 10 bytes into the slot still
  // finds the slot's word.
  SlotRefCount::Acquire(address);
  SlotRefCount::Acquire(address + 10);
  EXPECT_EQ(WordOf(slot, 64), 5u);
  // Free clears bit 0 (5 to 4). With references left, the usable bytes become 0xEF and the slot is
  // quarantined instead of freed.
  AllocatorRoot::Free(slot);
  EXPECT_EQ(WordOf(slot, 64), 4u);
  EXPECT_EQ(slot[0], 0xEF);
  EXPECT_EQ(slot[59], 0xEF);
  EXPECT_EQ(root_->ref_quarantined_count, 1u);
  // Still allocated: the next allocation takes another slot.
  void* other = root_->Allocate(60);
  EXPECT_NE(other, slot);
  // Each Release takes off 2. At 0 the slot is freed, the quarantine count drops, and the next
  // allocation hands the slot out again.
  SlotRefCount::Release(address);
  EXPECT_EQ(WordOf(slot, 64), 2u);
  SlotRefCount::Release(address);
  EXPECT_EQ(root_->ref_quarantined_count, 0u);
  EXPECT_EQ(root_->Allocate(60), slot);
  AllocatorRoot::Free(first);
}

TEST_F(SlotRefCountTest, LookupsFindTheSlotAndItsUsableEnd) {
  uintptr_t slots[3];
  for (uintptr_t& slot : slots) {
    slot = reinterpret_cast<uintptr_t>(root_->Allocate(44));
  }
  // A pointer 20 bytes into the third slot finds that slot's start, 96 bytes after the first, and
  // a size of 48 (44 bytes plus 4 extra).
  const SlotStartAndSize found =
      FindSlotSpanInPool(slots[2] + 20, kRefCountedPool);
  EXPECT_EQ(found.start, slots[0] + 96);
  EXPECT_EQ(found.start, slots[2]);
  EXPECT_EQ(found.size, 48u);
  // The usable end, start + 44, still counts as inside; one byte further, or one before the start,
  // is outside.
  EXPECT_FALSE(IsPointerOutsideSlot(slots[2], slots[2] + 44));
  EXPECT_TRUE(IsPointerOutsideSlot(slots[2], slots[2] + 45));
  EXPECT_TRUE(IsPointerOutsideSlot(slots[2], slots[2] - 1));

  // 2.5 MiB into a 3 MiB direct map, the lookup finds the map's start and a size of the request
  // plus 4096.
  const auto big = reinterpret_cast<uintptr_t>(root_->Allocate(3 << 20));
  const SlotStartAndSize in_map =
      FindSlotSpanInPool(big + (5 << 19), kRefCountedPool);
  EXPECT_EQ(in_map.start, big);
  EXPECT_EQ(in_map.size, size_t{3 << 20} + 4096);
}

TEST_F(SlotRefCountTest, GuardedPointerHoldsAReference) {
  auto* slot = static_cast<char*>(root_->Allocate(60));
  root_->Allocate(60);
  {
    GuardedPtr<char> first(slot + 1);
    GuardedPtr<char> second = first;
    // Construction and copy each take a reference: 1 + 2 + 2 = 5. Moving within the slot takes
    // none.
    EXPECT_EQ(WordOf(slot, 64), 5u);
    second += 10;
    EXPECT_EQ(second.get(), slot + 11);
  }
  // Both guards going out of scope drop their references, leaving only the allocated bit.
  EXPECT_EQ(WordOf(slot, 64), 1u);
}

TEST(GuardedPtrTest, PlainPointersTakeNoReference) {
  static int in_static = 1;
  int on_stack = 2;
  auto* on_heap = new int(3);
  // Pointers outside the pools take no reference, and a move leaves its source null.
  GuardedPtr<int> pointers[] = {&in_static, &on_stack, on_heap};
  EXPECT_EQ(*pointers[0] + *pointers[1] + *pointers[2], 6);
  GuardedPtr<int> moved = std::move(pointers[2]);
  EXPECT_EQ(pointers[2], nullptr);
  EXPECT_EQ(moved.get(), on_heap);
  moved = nullptr;
  delete on_heap;
}

TEST(PoolReservationTest, PoolsAreLaidOutOnceAndAligned) {
  ReserveAllocatorPools();
  const AddressSpaceLayout before = GetAddressSpaceLayout();
  ReserveAllocatorPools();
  const AddressSpaceLayout& layout = GetAddressSpaceLayout();
  EXPECT_EQ(layout.regular_pool_base, before.regular_pool_base);
  // The 32 GiB alignment comes from the reservation's alignment of twice kPoolSize.
  EXPECT_EQ(layout.regular_pool_base % (size_t{32} << 30), 0u);
  EXPECT_EQ(layout.ref_counted_pool_base, layout.regular_pool_base + kPoolSize);
  EXPECT_EQ(layout.ref_counted_pool_base & kPoolBaseMask,
            layout.ref_counted_pool_base);
  EXPECT_FALSE(IsInRefCountedPool(layout.regular_pool_base + 4096));
  // Super pages at the same distance into pools 1 and 2 keep their
  // metadata 8 KiB apart in one stretch of the shadow.
  const uintptr_t k = 5 * kSuperPageSize;
  EXPECT_EQ((layout.ref_counted_pool_base + k +
             layout.metadata_offsets[kRefCountedPool]) -
                (layout.regular_pool_base + k +
                 layout.metadata_offsets[kRegularPool]),
            0x2000u);
  EXPECT_EQ(layout.metadata_offsets[kConfigurablePool], 0x1000u);
}

// Set in the child from the environment variable the parent passes down, then read by
// FailingVirtualAlloc.
DWORD g_reservation_error = 0;

// Installed through the page-allocator hooks: it records the chosen last error and reports failure
// with null.
LPVOID WINAPI FailingVirtualAlloc(LPVOID, SIZE_T, DWORD, DWORD) {
  SetLastError(g_reservation_error);
  return nullptr;
}

// Sleep hook that returns at once.
VOID WINAPI NoSleep(DWORD) {}

// Each cause stops in its own routine; all of them stop, none of them ends
// the process as an ordinary out-of-memory.
TEST(PoolReservationTest, FailedReservationStopsForEachCause) {
  for (DWORD error :
       {DWORD{ERROR_COMMITMENT_LIMIT}, DWORD{ERROR_NOT_ENOUGH_MEMORY},
        DWORD{ERROR_ACCESS_DENIED}}) {
    SCOPED_TRACE(error);
    // In the child, the hooked reservation fails with the chosen error, the recorded error must
    // match it, and HandlePoolReservationFailure must stop the process.
    if (IsCrashChild()) {
      wchar_t value[16] = {};
      GetEnvironmentVariableW(L"NORV_RESERVATION_ERROR", value, 16);
      g_reservation_error = wcstoul(value, nullptr, 10);
      const PageAllocatorHooksForTesting hooks = {&FailingVirtualAlloc,
                                                  &NoSleep};
      SetPageAllocatorHooksForTesting(&hooks);
      ReservePages(kSuperPageSize, kSuperPageSize, PageAccess::kInaccessible);
      SetPageAllocatorHooksForTesting(nullptr);
      ASSERT_EQ(GetLastReservationError(), g_reservation_error);
      HandlePoolReservationFailure();
    }
    // Each error reaches its child through the environment and is cleared again after the child
    // exits.
    SetEnvironmentVariableW(L"NORV_RESERVATION_ERROR",
                            std::to_wstring(error).c_str());
    EXPECT_TRUE(IsTrapExitCode(RunCurrentTestInChild()));
    SetEnvironmentVariableW(L"NORV_RESERVATION_ERROR", nullptr);
  }
}

}  // namespace
}  // namespace base::allocator
