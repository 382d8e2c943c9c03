/*
 * Tests of AllocatorRoot's setup and span bookkeeping. The fixture's Allocate and Free mimic the
 * fast paths under the root lock: they pop or push the freelist and call AllocNewSlotSpan,
 * ProvisionMoreSlotsAndAllocOne and OnFreeSlow directly. This lets the tests watch spans move
 * between the active, full, empty and decommitted states. DirectMapTest does the same for direct
 * maps through AllocateDirectMap. The checks read the root's counters, bucket lists, empty ring
 * and pool offset table.
 */
#include "base/memory/allocator/allocator_root.h"

#include <cstring>
#include <memory>
#include <vector>

#include "base/memory/allocator/address_pool_manager.h"
#include "base/memory/allocator/address_space.h"
#include "base/memory/allocator/direct_map.h"
#include "base/memory/allocator/freelist_entry.h"
#include "gtest/gtest.h"

namespace base::allocator {
namespace {

// Hands out and takes back slots the way the allocation paths do, so that
// the span machinery can be driven without them.
class RootTest : public testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh root with default options, so it lands in the regular pool.
    root_ = std::make_unique<AllocatorRoot>(AllocatorRootOptions());
  }

  void* Allocate(size_t index) {
    AllocatorLockGuard guard(root_->lock);
    SizeBucket* bucket = root_->bucket(index);
    SlotSpan* span = bucket->active_head;
    // SetNewActiveSlotSpan is tried first, and a new span is taken only when it finds no usable
    // span.
    if (!span->freelist_head && !bucket->SetNewActiveSlotSpan()) {
      span = root_->AllocNewSlotSpan(bucket, kPartitionPageSize, 0);
      bucket->active_head = span;
    }
    // Re-read, because SetNewActiveSlotSpan may have installed a different head.
    span = bucket->active_head;
    EXPECT_TRUE(AllocatorRoot::IsValidMetadataPage(span));
    // A span with no free entries still has unprovisioned slots; provisioning commits pages and
    // returns the first new slot.
    if (!span->freelist_head) {
      return root_->ProvisionMoreSlotsAndAllocOne(span, 0);
    }
    auto* slot = static_cast<FreelistEntry*>(span->freelist_head);
    // Freelist links are stored encoded; decoding needs the entry's address, its shadow word and
    // the slot size.
    span->freelist_head = reinterpret_cast<void*>(
        DecodeFreelistNext(reinterpret_cast<uintptr_t>(slot), slot->next,
                           slot->shadow, bucket->slot_size));
    span->set_num_allocated_slots(span->num_allocated_slots() + 1);
    return slot;
  }

  void Free(void* slot) {
    AllocatorLockGuard guard(root_->lock);
    SlotSpan* span = root_->SlotSpanOf(reinterpret_cast<uintptr_t>(slot));
    WriteFreelistEntry(slot, reinterpret_cast<uintptr_t>(span->freelist_head));
    span->freelist_head = slot;
    // A pushed slot breaks address order, so the span's sorted flag is cleared.
    span->set_freelist_sorted(false);
    span->set_num_allocated_slots(span->num_allocated_slots() - 1);
    // Only these two cases change the span's lists, so only they go through OnFreeSlow.
    if (span->is_full() || span->num_allocated_slots() == 0) {
      span->OnFreeSlow();
    }
  }

  SlotSpan* SpanOf(void* slot) {
    return root_->SlotSpanOf(reinterpret_cast<uintptr_t>(slot));
  }

  std::unique_ptr<AllocatorRoot> root_;
};

