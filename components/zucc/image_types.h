#ifndef COMPONENTS_ZUCC_IMAGE_TYPES_H_
#define COMPONENTS_ZUCC_IMAGE_TYPES_H_

// The vocabulary that the patch format, its apply and the disassemblers
// share: offsets into an image, executable type codes, elements,
// equivalences and references.

#include <cstdint>

namespace zucc {

// Offset of a byte in an image or element; images of 4 GiB or more are not
// handled.
using ImageOffset = uint32_t;
// Marks an offset with no valid place.
inline constexpr ImageOffset kInvalidImageOffset = 0xFFFFFFFEu;
// Offsets standing for targets past an element's end stay below this.
inline constexpr ImageOffset kImageOffsetBound = 0x7FFFFFFFu;

// Position of a target in a target table.
using TargetKey = uint32_t;

using TypeTag = uint8_t;
using PoolTag = uint8_t;
// No pool; never a valid pool of a patch.
inline constexpr PoolTag kPoolTagNone = 0xFF;

// Four ASCII letters, as the little-endian u32 of the letters in reading
// order.
enum ExecutableType : uint32_t {
  kExeTypeUnknown = 0,
  kExeTypeNoOp = 0x704F6F4E,        // "NoOp"
  kExeTypeWin32X86 = 0x36387850,    // "Px86"
  kExeTypeWin32X64 = 0x34367850,    // "Px64"
  kExeTypeElfX86 = 0x36387845,      // "Ex86"
  kExeTypeElfX64 = 0x34367845,      // "Ex64"
  kExeTypeElfAArch32 = 0x32334145,  // "EA32"
  kExeTypeElfAArch64 = 0x34364145,  // "EA64"
  kExeTypeZtf = 0x2046545A,         // "ZTF "
  kExeTypeDex = 0x20584544,         // "DEX "
};

// Whether `code` is one of the nine codes a patch may carry.
bool IsKnownExecutableType(uint32_t code);

// The element version a patch must carry for `type`: 1 for the codes that
// have a disassembler, 0xFFFF for any other.
uint16_t ElementVersionOf(ExecutableType type);

struct ImageRegion {
  bool operator==(const ImageRegion&) const = default;
  uint64_t offset = 0;
  uint64_t size = 0;
};

struct Element {
  bool operator==(const Element&) const = default;
  ImageRegion region;
  ExecutableType exe_type = kExeTypeUnknown;
};

// An old and a new element of the same type.
struct ElementMatch {
  bool operator==(const ElementMatch&) const = default;
  Element old_element;
  Element new_element;
};

// Bytes [src, src + length) of the old element reappear at
// [dst, dst + length) of the new element.
struct Equivalence {
  bool operator==(const Equivalence&) const = default;
  ImageOffset src_offset = 0;
  ImageOffset dst_offset = 0;
  ImageOffset length = 0;
};

// A pointer-like value whose bytes start at `location` and which points at
// `target`, both offsets of the element that holds it.
struct Reference {
  bool operator==(const Reference&) const = default;
  ImageOffset location = 0;
  ImageOffset target = 0;
};

}  // namespace zucc

#endif  // COMPONENTS_ZUCC_IMAGE_TYPES_H_
