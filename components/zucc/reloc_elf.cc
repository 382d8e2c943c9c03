/*
 * Reads and rewrites ELF relocation entries as references. The sections must be sorted and
 * disjoint. The reader binary-searches them to turn the bounds into whole-entry limits, then walks
 * entries from a cursor across sections. It yields each entry of the wanted type whose r_offset
 * names an address inside the image. The writer stores a target's RVA back into an entry's
 * r_offset field.
 */
#include "components/zucc/reloc_elf.h"

#include <algorithm>
#include <cstring>

#include "base/logging.h"

namespace zucc {

namespace {

uint64_t RoundUp(uint64_t value, uint64_t unit) {
  return unit == 0 ? value : (value + unit - 1) / unit * unit;
}

}  // namespace

void PruneElfRelocSections(std::vector<ElfRelocSection>& sections) {
  size_t kept = 0;
  uint64_t end = 0;
  for (const ElfRelocSection& s : sections) {
    // Example: of [0,0x20), [0x10,0x30) and [0x20,0x28), the first and third are kept, because the
    // second starts inside the first.
    if (s.region.size == 0 || s.region.offset < end) continue;
    end = s.region.offset + s.region.size;
    sections[kept++] = s;
  }
  sections.resize(kept);
}

ElfRelocReader::ElfRelocReader(ByteView image, AddressSize address_size,
                               const std::vector<ElfRelocSection>& sections,
                               uint32_t reloc_type, ImageOffset lower,
                               ImageOffset upper,
                               const RvaTranslator& translator)
    : image_(image),
      address_size_(address_size),
      reloc_type_(reloc_type),
      sections_(sections),
      upper_(upper),
      target_lookup_(translator) {
  CHECK(!sections.empty());
  CHECK(lower <= upper);
  auto last_at_or_below = [&](uint64_t bound) {
    auto it = std::upper_bound(sections.begin(), sections.end(), bound,
                               [](uint64_t b, const ElfRelocSection& s) {
                                 return b < s.region.offset;
                               });
    // Returns the last section starting at or before bound, or the first section when bound lies
    // before all of them.
    return it == sections.begin() ? sections.begin() : it - 1;
  };
  current_ = last_at_or_below(lower);
  cursor_ = current_->region.offset;
  if (cursor_ < lower) {
    // Only whole entries are read. A section at 0x100 with 24-byte entries and lower 0x110 starts
    // at 0x118, skipping the entry that lower cuts.
    cursor_ += RoundUp(lower - cursor_, current_->entry_size);
  }
  auto up = last_at_or_below(upper);
  if (up->region.offset <= upper &&
      upper - up->region.offset < up->region.size) {
    // An upper bound inside a section is raised to the end of the entry it cuts, so that entry is
    // read: offset 0x100, 24-byte entries and upper 0x110 give 0x118.
    upper_ =
        up->region.offset + RoundUp(upper - up->region.offset, up->entry_size);
  }
}

std::optional<Reference> ElfRelocReader::Next() {
  const uint32_t width = address_size_;
  while (cursor_ + current_->entry_size <= upper_) {
    while (cursor_ >= current_->region.offset + current_->region.size) {
      ++current_;
      if (current_ == sections_.end() ||
          current_->region.offset + current_->entry_size > upper_) {
        current_ = sections_.end() - 1;
        cursor_ = upper_;
        return std::nullopt;
      }
      cursor_ = current_->region.offset;
    }
    const uint64_t entry = cursor_;
    cursor_ += current_->entry_size;
    // An upper bound raised past the image's end leaves a cut entry.
    if (!image_.covers(entry, 2 * width)) continue;
    uint64_t r_offset;
    uint32_t type;
    if (width == 4) {
      uint32_t v[2];
      std::memcpy(v, image_.data() + entry, 8);
      r_offset = v[0];
      // ELF32 keeps the type in r_info's low 8 bits and ELF64 in its low 32 bits; both fields are
      // read in host byte order.
      type = v[1] & 0xFF;
    } else {
      uint64_t v[2];
      std::memcpy(v, image_.data() + entry, 16);
      r_offset = v[0];
      type = static_cast<uint32_t>(v[1]);
    }
    if (type != reloc_type_) continue;
    if (r_offset > 0xFFFFFFFFu) {
      LOG(WARNING) << "Warning: Skipping r_offset whose value exceeds 32-bits.";
      continue;
    }
    const Rva rva = static_cast<Rva>(r_offset);
    if (rva == kInvalidRva) continue;
    const ImageOffset target = target_lookup_.Convert(rva);
    if (target == kInvalidImageOffset || !image_.covers(target, width)) {
      continue;
    }
    // The location is the entry itself, not the address the entry relocates.
    return Reference{static_cast<ImageOffset>(entry), target};
  }
  return std::nullopt;
}

void ElfRelocWriter::Put(Reference reference) {
  if (!image_.covers(reference.location, address_size_)) return;
  const uint64_t rva = target_lookup_.Convert(reference.target);
  // Copies the first address_size_ bytes of the 64-bit RVA, which are its low bytes on a
  // little-endian host; r_info is left unchanged.
  std::memcpy(image_.data() + reference.location, &rva, address_size_);
}

}  // namespace zucc