TEST_F(RootTest, InitializedRootUsesTheRegularPool) {
  const AddressSpaceLayout& layout = GetAddressSpaceLayout();
  EXPECT_EQ(root_->initialized, 1);
  EXPECT_EQ(root_->pool, kRegularPool);
  EXPECT_EQ(root_->pool_base, layout.regular_pool_base);
  EXPECT_EQ(root_->pool_base_mask, kPoolBaseMask);
  EXPECT_EQ(root_->extras, 0u);
  EXPECT_EQ(root_->metadata_offset, layout.metadata_offsets[kRegularPool]);
  EXPECT_EQ(root_->cookie, ~reinterpret_cast<uint64_t>(root_.get()));
  EXPECT_EQ(root_->free_checks_size_hint, 1);
  EXPECT_EQ(root_->bucket(kDirectMapBucketIndex)->active_head,
            SentinelSlotSpan());
  EXPECT_EQ(root_->bucket(kDirectMapBucketIndex)->slot_size, 0u);
  for (size_t i = 0; i < kNumBuckets; ++i) {
    EXPECT_EQ(root_->bucket(i)->slot_size, BucketSlotSize(i));
  }
  // The pools are laid out once, 32 GiB-aligned, pool 2 right after pool 1.
  EXPECT_EQ(layout.regular_pool_base & ((32ull << 30) - 1), 0u);
  EXPECT_EQ(layout.ref_counted_pool_base, layout.regular_pool_base + kPoolSize);
}

// Initialize has already run in SetUp, so these options must be ignored.
TEST_F(RootTest, SecondInitializeChangesNothing) {
  AllocatorRootOptions other;
  other.slot_ref_counts = 1;
  other.zero_freed_slots = 1;
  root_->Initialize(other);
  EXPECT_EQ(root_->pool, kRegularPool);
  EXPECT_EQ(root_->slot_ref_counts, 0);
  EXPECT_EQ(root_->zero_freed_slots, 0);
}

TEST_F(RootTest, RefCountOptionSelectsTheSecondPoolAndExtras) {
  AllocatorRootOptions options;
  options.slot_ref_counts = 1;
  options.extra_extras = 8;
  AllocatorRoot root(options);
  EXPECT_EQ(root.pool, kRefCountedPool);
  EXPECT_EQ(root.extras, 12u);
  EXPECT_EQ(root.pool_base, GetAddressSpaceLayout().ref_counted_pool_base);
  // The internal root is a separate root built with default options, and each call returns the
  // same pointer.
  EXPECT_EQ(GetInternalAllocatorRoot()->pool, kRegularPool);
  EXPECT_EQ(GetInternalAllocatorRoot(), GetInternalAllocatorRoot());
}

TEST_F(RootTest, FirstSpanOfASuperPageAndItsFirstSlot) {
  void* slot = Allocate(0);
  const uintptr_t address = reinterpret_cast<uintptr_t>(slot);
  const uintptr_t super_page = address & ~kSuperPageOffsetMask;
  // The first partition page of a super page is not handed out as slot space, so the first slot
  // starts one partition page in.
  EXPECT_EQ(address, super_page + kPartitionPageSize);
  // The last partition page is also kept out of the usable range.
  EXPECT_EQ(root_->current_super_page_end,
            super_page + kSuperPageSize - kPartitionPageSize);
  EXPECT_EQ(
      root_
          ->pool_offset_table[(super_page - root_->pool_base) / kSuperPageSize],
      kOffsetTableSlotSpans);

  SlotSpan* span = SpanOf(slot);
  EXPECT_EQ(span->SlotSpanStart(), address);
  EXPECT_EQ(AllocatorRoot::FromSlotSpan(span), root_.get());
  // One 4 KiB page committed: the slot handed out, 255 more linked.
  EXPECT_EQ(span->num_allocated_slots(), 1u);
  // 16-byte slots: one 4 KiB page holds 256 of the span's 1024 slots, so 768 stay unprovisioned.
  EXPECT_EQ(span->num_unprovisioned_slots(), 1024u - 256u);
  EXPECT_TRUE(span->freelist_sorted());
  EXPECT_EQ(span->freelist_head, static_cast<char*>(slot) + 16);
  EXPECT_EQ(root_->committed_bytes, 4096u);
  size_t linked = 0;
  for (uintptr_t e = reinterpret_cast<uintptr_t>(span->freelist_head); e;
       ++linked) {
    auto* entry = reinterpret_cast<FreelistEntry*>(e);
    e = DecodeFreelistNext(e, entry->next, entry->shadow, 16);
  }
  EXPECT_EQ(linked, 255u);
  // Every partition page of the span leads back to it.
  PartitionPageEntry* entry =
      PartitionPageEntryOf(address, root_->metadata_offset);
  EXPECT_EQ(entry[0].offset, 0x40);
  // 0x3FF0 is the last 16-byte slot of the 16 KiB span, and it maps to the same span.
  EXPECT_EQ(SpanOf(static_cast<char*>(slot) + 0x3FF0), span);
}

