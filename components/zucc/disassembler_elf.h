#ifndef COMPONENTS_ZUCC_DISASSEMBLER_ELF_H_
#define COMPONENTS_ZUCC_DISASSEMBLER_ELF_H_

// The disassembler of little-endian ELF executables and shared objects for
// x86 ("Ex86"), x64 ("Ex64"), ARM ("EA32") and AArch64 ("EA64"). Parse
// checks the headers, cuts the view to the bytes the headers, segments and
// addressed sections claim, and collects every reference list at once:
// relative relocations, the absolute addresses they name, and the branch
// displacements found by scanning executable sections between those
// addresses. Every rule here is part of the patch format.

#include <cstdint>
#include <string>
#include <vector>

#include "components/zucc/abs32_utils.h"
#include "components/zucc/disassembler.h"
#include "components/zucc/reloc_elf.h"
#include "components/zucc/rva_translator.h"

namespace zucc {

enum SectionRating : uint32_t {
  kSectionSafe = 1,
  kSectionForTranslation = 2,
  kSectionForOffsetBound = 4,
  kSectionForPointers = 8,
};

// A section header in the widths of ELFCLASS64.
struct ElfSection {
  uint32_t type = 0;
  uint64_t flags = 0;
  uint64_t addr = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t entsize = 0;
};

// Whether an AArch32 code section holds Thumb-2 rather than ARM code.
bool IsThumb2Section(ByteView image, const ElfSection& section);

struct ElfTraitsX86;
struct ElfTraitsX64;
struct ElfTraitsAArch32;
struct ElfTraitsAArch64;

template <typename Traits>
class ElfDisassembler : public Disassembler {
 public:
  ElfDisassembler() = default;

  ExecutableType GetExecutableType() const override;
  std::string GetExecutableTypeName() const override;
  std::vector<ReferenceType> MakeReferenceTypes() const override;

  static bool MatchesHeader(ByteView view);

  const OffsetList& abs32_locations() const { return abs32_locations_; }
  const OffsetList& rel32_locations(size_t encoding) const {
    return rel32_locations_[encoding];
  }

 protected:
  bool Parse(ByteView image) override;

 private:
  bool ParseHeader();
  uint32_t RateSection(const ElfSection& section) const;
  void CollectInterestingSections();
  void CollectAbs32Locations();
  void ScanCodeSection(const ElfSection& section);
  void FinishRel32Locations();

  std::unique_ptr<ReferenceReader> MakeRelocReader(ImageOffset lower,
                                                   ImageOffset upper);

  std::vector<ElfSection> sections_;
  std::vector<uint32_t> ratings_;
  RvaTranslator translator_;
  std::vector<ElfRelocSection> reloc_sections_;
  std::vector<const ElfSection*> code_sections_;
  OffsetList abs32_locations_;
  std::vector<OffsetList> rel32_locations_;
};

using ElfDisassemblerX86 = ElfDisassembler<ElfTraitsX86>;
using ElfDisassemblerX64 = ElfDisassembler<ElfTraitsX64>;
using ElfDisassemblerAArch32 = ElfDisassembler<ElfTraitsAArch32>;
using ElfDisassemblerAArch64 = ElfDisassembler<ElfTraitsAArch64>;

}  // namespace zucc

#endif  // COMPONENTS_ZUCC_DISASSEMBLER_ELF_H_
