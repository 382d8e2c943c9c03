/*
 * Tests AddressPool on its own, over a 16-super-page reservation made for each test. It covers
 * first-fit placement and how the hint moves, direct placement with TryMarkAt, Release lowering
 * the hint and decommitting, and refusal of ranges outside the pool.
 */
#include "base/memory/allocator/address_pool_manager.h"

#include <windows.h>

#include "base/memory/allocator/page_allocator.h"
#include "gtest/gtest.h"

namespace base::allocator {
namespace {

// A pool of 16 super pages over a reservation of its own.
class AddressPoolTest : public testing::Test {
 protected:
  static constexpr size_t kPages = 16;

  void SetUp() override {
    // Aligned to a super page because Initialize refuses a base that is not.
    base_ = reinterpret_cast<uintptr_t>(ReservePages(
        kPages * kSuperPageSize, kSuperPageSize, PageAccess::kInaccessible));
    ASSERT_NE(base_, 0u);
    pool_.Initialize(base_, kPages * kSuperPageSize);
  }
  void TearDown() override {
    // Size 0 with MEM_RELEASE frees the whole reservation made in SetUp.
    VirtualFree(reinterpret_cast<void*>(base_), 0, MEM_RELEASE);
  }
  uintptr_t Page(size_t index) const { return base_ + index * kSuperPageSize; }

  AddressPool pool_;
  uintptr_t base_ = 0;
};

TEST_F(AddressPoolTest, FirstFitMarksRunsAndMovesTheHint) {
  EXPECT_EQ(pool_.total_super_pages(), kPages);
  EXPECT_EQ(pool_.FindAndMark(kSuperPageSize), Page(0));
  EXPECT_EQ(pool_.first_free_hint(), 1u);
  EXPECT_EQ(pool_.FindAndMark(3 * kSuperPageSize), Page(1));
  EXPECT_EQ(pool_.first_free_hint(), 4u);
  EXPECT_TRUE(pool_.IsMarkedForTesting(3));
  EXPECT_FALSE(pool_.IsMarkedForTesting(4));

  // Page 5 taken directly: a run of two no longer fits at 4.
  EXPECT_TRUE(pool_.TryMarkAt(Page(5), kSuperPageSize));
  EXPECT_FALSE(pool_.TryMarkAt(Page(5), kSuperPageSize));
  // The window at page 4 hits the used page 5, so candidate moves to 6. The hint stays at 4
  // because page 4 is still free.
  EXPECT_EQ(pool_.FindAndMark(2 * kSuperPageSize), Page(6));
  EXPECT_EQ(pool_.first_free_hint(), 4u);
  EXPECT_EQ(pool_.FindAndMark(kSuperPageSize), Page(4));
  EXPECT_EQ(pool_.first_free_hint(), 5u);
  // The hint sits on a used page: the search moves it past the used run.
  EXPECT_EQ(pool_.FindAndMark(kSuperPageSize), Page(8));
  EXPECT_EQ(pool_.first_free_hint(), 9u);

  // From hint 9, a run of 8 would end past page 16, so it fails at once; a run of 7 ends exactly
  // at 16 and fits.
  EXPECT_EQ(pool_.FindAndMark(8 * kSuperPageSize), 0u);
  EXPECT_EQ(pool_.FindAndMark(7 * kSuperPageSize), Page(9));
}

TEST_F(AddressPoolTest, ReleaseFreesPagesAndLowersTheHint) {
  ASSERT_EQ(pool_.FindAndMark(4 * kSuperPageSize), Page(0));
  // Commits a page so that Release has something to decommit; VirtualQuery then finds it back in
  // the reserved state.
  ASSERT_TRUE(SetSystemPagesAccess(reinterpret_cast<void*>(Page(1)),
                                   kSystemPageSize, PageAccess::kReadWrite));
  pool_.Release(Page(1), 2 * kSuperPageSize);
  EXPECT_EQ(pool_.first_free_hint(), 1u);
  EXPECT_FALSE(pool_.IsMarkedForTesting(1));
  EXPECT_TRUE(pool_.IsMarkedForTesting(3));
  MEMORY_BASIC_INFORMATION info;
  ASSERT_NE(VirtualQuery(reinterpret_cast<void*>(Page(1)), &info, sizeof(info)),
            0u);
  EXPECT_EQ(info.State, static_cast<DWORD>(MEM_RESERVE));
  EXPECT_EQ(pool_.FindAndMark(2 * kSuperPageSize), Page(1));
}

TEST_F(AddressPoolTest, RequestsOutsideThePoolAreRefused) {
  // Pages 15 and 16 would run past the end, base minus a super page lies below the pool, and an
  // offset of 4096 is not super-page aligned.
  EXPECT_FALSE(pool_.TryMarkAt(Page(15), 2 * kSuperPageSize));
  EXPECT_FALSE(pool_.TryMarkAt(base_ - kSuperPageSize, kSuperPageSize));
  EXPECT_FALSE(pool_.TryMarkAt(Page(2) + 4096, kSuperPageSize));
  EXPECT_TRUE(pool_.TryMarkAt(Page(15), kSuperPageSize));
}

}  // namespace
}  // namespace base::allocator