TEST_F(RootTest, ProvisioningCommitsPagesOneSlotAtATime) {
  constexpr size_t kIndex = 2;  // 48-byte slots: 85 fit the first page.
  std::vector<char*> slots;
  for (int i = 0; i < 86; ++i) {
    slots.push_back(static_cast<char*>(Allocate(kIndex)));
  }
  SlotSpan* span = SpanOf(slots[0]);
  const uintptr_t start = span->SlotSpanStart();
  // Slot 85 covers bytes 4080 to 4127, so serving it commits a second page: 8192 bytes in all.
  EXPECT_EQ(root_->committed_bytes, 8192u);
  // The 86th slot straddles the first two pages; the second page's
  // commit links the slots that lie wholly below its end.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(slots[85]), start + 85 * 48);
  std::memset(slots[85], 0xAB, 48);
  EXPECT_EQ(span->num_allocated_slots(), 86u);
  // 8192 / 48 = 170 slots lie wholly inside two pages, leaving 1024 - 170 unprovisioned.
  EXPECT_EQ(span->num_unprovisioned_slots(), 1024u - 170u);
  EXPECT_EQ(span->freelist_head, slots[85] + 48);
}

TEST_F(RootTest, ForeignMetadataPageIsRefused) {
  SlotSpan* span = SpanOf(Allocate(0));
  ASSERT_TRUE(AllocatorRoot::IsValidMetadataPage(span));
  // The metadata page is 4 KiB-aligned and its first word names the owner.
  auto** owner = reinterpret_cast<AllocatorRoot**>(
      reinterpret_cast<uintptr_t>(span) & ~uintptr_t{4095});
  AllocatorRoot other_root;  // Never initialised: its cookie is 0.
  *owner = &other_root;
  EXPECT_FALSE(AllocatorRoot::IsValidMetadataPage(span));
  *owner = root_.get();
  // One flipped cookie bit is enough to refuse the page; the bit is restored afterwards.
  root_->cookie ^= 1;
  EXPECT_FALSE(AllocatorRoot::IsValidMetadataPage(span));
  root_->cookie ^= 1;
}

