#ifndef COMPONENTS_ZUCC_RVA_TRANSLATOR_H_
#define COMPONENTS_ZUCC_RVA_TRANSLATOR_H_

// `RvaTranslator` converts between file offsets and relative virtual
// addresses of one executable. RVAs that a span covers but that have no
// file bytes ("dangling" RVAs) map to fake offsets at or above the largest
// real offset end, so references to zero-filled data still have a target
// offset. Filled once, then only read; the lookups remember their last span
// and belong to one thread.

#include <cstdint>
#include <vector>

#include "components/zucc/image_types.h"

namespace zucc {

using Rva = uint32_t;
inline constexpr Rva kInvalidRva = 0xFFFFFFFEu;
inline constexpr Rva kRvaBound = 0x7FFFFFFFu;
static_assert(kRvaBound == kImageOffsetBound);

struct RvaSpan {
  bool operator==(const RvaSpan&) const = default;
  uint32_t offset_begin = 0;
  uint32_t offset_size = 0;
  Rva rva_begin = 0;
  uint32_t rva_size = 0;

  uint32_t offset_end() const { return offset_begin + offset_size; }
  Rva rva_end() const { return rva_begin + rva_size; }
  bool has_dangling() const { return rva_size > offset_size; }
};

class RvaTranslator {
 public:
  enum Status {
    kOk = 0,
    kOverflow = 1,
    kBadOverlap = 2,
    kBadDanglingOverlap = 3,
    kFakeOffsetTooLarge = 4,
  };

  // Replaces the tables only on kOk; any other status means the image is
  // unusable.
  Status Initialize(std::vector<RvaSpan> spans);

  ImageOffset RvaToOffset(Rva rva) const;
  Rva OffsetToRva(ImageOffset offset) const;

  ImageOffset fake_offset_begin() const { return fake_offset_begin_; }

 private:
  friend class RvaToOffsetLookup;
  friend class OffsetToRvaLookup;

  // The span with the greatest begin not above the key, or null.
  const RvaSpan* FindByRva(Rva rva) const;
  const RvaSpan* FindByOffset(ImageOffset offset) const;
  ImageOffset ConvertWithSpan(const RvaSpan& span, Rva rva) const;

  std::vector<RvaSpan> by_offset_;
  std::vector<RvaSpan> by_rva_;
  ImageOffset fake_offset_begin_ = 0;
};

class RvaToOffsetLookup {
 public:
  explicit RvaToOffsetLookup(const RvaTranslator& translator)
      : translator_(translator) {}
  // Whether a span covers `rva`, its dangling part included.
  bool IsValid(Rva rva);
  ImageOffset Convert(Rva rva);

 private:
  bool Covers(const RvaSpan* span, Rva rva) const {
    return span && rva >= span->rva_begin &&
           rva - span->rva_begin < span->rva_size;
  }
  const RvaTranslator& translator_;
  const RvaSpan* cached_ = nullptr;
};

class OffsetToRvaLookup {
 public:
  explicit OffsetToRvaLookup(const RvaTranslator& translator)
      : translator_(translator) {}
  Rva Convert(ImageOffset offset);

 private:
  const RvaTranslator& translator_;
  const RvaSpan* cached_ = nullptr;
};

}  // namespace zucc

#endif  // COMPONENTS_ZUCC_RVA_TRANSLATOR_H_
