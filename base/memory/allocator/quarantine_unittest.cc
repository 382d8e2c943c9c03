/*
 * Checks a quarantine branch against the allocator's own counters. Each fixture test turns on the
 * root-wide branch of a fresh root and feeds it slots through a helper that finds each slot's span
 * and bucket. The scope test builds a root with a per-thread branch and checks that leaving only
 * the outermost task scope empties it.
 */
#include "base/memory/allocator/quarantine.h"

#include <memory>
#include <thread>
#include <vector>

#include "base/memory/allocator/allocator_root.h"
#include "base/memory/allocator/thread_cache.h"
#include "gtest/gtest.h"

namespace base::allocator {
namespace {

class QuarantineTest : public testing::Test {
 protected:
  // Configure is what enables the branch. The defaults leave zapping off and let slots of up to
  // 0xF0000 bytes, the largest bucket, be quarantined.
  void Configure(uint64_t capacity, uint8_t zap = 0,
                 uint64_t largest = 0xF0000) {
    QuarantineConfig config;
    config.enabled = 1;
    config.capacity_in_bytes = capacity;
    config.zap_on_quarantine = zap;
    config.max_quarantined_size = largest;
    branch().Configure(&root_->quarantine_stats, config);
  }
  QuarantineBranch& branch() { return root_->root_quarantine_branch; }
  // The branch needs the bucket index the root itself would pick, so it is derived from the span's
  // slot size with the root's bucket distribution; a 64-byte slot gives (64 - 1) / 16 = 3.
  void Quarantine(void* slot) {
    SlotSpan* span = root_->SlotSpanOf(reinterpret_cast<uintptr_t>(slot));
    const size_t index =
        BucketIndexForSize(span->bucket->slot_size, root_->bucket_distribution);
    branch().Quarantine(slot, span, index, span->bucket->slot_size);
  }

  std::unique_ptr<AllocatorRoot> root_ =
      std::make_unique<AllocatorRoot>(AllocatorRootOptions());
};

TEST_F(QuarantineTest, NoCapacityMissesAndFreesAtOnce) {
  // With a capacity of zero no slot fits, so the branch counts a miss and frees the slot at once.
  Configure(0);
  void* slot = root_->Allocate(64);
  Quarantine(slot);
  EXPECT_EQ(root_->quarantine_stats.miss_count, 1u);
  EXPECT_EQ(branch().entry_count(), 0u);
  EXPECT_EQ(root_->allocated_bytes, 0u);
}

TEST_F(QuarantineTest, FullBranchEvictsAnOlderEntry) {
  Configure(1000);
  std::vector<void*> slots;
  for (int i = 0; i < 16; ++i) {
    slots.push_back(root_->Allocate(64));
  }
  for (int i = 0; i < 15; ++i) {
    Quarantine(slots[i]);
  }
  EXPECT_EQ(branch().size_in_bytes(), 960u);
  EXPECT_EQ(root_->allocated_bytes, 16u * 64);
  // 960 > 1000 - 64: one older entry goes before the 16th comes in.
  Quarantine(slots[15]);
  EXPECT_EQ(branch().entry_count(), 15u);
  EXPECT_EQ(branch().size_in_bytes(), 960u);
  // The evicted slot is really freed, so only 15 of the 16 slots still count as allocated.
  EXPECT_EQ(root_->allocated_bytes, 15u * 64);
  EXPECT_EQ(root_->quarantine_stats.cumulative_count, 16u);
  EXPECT_EQ(root_->quarantine_stats.count, 15u);
  branch().ReleaseAll();
  EXPECT_EQ(root_->allocated_bytes, 0u);
  EXPECT_EQ(root_->quarantine_stats.size_in_bytes, 0u);
}

TEST_F(QuarantineTest, LargerSlotsAreFreedWithoutAMiss) {
  // The 1000-byte slot is above the 256-byte limit, so it is freed directly and, unlike the
  // zero-capacity case, is not counted as a miss.
  Configure(1 << 20, 0, 256);
  Quarantine(root_->Allocate(1000));
  EXPECT_EQ(root_->quarantine_stats.miss_count, 0u);
  EXPECT_EQ(branch().entry_count(), 0u);
  EXPECT_EQ(root_->allocated_bytes, 0u);
}

TEST_F(QuarantineTest, ZappedSlotReadsCdUntilReleased) {
  Configure(1 << 20, 1);
  auto* slot = static_cast<unsigned char*>(root_->Allocate(48));
  root_->Allocate(48);  // Keeps the span committed after the release.
  Quarantine(slot);
  for (int i = 0; i < 48; ++i) {
    ASSERT_EQ(slot[i], 0xCD);
  }
  branch().ReleaseAll();
  EXPECT_NE(slot[0], 0xCD);  // The freelist entry.
}

TEST(QuarantineScopeTest, OutermostScopeEmptiesTheThreadBranch) {
  std::thread([] {
    // These options give the thread's cache its own enabled branch, so Quarantine below goes there
    // rather than to the root-wide branch.
    static AllocatorRoot* const root = [] {
      AllocatorRootOptions options;
      options.thread_cache_enabled = 1;
      options.thread_cache_slot = 2;
      options.per_thread_quarantine.enabled = 1;
      options.per_thread_quarantine.capacity_in_bytes = 1 << 20;
      return new AllocatorRoot(options);
    }();
    void* slot = root->Allocate(64);
    ThreadCache* cache = GetThreadCache(root);
    ASSERT_NE(cache, nullptr);
    QuarantineBranch& branch = cache->quarantine;
    // Two nested scopes raise the depth to 2, so leaving the inner one must keep the entry.
    branch.EnterScope();
    branch.EnterScope();
    SlotSpan* span = root->SlotSpanOf(reinterpret_cast<uintptr_t>(slot));
    branch.Quarantine(slot, span, 3, 64);
    EXPECT_EQ(branch.entry_count(), 1u);
    branch.LeaveScope();
    EXPECT_EQ(branch.entry_count(), 1u);
    // The bucket's cached count is read before the outermost LeaveScope so that the release can be
    // measured against it.
    const uint8_t cached = cache->buckets[3].count;
    branch.LeaveScope();
    EXPECT_EQ(branch.entry_count(), 0u);
    // Small slots go back through the thread cache.
    EXPECT_EQ(cache->buckets[3].count, cached + 1);
    branch.LeaveScope();  // At depth 0: nothing.
  }).join();
}

}  // namespace
}  // namespace base::allocator