TEST_F(RootTest, SpanMovesBetweenActiveFullEmptyAndDecommitted) {
  constexpr size_t kIndex = 47;  // 4096-byte slots, 4 per span.
  SizeBucket* bucket = root_->bucket(kIndex);
  // Enough live memory that the one-eighth limit stays out of play.
  for (int i = 0; i < 100; ++i) {
    Allocate(63);
  }
  void* slots[5];
  for (void*& slot : slots) {
    slot = Allocate(kIndex);
  }
  SlotSpan* first = SpanOf(slots[0]);
  SlotSpan* second = SpanOf(slots[4]);
  ASSERT_NE(first, second);
  // Four slots fill the first span, so the fifth allocation opened a second span, which became the
  // head.
  EXPECT_TRUE(first->is_full());
  EXPECT_EQ(bucket->full_span_count(), 1u);
  EXPECT_EQ(bucket->active_head, second);

  // A free in a full span makes it the active head again.
  Free(slots[1]);
  EXPECT_FALSE(first->is_full());
  EXPECT_EQ(bucket->full_span_count(), 0u);
  EXPECT_EQ(bucket->active_head, first);
  EXPECT_EQ(first->next_span, second);

  // The second span empties while not the head: it stays on the active
  // list until a walk sorts it out.
  Free(slots[4]);
  EXPECT_EQ(second->num_allocated_slots(), 0u);
  // Only one page of the second span was committed, hence 4096 empty bytes.
  EXPECT_TRUE(second->in_empty_ring());
  EXPECT_EQ(bucket->empty_head, nullptr);
  EXPECT_EQ(root_->empty_committed_bytes, 4096u);

  // Emptying the head walks the list: both spans go to the empty list.
  Free(slots[0]);
  Free(slots[2]);
  Free(slots[3]);
  // No span is left with free slots, so the head falls back to the sentinel.
  EXPECT_EQ(bucket->active_head, SentinelSlotSpan());
  EXPECT_EQ(bucket->empty_head, second);
  EXPECT_EQ(second->next_span, first);

  const uint64_t committed = root_->committed_bytes;
  root_->DecommitAllEmptySlotSpans();
  EXPECT_EQ(root_->empty_committed_bytes, 0u);
  // Five pages go: the first span's four and the second span's one.
  EXPECT_EQ(root_->committed_bytes, committed - 5 * 4096);
  EXPECT_EQ(first->freelist_head, nullptr);
  // A decommitted span has neither a freelist nor unprovisioned slots until it is reused.
  EXPECT_EQ(first->num_unprovisioned_slots(), 0u);
  EXPECT_FALSE(first->in_empty_ring());

  // A decommitted span is reused from its first slot again.
  AllocatorLockGuard guard(root_->lock);
  EXPECT_EQ(bucket->empty_head, second);
  EXPECT_EQ(second->freelist_head, nullptr);
  // Reinstates the decommitted span by hand as the bucket's only active span with every slot
  // unprovisioned, as reuse does.
  bucket->empty_head = nullptr;
  first->set_num_unprovisioned_slots(
      static_cast<uint32_t>(bucket->slots_per_span()));
  first->next_span = nullptr;
  bucket->active_head = first;
  EXPECT_EQ(root_->ProvisionMoreSlotsAndAllocOne(first, 0),
            reinterpret_cast<void*>(first->SlotSpanStart()));
  EXPECT_EQ(first->num_allocated_slots(), 1u);
  // With 4096-byte slots each committed page provisions exactly one slot, so 3 of 4 remain.
  EXPECT_EQ(first->num_unprovisioned_slots(), 3u);
}

TEST_F(RootTest, SeventeenthEmptySpanEvictsTheOldest) {
  constexpr size_t kIndex = 63;  // 16 KiB slots, one per span.
  // Enough live memory that the one-eighth limit stays out of play.
  std::vector<void*> live;
  for (int i = 0; i < 200; ++i) {
    live.push_back(Allocate(kIndex));
  }
  for (int i = 0; i < 16; ++i) {
    Free(live[i]);
  }
  SlotSpan* oldest = SpanOf(live[0]);
  // While in the ring an empty span keeps its committed pages and freelist.
  EXPECT_NE(oldest->freelist_head, nullptr);
  EXPECT_EQ(root_->empty_committed_bytes, 16u * 16384);
  Free(live[16]);
  // The seventeenth empty span pushes the oldest out of the ring, and the oldest is decommitted.
  EXPECT_EQ(oldest->freelist_head, nullptr);
  EXPECT_FALSE(oldest->in_empty_ring());
  // The ring wrapped: the newest span took the slot at index 0 that the oldest held.
  EXPECT_EQ(root_->empty_ring[0], SpanOf(live[16]));
  // One span left and one came in, so the empty total stays at 16 spans.
  EXPECT_EQ(root_->empty_committed_bytes, 16u * 16384);
}

