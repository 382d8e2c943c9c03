/*
 * Parses a PE base-relocation table into references and writes entries back. FindPeRelocBlocks
 * checks that the blocks tile the region and lists their offsets. The unit reader starts in the
 * block holding the lower bound and walks 2-byte entries through the blocks that follow, up to the
 * clamped upper bound. The reference reader keeps units of one type whose target converts to an
 * offset below its bound. The writer finds an entry's block in the same offset list and rebuilds
 * the entry from the target's RVA.
 */
#include "components/zucc/reloc_win32.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/logging.h"

namespace zucc {

namespace {

uint32_t ReadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

bool FindPeRelocBlocks(ByteView image, ImageRegion region,
                       std::vector<ImageOffset>& block_offsets) {
  CHECK(image.covers(region.offset, region.size));
  CHECK(region.size < kImageOffsetBound);
  block_offsets.clear();
  uint64_t pos = region.offset;
  uint64_t remaining = region.size;
  while (remaining >= 8) {
    // The offset is pushed before the size check, so on failure the list ends with the bad block.
    block_offsets.push_back(static_cast<ImageOffset>(pos));
    const uint32_t size = ReadU32(image.data() + pos + 4);
    if (size < 8 || size % 4 != 0 || size > remaining) return false;
    pos += size;
    remaining -= size;
  }
  // Trailing bytes too few for a header make this fail, as with a region 4 bytes longer than its
  // blocks.
  return remaining == 0;
}

PeRelocUnitReader::PeRelocUnitReader(
    ByteView image, ImageRegion region,
    const std::vector<ImageOffset>& block_offsets, ImageOffset lower,
    ImageOffset upper)
    : image_(image) {
  CHECK(lower <= upper);
  const uint64_t region_end = region.offset + region.size;
  const uint64_t lo = std::clamp<uint64_t>(lower, region.offset, region_end);
  end_ = std::clamp<uint64_t>(upper, region.offset, region_end);
  if (block_offsets.empty()) return;
  auto it = std::upper_bound(block_offsets.begin(), block_offsets.end(), lo);
  if (it != block_offsets.begin()) --it;
  if (!LoadBlock(*it)) return;
  const uint64_t entries_start = static_cast<uint64_t>(*it) + 8;
  // The skip is rounded up to even so an entry cut by lo is skipped: a block at 0x100 with lo
  // 0x109 skips 2 bytes and starts at 0x10A.
  if (lo > entries_start) entries_.Skip((lo - entries_start + 1) & ~1ull);
}

bool PeRelocUnitReader::LoadBlock(uint64_t block_offset) {
  entries_ = ByteCursor();
  // The load needs the 8-byte header and one 2-byte entry before end_. Resetting first means a
  // failed load leaves none of the old block's entries.
  if (block_offset > end_ || end_ - block_offset < 10) return false;
  const uint8_t* header = image_.data() + block_offset;
  const uint32_t size = ReadU32(header + 4);
  if (size < 8 || size % 2 != 0) return false;
  // Entries are not cut at the walk's end, but never pass the image's.
  if (!image_.covers(block_offset, size)) return false;
  page_rva_ = ReadU32(header);
  entries_ = ByteCursor(image_.sub(block_offset + 8, size - 8));
  return true;
}

std::optional<PeRelocUnit> PeRelocUnitReader::Next() {
  while (entries_.size() < 2) {
    if (entries_.remaining().data() == nullptr) return std::nullopt;
    // The next block starts where this one's entries end, so blocks without entries are crossed by
    // this loop.
    const uint64_t next = entries_.remaining().end() - image_.data();
    if (!LoadBlock(next)) return std::nullopt;
  }
  const uint64_t location = entries_.remaining().data() - image_.data();
  if (location > end_ || end_ - location < 2) return std::nullopt;
  uint16_t entry = 0;
  entries_.GetValue(&entry);
  return PeRelocUnit{static_cast<uint16_t>(entry >> 12),
                     static_cast<ImageOffset>(location),
                     page_rva_ + (entry & 0xFFFu)};
}

std::optional<Reference> PeRelocReader::Next() {
  while (auto unit = units_.Next()) {
    if (unit->type != reloc_type_) continue;
    const ImageOffset target = target_lookup_.Convert(unit->target);
    // target_bound_ is exclusive: with 0x3FD, the last target kept is 0x3FC.
    if (target == kInvalidImageOffset || target >= target_bound_) continue;
    return Reference{unit->location, target};
  }
  return std::nullopt;
}

void PeRelocWriter::Put(Reference reference) {
  const uint64_t location = reference.location;
  if (location < region_.offset || location >= region_.offset + region_.size ||
      !image_.covers(location, 2)) {
    return;
  }
  auto it = std::upper_bound(block_offsets_.begin(), block_offsets_.end(),
                             reference.location);
  if (it == block_offsets_.begin()) return;
  const ImageOffset block = *(it - 1);
  if (!image_.covers(block, 8) || location < block + 8ull) return;
  const Rva page_rva = ReadU32(image_.data() + block);
  const Rva target = target_lookup_.Convert(reference.target);
  // The target must lie in the block's 4 KiB page. For page 0x200 and target 0x50, low is 0xE50,
  // and 0x1050 differs from 0x50, so nothing is written.
  const uint32_t low = (target - page_rva) & 0xFFFu;
  if (page_rva + low != target) {
    char hex[9];
    std::snprintf(hex, sizeof(hex), "%08X", reference.location);
    LOG(ERROR) << "Invalid RVA at " << hex << ".";
    return;
  }
  // Location 0x10A, page 0, target 0x3F0 and type 3 give 0x33F0.
  const uint16_t entry = static_cast<uint16_t>((reloc_type_ << 12) | low);
  std::memcpy(image_.data() + location, &entry, 2);
}

}  // namespace zucc
