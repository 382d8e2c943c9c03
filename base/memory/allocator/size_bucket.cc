/*
 * Builds the size-class table. It gives a bucket's slot size from its index, the fixed-point
 * reciprocal that turns a span offset into a slot index, and the number of pages per span. The
 * bucket's word packs the page count with its count of full spans, and Initialize ties these
 * together for one bucket.
 */
#include "base/memory/allocator/size_bucket.h"

#include "base/memory/allocator/allocator_check.h"
#include "base/memory/allocator/slot_span.h"

namespace base::allocator {

namespace {

constinit SlotSpan g_sentinel_slot_span = {};

}  // namespace

SlotSpan* SentinelSlotSpan() { return &g_sentinel_slot_span; }

uint64_t SlotSizeReciprocal(uint32_t slot_size) {
  // Rounds 2^42 / slot_size up, so that SlotIndexOf can divide by multiplying and shifting.
  return ((uint64_t{1} << SizeBucket::kReciprocalShift) - 1) / slot_size + 1;
}

uint32_t BucketSlotSize(size_t index) {
  if (index < 16) {
    return static_cast<uint32_t>((index + 1) * 16);
  }
  // Eight sizes per power of two past 256: index 16 gives (73 % 8 + 8) << (9 - 4) = 288, and index
  // 110 gives 15 << 16 = 0xF0000.
  return static_cast<uint32_t>(((index + 57) % 8 + 8)
                               << ((index + 57) / 8 - 4));
}

uint8_t ChooseSystemPagesPerSlotSpan(size_t size) {
  if (size > 65536) {
    ALLOCATOR_CHECK((size & 0xFF00000) == 0);
    return static_cast<uint8_t>(size / kSystemPageSize);
  }
  // Waste: the tail that no slot fits, plus unused system pages of the last
  // partition page (weighted, since they cost address space and metadata).
  uint8_t best = 0;
  double best_ratio = 1.0;
  // For 48 bytes, 3 pages waste 8 weighted bytes of 12288, but 12 pages hold exactly 1024 slots
  // and win with ratio 0. Sixteen pages leave 16 bytes over, so 12 is kept.
  for (size_t pages = 3; pages <= 15; ++pages) {
    size_t bytes = pages * kSystemPageSize;
    size_t unused = (4 - pages % 4) % 4;
    double ratio = static_cast<double>(bytes % size + 8 * unused) / bytes;
    if (ratio < best_ratio) {
      best_ratio = ratio;
      best = static_cast<uint8_t>(pages);
    }
  }
  double ratio16 = static_cast<double>(65536 % size) / 65536;
  if (ratio16 < best_ratio) {
    best = 16;
  }
  return best;
}

void SizeBucket::Initialize(uint32_t size) {
  slot_size = size;
  slot_size_reciprocal = SlotSizeReciprocal(size);
  active_head = SentinelSlotSpan();
  empty_head = nullptr;
  decommitted_head = nullptr;
  uint8_t pages = ChooseSystemPagesPerSlotSpan(size);
  ALLOCATOR_CHECK(pages != 0);
  pages_and_full_count = pages;
  const size_t slots = slots_per_span();
  if (size > 65536) {
    ALLOCATOR_CHECK(size % kSystemPageSize == 0 && slots == 1);
    single_slot = 1;
  } else if (size >= 32769) {
    single_slot = (slots == 1 && pages >= 5) ? 1 : 0;
  } else {
    single_slot = 0;
  }
}

void SizeBucket::AddFullSpan() {
  ALLOCATOR_CHECK(full_span_count() < 0xFFFFFF);
  pages_and_full_count += 256;
}

void SizeBucket::RemoveFullSpan() {
  ALLOCATOR_CHECK(full_span_count() != 0);
  pages_and_full_count -= 256;
}

size_t SizeBucket::span_bytes() const {
  size_t bytes = size_t{pages_per_span()} * kSystemPageSize;
  return (bytes + kPartitionPageSize - 1) & ~(kPartitionPageSize - 1);
}

}  // namespace base::allocator
