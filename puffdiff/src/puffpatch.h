#ifndef PUFFDIFF_SRC_PUFFPATCH_H_
#define PUFFDIFF_SRC_PUFFPATCH_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/files/file.h"
#include "puffdiff/src/byte_stream.h"

namespace puffdiff {

// The result of applying a puffdiff patch; it travels unchanged to the
// patch worker's client, so the numbers are fixed. Only `kPuffdiffOk` means
// the new file is complete.
enum PuffdiffStatus : int32_t {
  kPuffdiffOk = 1,
  kPuffdiffGeneralError = 2,
  kPuffdiffReadOpenError = 3,
  kPuffdiffReadError = 4,
  kPuffdiffWriteOpenError = 5,
  kPuffdiffWriteError = 6,
  kPuffdiffBadMagic = 7,
  kPuffdiffBadHeader = 9,
  kPuffdiffBadPatchType = 10,
  kPuffdiffCorruptPatch = 11,
  kPuffdiffBadInnerPatch = 12,
  kPuffdiffBadOldImage = 13,
  kPuffdiffBadNewImage = 14,
  kPuffdiffStreamError = 20,
  kPuffdiffInvalidInput = 24,
};

// A patch begins with these bytes, then a big-endian 32-bit header size,
// the serialised header and the Brotli-compressed zucc patch of the puffed
// views.
inline constexpr char kPuffdiffMagic[] = "PUF1";
inline constexpr size_t kMagicLength = 4;

// The bound on the source view's puff cache that `ApplyPuffPatch` uses.
inline constexpr size_t kPuffdiffMaxCacheSize = 50 * 1024 * 1024;

// Applies the patch in `patch_file` to `input_file`, writing `output_file`.
// Takes the three open files; blocking.
PuffdiffStatus ApplyPuffPatch(base::File input_file, base::File patch_file,
                              base::File output_file);

// Applies the whole patch held in `patch` (borrowed for the call) to
// `src`, writing `dst` from offset 0. The source view caches at most
// `max_cache_size` bytes of puffs.
PuffdiffStatus PuffPatch(std::unique_ptr<ByteStream> src,
                         std::unique_ptr<ByteStream> dst, const uint8_t* patch,
                         size_t patch_length,
                         size_t max_cache_size = kPuffdiffMaxCacheSize);

}  // namespace puffdiff

#endif  // PUFFDIFF_SRC_PUFFPATCH_H_
