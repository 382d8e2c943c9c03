/*
 * Writes a fixed 0xA00-byte PE layout into a zeroed buffer. It fills in the DOS header, the COFF
 * and optional headers and a three-entry section table. It then copies in the caller's code and
 * data and a base relocation table built from the relocation RVAs.
 */
#include "components/zucc/test/pe_builder.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace zucc::test {

uint32_t PeSectionTableOffset(bool x64) {
  // The optional header is 224 bytes in PE32 and 240 in PE32+, and the section table follows it
  // directly.
  return kPeOptionalOffset + (x64 ? 240 : 224);
}

std::vector<uint8_t> BuildPe(const PeSpec& recipe) {
  std::vector<uint8_t> image(0xA00, 0);
  image[0] = 'M';
  image[1] = 'Z';
  // e_lfanew at offset 60 points at the signature at 64, which kPeCoffOffset and kPeOptionalOffset
  // depend on.
  PutAt<uint32_t>(image, 60, 64);
  std::memcpy(&image[64], "PE\0\0", 4);
  const uint16_t sections = 3;
  PutAt<uint16_t>(image, kPeCoffOffset, recipe.x64 ? 0x8664 : 0x14C);
  PutAt<uint16_t>(image, kPeCoffOffset + 2, sections);
  PutAt<uint16_t>(image, kPeCoffOffset + 16, recipe.x64 ? 240 : 224);
  const uint32_t opt = kPeOptionalOffset;
  PutAt<uint16_t>(image, opt, recipe.x64 ? 0x20B : 0x10B);
  // In PE32+ ImageBase takes 8 bytes at offset 24. In PE32 it takes 4 bytes at 28, because
  // BaseOfData holds 24.
  if (recipe.x64) {
    PutAt<uint64_t>(image, opt + 24, recipe.image_base);
  } else {
    PutAt<uint32_t>(image, opt + 28, static_cast<uint32_t>(recipe.image_base));
  }
  PutAt<uint32_t>(image, opt + 56, 0x4000);  // SizeOfImage
  // NumberOfRvaAndSizes: sixteen data directories follow.
  PutAt<uint32_t>(image, opt + (recipe.x64 ? 108 : 92), 16);

  // One block per page, entries in the order given.
  std::vector<uint8_t> table;
  std::map<uint32_t, std::vector<uint16_t>> pages;
  std::vector<uint32_t> page_order;
  // The type, 10 (DIR64) or 3 (HIGHLOW), goes in the top four bits and the offset within the page
  // in the low twelve. For example, x86 relocs {0x2010, 0x1008, 0x2020} give a 0x2000 block with
  // 0x3010 and 0x3020, then a 0x1000 block with 0x3008 and a zero pad.
  for (uint32_t rva : recipe.relocs) {
    const uint32_t page = rva & ~0xFFFu;
    if (!pages.count(page)) page_order.push_back(page);
    pages[page].push_back(
        static_cast<uint16_t>(((recipe.x64 ? 10 : 3) << 12) | (rva & 0xFFF)));
  }
  for (uint32_t page : page_order) {
    std::vector<uint16_t> entries = pages[page];
    // A zero entry pads an odd count so that each block size stays a multiple of 4.
    if (entries.size() % 2) entries.push_back(0);  // padding
    const size_t at = table.size();
    table.resize(at + 8 + 2 * entries.size());
    std::memcpy(&table[at], &page, 4);
    const uint32_t size = static_cast<uint32_t>(8 + 2 * entries.size());
    std::memcpy(&table[at + 4], &size, 4);
    std::memcpy(&table[at + 8], entries.data(), 2 * entries.size());
  }
  if (!table.empty()) {
    // Entry 5, the base relocation directory, among the 8-byte directory entries after the
    // optional header's fixed part.
    const uint32_t dir = opt + (recipe.x64 ? 112 : 96) + 8 * 5;
    PutAt<uint32_t>(image, dir, 0x3000);
    PutAt<uint32_t>(image, dir + 4, static_cast<uint32_t>(table.size()));
  }

  struct Section {
    const char* name;
    uint32_t vsize, rva, raw_size, raw, flags;
  };
  const Section table_entries[3] = {
      {".text", 0x200, kPeTextRva, 0x200, kPeTextOffset, 0x60000020},
      {".data", 0x1000, kPeDataRva, 0x200, kPeDataOffset, 0xC0000040},
      {".reloc", 0x200, 0x3000, 0x200, kPeRelocOffset, 0x42000040},
  };
  uint32_t at = PeSectionTableOffset(recipe.x64);
  for (const Section& s : table_entries) {
    // Names shorter than eight bytes rely on the zeroed buffer for their padding.
    std::memcpy(&image[at], s.name, std::strlen(s.name));
    PutAt<uint32_t>(image, at + 8, s.vsize);
    PutAt<uint32_t>(image, at + 12, s.rva);
    PutAt<uint32_t>(image, at + 16, s.raw_size);
    PutAt<uint32_t>(image, at + 20, s.raw);
    PutAt<uint32_t>(image, at + 36, s.flags);
    at += 40;
  }
  std::copy(recipe.code.begin(), recipe.code.end(),
            image.begin() + kPeTextOffset);
  std::copy(recipe.data.begin(), recipe.data.end(),
            image.begin() + kPeDataOffset);
  // The table must fit in the 0x200 bytes between kPeRelocOffset and the buffer end.
  std::copy(table.begin(), table.end(), image.begin() + kPeRelocOffset);
  return image;
}

}  // namespace zucc::test
