/*
 * Checks the freelist encoding at fixed offsets in the regular pool, the padding of debug records,
 * and a walk over real slots in a reserved super page. It also checks that a bad shadow or a next
 * slot in another super page stops a span decode in a child process, while the thread-cache decode
 * accepts the cross-super-page case.
 */
#include "base/memory/allocator/freelist_entry.h"

#include <windows.h>

#include <cstring>
#include <string>

#include "base/memory/allocator/address_pool_manager.h"
#include "base/memory/allocator/address_space.h"
#include "base/memory/allocator/crash_child_for_testing.h"
#include "base/memory/allocator/page_allocator.h"
#include "gtest/gtest.h"

namespace base::allocator {
namespace {

using testing_support::IsCrashChild;
using testing_support::IsTrapExitCode;
using testing_support::RunCurrentTestInChild;

class FreelistEntryTest : public testing::Test {
 protected:
  // Pools are reserved before any address is built from the regular pool base, so PoolOf
  // recognises the offsets used below.
  void SetUp() override {
    ReserveAllocatorPools();
    pool_base_ = GetAddressSpaceLayout().regular_pool_base;
  }
  uintptr_t pool_base_ = 0;
};

TEST_F(FreelistEntryTest, EncodingRoundTrips) {
  const uintptr_t slot = pool_base_ + 0x204010;
  const uint64_t next = EncodeFreelistNext(slot);
  // 0x204010 byte-swapped, since clearing the pool base leaves only the offset.
  EXPECT_EQ(next, 0x1040200000000000ull);
  // The entry at offset 0x204800 is in the same super page as the slot and outside its first
  // partition page, so every span check passes.
  EXPECT_EQ(DecodeFreelistNext(pool_base_ + 0x204800, next, ~next, 16), slot);
  EXPECT_EQ(
      DecodeThreadCacheFreelistNext(next, ~next, pool_base_, kPoolBaseMask, 16),
      slot);
  // Thread-cache lists may cross super pages.
  EXPECT_EQ(
      DecodeThreadCacheFreelistNext(next, ~next, pool_base_, kPoolBaseMask, 16),
      DecodeThreadCacheFreelistNext(EncodeFreelistNext(slot), ~next, pool_base_,
                                    kPoolBaseMask, 16));
  // Null encodes to zero, the same word that ends a chain.
  EXPECT_EQ(EncodeFreelistNext(0), 0u);
  // The end of a chain is not checked further, whatever the shadow holds.
  EXPECT_EQ(DecodeFreelistNext(pool_base_ + 0x204800, 0, 12345, 16), 0u);

  const uintptr_t ref_counted = GetAddressSpaceLayout().ref_counted_pool_base;
  // The ref-counted pool at the same offset gives the same word, because the base bits are cleared
  // before swapping.
  EXPECT_EQ(EncodeFreelistNext(ref_counted + 0x204010), next);
}

TEST_F(FreelistEntryTest, DebugKeyValuesPadShortKeys) {
  DebugKeyValue record;
  SetDebugKeyValue(&record, "size", 7);
  EXPECT_EQ(std::memcmp(record.key, "size\0   ", 8), 0);
  SetDebugKeyValue(&record, "slotsize", 9);
  EXPECT_EQ(std::memcmp(record.key, "slotsize", 8), 0);
  // A nine-character key keeps eight of them with no NUL, and the value is still stored.
  SetDebugKeyValue(&record, "truncated", 1);
  EXPECT_EQ(std::memcmp(record.key, "truncate", 8), 0);
  EXPECT_EQ(record.value, 1u);
}

TEST_F(FreelistEntryTest, ChainsOfRealSlotsPassTheWalk) {
  AddressPoolManager& manager = AddressPoolManager::GetInstance();
  uintptr_t super_page = manager.Reserve(kRegularPool, 0, kSuperPageSize);
  ASSERT_NE(super_page, 0u);
  // Slots start one partition page in, because decoding rejects any address in a super page's
  // first partition page.
  char* page = reinterpret_cast<char*>(super_page + kPartitionPageSize);
  // Only this one system page is made writable. That is enough for eight 64-byte slots, assuming
  // kSystemPageSize is at least 512.
  ASSERT_TRUE(
      SetSystemPagesAccess(page, kSystemPageSize, PageAccess::kReadWrite));
  for (int i = 0; i < 8; ++i) {
    // Each slot points at the next one 64 bytes on, and the eighth ends the chain with 0.
    uintptr_t next =
        i == 7 ? 0 : reinterpret_cast<uintptr_t>(page + 64 * (i + 1));
    WriteFreelistEntry(page + 64 * i, next);
  }
  CheckFreelistChain(reinterpret_cast<uintptr_t>(page), 64);
  auto* entry = reinterpret_cast<FreelistEntry*>(page);
  // WriteFreelistEntry stores the complement as the shadow.
  EXPECT_EQ(entry->next ^ entry->shadow, ~uint64_t{0});
  EXPECT_EQ(DecodeFreelistNext(reinterpret_cast<uintptr_t>(page), entry->next,
                               entry->shadow, 64),
            reinterpret_cast<uintptr_t>(page + 64));
  manager.Release(kRegularPool, super_page, kSuperPageSize);
}

TEST_F(FreelistEntryTest, CorruptShadowStopsTheProcess) {
  const uintptr_t entry = pool_base_ + 0x204000;
  const uint64_t next = EncodeFreelistNext(pool_base_ + 0x204010);
  if (IsCrashChild()) {
    // One flipped bit in the shadow breaks the complement rule, so DecodeFreelistNext stops
    // through StopWithWords.
    DecodeFreelistNext(entry, next, ~next ^ 1, 16);
    return;  // Reaching this is the failure the parent detects.
  }
  // The parent reruns this test in a child and expects it to die by trap, not to return normally.
  EXPECT_TRUE(IsTrapExitCode(RunCurrentTestInChild()));
}

TEST_F(FreelistEntryTest, NextInAnotherSuperPageStopsSpanWalks) {
  const uintptr_t entry = pool_base_ + 0x204000;
  // Offset 0x404010 is expected to be in a different super page from the entry at 0x204000, while
  // staying in the same pool.
  const uintptr_t target = pool_base_ + 0x404010;
  const uint64_t next = EncodeFreelistNext(target);
  if (IsCrashChild()) {
    DecodeFreelistNext(entry, next, ~next, 16);
    return;
  }
  // The span decode must stop on it, while the thread-cache decode just below returns the target.
  EXPECT_TRUE(IsTrapExitCode(RunCurrentTestInChild()));
  // Thread-cache lists may cross super pages.
  EXPECT_EQ(
      DecodeThreadCacheFreelistNext(next, ~next, pool_base_, kPoolBaseMask, 16),
      target);
}

}  // namespace
}  // namespace base::allocator