TEST_F(RootTest, TooManyEmptyBytesAreDecommittedDownToTheLimit) {
  constexpr size_t kIndex = 63;
  std::vector<void*> live;
  for (int i = 0; i < 20; ++i) {
    live.push_back(Allocate(kIndex));
  }
  // 20 spans of 16 KiB: the limit is 40 KiB, so the third empty span
  // tips it over and the ring is drained down to min(40 KiB, 24 KiB).
  Free(live[0]);
  Free(live[1]);
  // 32 KiB is still under the 40 KiB limit, so nothing is decommitted yet.
  EXPECT_EQ(root_->empty_committed_bytes, 2u * 16384);
  // The third span raises the total to 48 KiB; the two oldest are decommitted, leaving 16 KiB.
  Free(live[2]);
  EXPECT_LE(root_->empty_committed_bytes, 24u * 1024);
  EXPECT_EQ(SpanOf(live[0])->freelist_head, nullptr);
  EXPECT_EQ(SpanOf(live[1])->freelist_head, nullptr);
  // The newest empty span survives the drain.
  EXPECT_NE(SpanOf(live[2])->freelist_head, nullptr);
}

class DirectMapTest : public RootTest {
 protected:
  SlotSpan* Map(size_t raw) {
    AllocatorLockGuard guard(root_->lock);
    // Partition-page alignment is the ordinary case; the returned span has its slot still on the
    // freelist.
    SlotSpan* span = root_->AllocateDirectMap(0, raw, kPartitionPageSize);
    // Hand the slot out, as the slow path does.
    span->freelist_head = nullptr;
    span->set_num_allocated_slots(1);
    span->raw_size() = raw;
    return span;
  }
  size_t TableIndex(uintptr_t address) {
    return (address - root_->pool_base) / kSuperPageSize;
  }
};

TEST_F(DirectMapTest, OneMebibyteTakesOneSuperPage) {
  SlotSpan* span = Map(1 << 20);
  const uintptr_t slot = span->SlotSpanStart();
  const uintptr_t reservation = slot - kPartitionPageSize;
  // The reservation starts on a super-page boundary, and the slot follows its first partition
  // page.
  EXPECT_EQ(reservation & kSuperPageOffsetMask, 0u);
  DirectMapMetadata* metadata = DirectMapMetadata::FromSlotSpan(span);
  EXPECT_EQ(metadata->extent.reservation_size, kSuperPageSize);
  EXPECT_EQ(metadata->extent.padding, 0u);
  EXPECT_TRUE(metadata->bucket.is_direct_mapped());
  EXPECT_TRUE(span->stores_raw_size());
  EXPECT_EQ(root_->direct_map_list, &metadata->extent);
  EXPECT_EQ(root_->committed_bytes, 1u << 20);
  // Offset-table entries count super pages back to the reservation start; the super page after the
  // reservation stays not in use.
  EXPECT_EQ(root_->pool_offset_table[TableIndex(reservation)], 0);
  EXPECT_EQ(root_->pool_offset_table[TableIndex(reservation) + 1],
            kOffsetTableNotInUse);
  EXPECT_EQ(root_->SlotSpanOf(slot), span);
  EXPECT_TRUE(AllocatorRoot::IsValidMetadataPage(span));
  // Writing the last byte shows the whole megabyte is committed.
  static_cast<char*>(reinterpret_cast<void*>(slot))[(1 << 20) - 1] = 1;

  // Freeing gives the whole reservation back to the pool.
  AddressPool& pool = AddressPoolManager::GetInstance().GetPool(kRegularPool);
  {
    AllocatorLockGuard guard(root_->lock);
    WriteFreelistEntry(reinterpret_cast<void*>(slot), 0);
    span->freelist_head = reinterpret_cast<void*>(slot);
    span->set_num_allocated_slots(0);
    // With the count at zero, OnFreeSlow releases the direct map: list entry, counters, offset
    // table and pool reservation.
    span->OnFreeSlow();
  }
  EXPECT_EQ(root_->direct_map_list, nullptr);
  EXPECT_EQ(root_->committed_bytes, 0u);
  EXPECT_EQ(root_->direct_map_reserved_bytes, 0u);
  EXPECT_EQ(root_->pool_offset_table[TableIndex(reservation)],
            kOffsetTableNotInUse);
  EXPECT_FALSE(pool.IsMarkedForTesting(TableIndex(reservation)));
  // The pool's search hint moves down to at most the freed super page, so the space can be found
  // again.
  EXPECT_LE(pool.first_free_hint(), TableIndex(reservation));
}

