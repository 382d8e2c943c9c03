#ifndef COMPONENTS_ZUCC_RELOC_WIN32_H_
#define COMPONENTS_ZUCC_RELOC_WIN32_H_

// The base-relocation table of a PE image: blocks of a page RVA, a size and
// 2-byte entries (type in the top 4 bits, page offset in the low 12). Each
// entry is a reference whose location is the entry and whose target is the
// place it designates.

#include <cstdint>
#include <optional>
#include <vector>

#include "components/zucc/byte_cursor.h"
#include "components/zucc/byte_view.h"
#include "components/zucc/disassembler.h"
#include "components/zucc/image_types.h"
#include "components/zucc/rva_translator.h"

namespace zucc {

inline constexpr uint16_t kPeRelocTypeHighLow = 3;
inline constexpr uint16_t kPeRelocTypeDir64 = 10;

struct PeRelocUnit {
  uint16_t type = 0;
  ImageOffset location = 0;
  Rva target = 0;
};

// Fills `block_offsets` with the file offset of every block of `region`
// (which lies inside `image`); false when the blocks do not tile it.
bool FindPeRelocBlocks(ByteView image, ImageRegion region,
                       std::vector<ImageOffset>& block_offsets);

// Walks the entries whose 2 bytes lie in [lower, upper) clamped to the
// region. `block_offsets` must outlive it.
class PeRelocUnitReader {
 public:
  PeRelocUnitReader(ByteView image, ImageRegion region,
                    const std::vector<ImageOffset>& block_offsets,
                    ImageOffset lower, ImageOffset upper);
  std::optional<PeRelocUnit> Next();

 private:
  bool LoadBlock(uint64_t block_offset);

  ByteView image_;
  uint64_t end_;
  ByteCursor entries_;
  Rva page_rva_ = 0;
};

class PeRelocReader : public ReferenceReader {
 public:
  PeRelocReader(PeRelocUnitReader units, uint16_t reloc_type,
                ImageOffset target_bound, const RvaTranslator& translator)
      : units_(std::move(units)),
        reloc_type_(reloc_type),
        target_bound_(target_bound),
        target_lookup_(translator) {}
  std::optional<Reference> Next() override;

 private:
  PeRelocUnitReader units_;
  uint16_t reloc_type_;
  ImageOffset target_bound_;
  RvaToOffsetLookup target_lookup_;
};

// Rewrites entries in place; a location outside the relocation region, or
// whose entry or block header does not fit, is left alone.
class PeRelocWriter : public ReferenceWriter {
 public:
  PeRelocWriter(uint16_t reloc_type, MutableByteView image, ImageRegion region,
                const std::vector<ImageOffset>& block_offsets,
                const RvaTranslator& translator)
      : reloc_type_(reloc_type),
        image_(image),
        region_(region),
        block_offsets_(block_offsets),
        target_lookup_(translator) {}
  void Put(Reference reference) override;

 private:
  uint16_t reloc_type_;
  MutableByteView image_;
  ImageRegion region_;
  const std::vector<ImageOffset>& block_offsets_;
  OffsetToRvaLookup target_lookup_;
};

}  // namespace zucc

#endif  // COMPONENTS_ZUCC_RELOC_WIN32_H_
