#ifndef COMPONENTS_ZUCC_ABS32_UTILS_H_
#define COMPONENTS_ZUCC_ABS32_UTILS_H_

// Absolute-address ("abs32") references: a 4- or 8-byte address stored in
// an image whose target is found by subtracting the image base and
// translating the RVA. Here are the readers and writers, the cleaning of a
// location list, and the walker over the gaps between abs32 bodies that
// keeps code scanners out of them.

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "components/zucc/byte_view.h"
#include "components/zucc/disassembler.h"
#include "components/zucc/image_types.h"
#include "components/zucc/rva_translator.h"

namespace zucc {

// A sorted list of reference locations that grows one entry at a time;
// chunked, so appending never moves what is stored.
using OffsetList = std::deque<ImageOffset>;

enum AddressSize : uint32_t { kAddressSize4 = 4, kAddressSize8 = 8 };

// An absolute address of `size` bytes relative to `image_base`; the image
// base is below 2^32 when the size is 4.
class AbsAddress {
 public:
  AbsAddress(AddressSize size, uint64_t image_base)
      : size_(size), image_base_(image_base), value_(image_base) {}

  // Reads the value at `offset`; false (value unchanged) when it does not
  // fit in `image`.
  bool Load(ImageOffset offset, ByteView image);
  Rva ToRva() const;
  bool SetFromRva(Rva rva);
  // Writes the value at `offset` when it fits in `image`.
  bool Store(ImageOffset offset, MutableByteView image) const;

  AddressSize size() const { return size_; }
  uint64_t value() const { return value_; }

 private:
  AddressSize size_;
  uint64_t image_base_;
  uint64_t value_;
};

// Walks the listed locations in [lower, upper) whose values translate to an
// RVA. The list must outlive the walker.
class Abs32LocationWalker {
 public:
  Abs32LocationWalker(ByteView image, AbsAddress address,
                      const OffsetList& locations, ImageOffset lower,
                      ImageOffset upper);
  std::optional<std::pair<ImageOffset, Rva>> Next();

 private:
  ByteView image_;
  AbsAddress address_;
  OffsetList::const_iterator current_;
  OffsetList::const_iterator end_;
};

class Abs32Reader : public ReferenceReader {
 public:
  Abs32Reader(Abs32LocationWalker walker, const RvaTranslator& translator)
      : walker_(std::move(walker)), target_lookup_(translator) {}
  std::optional<Reference> Next() override;

 private:
  Abs32LocationWalker walker_;
  RvaToOffsetLookup target_lookup_;
};

// Writes only where the whole address fits in the image.
class Abs32Writer : public ReferenceWriter {
 public:
  Abs32Writer(MutableByteView image, AbsAddress address,
              const RvaTranslator& translator)
      : image_(image), address_(address), target_lookup_(translator) {}
  void Put(Reference reference) override;

 private:
  MutableByteView image_;
  AbsAddress address_;
  OffsetToRvaLookup target_lookup_;
};

// Removes, in order, the locations whose value does not translate to an
// offset; returns how many went.
size_t DropUntranslatableAbs32(ByteView image, AbsAddress address,
                               const RvaTranslator& translator,
                               OffsetList& locations);

// Removes from a sorted list each location whose body overlaps the last one
// kept; returns how many went.
size_t DropOverlappingAbs32(uint32_t width, OffsetList& locations);

// Yields the non-empty runs of `region` (a sub-view of `image`) between the
// bodies of a clean sorted location list.
class Abs32GapWalker {
 public:
  Abs32GapWalker(ByteView image, ByteView region, const OffsetList& locations,
                 uint32_t width);
  bool Next();
  ByteView gap() const { return gap_; }

 private:
  ByteView image_;
  uint64_t region_end_;
  uint64_t gap_start_;
  OffsetList::const_iterator current_;
  OffsetList::const_iterator end_;
  uint32_t width_;
  ByteView gap_;
};

}  // namespace zucc

#endif  // COMPONENTS_ZUCC_ABS32_UTILS_H_