TEST_F(DirectMapTest, TwoMebibytesTakeTwoSuperPages) {
  SlotSpan* span = Map(2 << 20);
  // 2 MiB plus the leading partition page does not fit one 2 MiB super page, so 4 MiB is reserved.
  const uintptr_t reservation = span->SlotSpanStart() - kPartitionPageSize;
  EXPECT_EQ(DirectMapMetadata::FromSlotSpan(span)->extent.reservation_size,
            4u << 20);
  EXPECT_EQ(root_->pool_offset_table[TableIndex(reservation)], 0);
  // The second super page's entry is 1: one super page back to the reservation start.
  EXPECT_EQ(root_->pool_offset_table[TableIndex(reservation) + 1], 1);
}

TEST_F(DirectMapTest, ResizesInPlaceWithinItsReservation) {
  SlotSpan* span = Map(1 << 20);
  char* slot = reinterpret_cast<char*>(span->SlotSpanStart());
  slot[100] = 7;
  {
    AllocatorLockGuard guard(root_->lock);
    // 1.5 MiB still fits the 2 MiB reservation after its first partition page, so this call
    // succeeds; a full 2 MiB cannot fit.
    EXPECT_TRUE(root_->TryResizeDirectMapInPlace(span, 3 << 19));
    EXPECT_FALSE(root_->TryResizeDirectMapInPlace(span, 2 << 20));
  }
  EXPECT_EQ(span->bucket->slot_size, 3u << 19);
  EXPECT_EQ(span->raw_size(), 3u << 19);
  EXPECT_EQ(root_->committed_bytes, 3u << 19);
  // Growth committed the new pages and kept the old contents.
  slot[(3 << 19) - 1] = 1;  // The grown pages are usable.
  EXPECT_EQ(slot[100], 7);
  {
    AllocatorLockGuard guard(root_->lock);
    EXPECT_TRUE(root_->TryResizeDirectMapInPlace(span, 1 << 20));
    // Small enough for a bucket: not a direct map any more.
    EXPECT_FALSE(root_->TryResizeDirectMapInPlace(span, 0xF0000));
  }
  EXPECT_EQ(root_->committed_bytes, 1u << 20);

  SlotSpan* big = Map(3 << 20);
  AllocatorLockGuard guard(root_->lock);
  // A 4 MiB reservation is over 1.25 times the 2 MiB a 1 MiB map needs.
  EXPECT_FALSE(root_->TryResizeDirectMapInPlace(big, 1 << 20));
}

// A stack SlotSpan with only its bucket set is enough here, since only slot sizes are compared.
TEST_F(RootTest, ReallocStaysInPlaceWithinTheSameSlotSize) {
  SlotSpan span = {};
  span.bucket = root_->bucket(BucketIndexForSize(300, 0));
  ASSERT_EQ(span.bucket->slot_size, 320u);
  // 310 bytes still fit the 320-byte slot, so this call stays in place; 330 needs a larger bucket.
  EXPECT_TRUE(root_->TryReallocInPlace(nullptr, &span, 310));
  EXPECT_FALSE(root_->TryReallocInPlace(nullptr, &span, 330));
}

}  // namespace
}  // namespace base::allocator
