#ifndef COMPONENTS_ZUCC_DISASSEMBLER_WIN32_H_
#define COMPONENTS_ZUCC_DISASSEMBLER_WIN32_H_

// The disassembler of Windows PE images: PE32 ("Px86") and PE32+ ("Px64").
// It offers three reference types, in this order: base-relocation entries,
// the absolute addresses they designate, and the rel32 displacements found
// by scanning code sections between those addresses. Every check, filter
// and order here is part of the patch format: a patch was made against
// exactly the references these rules find. The lists are built lazily, at
// most once, by the first reader that needs them.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "components/zucc/abs32_utils.h"
#include "components/zucc/byte_cursor.h"
#include "components/zucc/disassembler.h"
#include "components/zucc/rva_translator.h"

namespace zucc {

struct PeSectionHeader {
  char name[8];
  uint32_t virtual_size;
  uint32_t virtual_address;
  uint32_t size_of_raw_data;
  uint32_t pointer_to_raw_data;
  uint32_t pointer_to_relocations;
  uint32_t pointer_to_line_numbers;
  uint16_t number_of_relocations;
  uint16_t number_of_line_numbers;
  uint32_t characteristics;
};
static_assert(sizeof(PeSectionHeader) == 40);

struct PeDataDirectory {
  uint32_t virtual_address;
  uint32_t size;
};

// Whether `view` starts like a PE file; leaves `cursor` behind the PE
// signature.
bool FindPeHeader(ByteView view, ByteCursor* cursor);

// Both readable and executable; the "contains code" flag is not looked at.
bool IsPeCodeSection(const PeSectionHeader& section);

struct PeTraitsX86;
struct PeTraitsX64;

template <typename Traits>
class PeDisassembler : public Disassembler {
 public:
  PeDisassembler() = default;

  ExecutableType GetExecutableType() const override;
  std::string GetExecutableTypeName() const override;
  std::vector<ReferenceType> MakeReferenceTypes() const override;

  std::unique_ptr<ReferenceReader> MakeRelocReader(ImageOffset lower,
                                                   ImageOffset upper);
  std::unique_ptr<ReferenceWriter> MakeRelocWriter(MutableByteView image);
  std::unique_ptr<ReferenceReader> MakeAbs32Reader(ImageOffset lower,
                                                   ImageOffset upper);
  std::unique_ptr<ReferenceWriter> MakeAbs32Writer(MutableByteView image);
  std::unique_ptr<ReferenceReader> MakeRel32Reader(ImageOffset lower,
                                                   ImageOffset upper);
  std::unique_ptr<ReferenceWriter> MakeRel32Writer(MutableByteView image);

  const OffsetList& abs32_locations() const { return abs32_locations_; }
  const OffsetList& rel32_locations() const { return rel32_locations_; }

 protected:
  bool Parse(ByteView image) override;

 private:
  bool ParseHeaders();
  bool LoadRelocBlocks();
  void CollectAbs32Locations();
  void CollectRel32Locations();

  std::vector<PeSectionHeader> sections_;
  uint64_t image_base_ = 0;
  PeDataDirectory base_relocation_table_{};
  bool has_base_relocation_table_ = false;
  RvaTranslator translator_;
  ImageRegion reloc_region_{kInvalidImageOffset, 0};
  std::vector<ImageOffset> reloc_block_offsets_;
  OffsetList abs32_locations_;
  OffsetList rel32_locations_;
  bool has_parsed_relocs_ = false;
  bool has_parsed_abs32_ = false;
  bool has_parsed_rel32_ = false;
};

using PeDisassemblerX86 = PeDisassembler<PeTraitsX86>;
using PeDisassemblerX64 = PeDisassembler<PeTraitsX64>;

}  // namespace zucc

#endif  // COMPONENTS_ZUCC_DISASSEMBLER_WIN32_H_
