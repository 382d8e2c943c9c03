#ifndef COMPONENTS_ZUCC_RELOC_ELF_H_
#define COMPONENTS_ZUCC_RELOC_ELF_H_

// Relocation sections of ELF images: each entry of the machine's relative
// type is a reference whose location is the entry and whose target is the
// place its r_offset names, where an absolute address is stored.

#include <cstdint>
#include <optional>
#include <vector>

#include "components/zucc/abs32_utils.h"
#include "components/zucc/byte_view.h"
#include "components/zucc/disassembler.h"
#include "components/zucc/image_types.h"
#include "components/zucc/rva_translator.h"

namespace zucc {

struct ElfRelocSection {
  ImageRegion region;
  uint32_t entry_size = 0;
};

// Keeps, of a list sorted by offset, the non-empty sections that begin at or
// after the end of the last one kept.
void PruneElfRelocSections(std::vector<ElfRelocSection>& sections);

// Yields the entries of `reloc_type` in [lower, upper). `sections` is
// non-empty, pruned, and outlives the reader.
class ElfRelocReader : public ReferenceReader {
 public:
  ElfRelocReader(ByteView image, AddressSize address_size,
                 const std::vector<ElfRelocSection>& sections,
                 uint32_t reloc_type, ImageOffset lower, ImageOffset upper,
                 const RvaTranslator& translator);
  std::optional<Reference> Next() override;

 private:
  ByteView image_;
  AddressSize address_size_;
  uint32_t reloc_type_;
  const std::vector<ElfRelocSection>& sections_;
  std::vector<ElfRelocSection>::const_iterator current_;
  uint64_t upper_;
  uint64_t cursor_;
  RvaToOffsetLookup target_lookup_;
};

// Writes r_offset only where the whole field lies in the image.
class ElfRelocWriter : public ReferenceWriter {
 public:
  ElfRelocWriter(MutableByteView image, AddressSize address_size,
                 const RvaTranslator& translator)
      : image_(image),
        address_size_(address_size),
        target_lookup_(translator) {}
  void Put(Reference reference) override;

 private:
  MutableByteView image_;
  AddressSize address_size_;
  OffsetToRvaLookup target_lookup_;
};

}  // namespace zucc

#endif  // COMPONENTS_ZUCC_RELOC_ELF_H_
