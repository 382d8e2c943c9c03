#ifndef COMPONENTS_ZUCC_ZUCC_APPLY_H_
#define COMPONENTS_ZUCC_ZUCC_APPLY_H_

// Applying a parsed zucc patch in memory. The result travels unchanged to
// the patch worker's client, so the numbers are fixed.

#include <cstdint>

#include "components/zucc/byte_view.h"
#include "components/zucc/image_types.h"

namespace zucc {

class Disassembler;
class ElementPatchReader;
class ZuccPatchReader;

enum class ZuccStatus : int32_t {
  kSuccess = 0,
  kInvalidParam = 1,
  kFileReadError = 2,
  kFileWriteError = 3,
  kPatchReadError = 4,
  kPatchWriteError = 5,
  kInvalidOldImage = 6,
  kInvalidNewImage = 7,
  kDiskFull = 8,
  kIoError = 9,
  kFatal = 10,
};

// Writes every byte of `new_image`, which must be exactly the header's new
// size; the old image is checked by size and CRC-32 first, the new one
// after all elements. On failure `new_image` holds partial output and must
// be discarded. Returns kSuccess, kInvalidOldImage, kInvalidNewImage or
// kFatal.
ZuccStatus ApplyImagePatch(ByteView old_image, const ZuccPatchReader& patch,
                           MutableByteView new_image);

// Rebuilds one element: copies and extra data, raw deltas, then references.
// False (after an error line) when the element cannot be applied.
bool ApplyElementPatch(ExecutableType exe_type, ByteView old_element,
                       const ElementPatchReader& element,
                       MutableByteView new_element);

// The reference pass with disassemblers the caller made and parsed over the
// old element and over the new element's current bytes.
bool CorrectReferences(Disassembler& old_disassembler,
                       Disassembler& new_disassembler, ByteView old_element,
                       const ElementPatchReader& element,
                       MutableByteView new_element);

}  // namespace zucc

#endif  // COMPONENTS_ZUCC_ZUCC_APPLY_H_
