#ifndef COMPONENTS_ZUCC_TEST_PATCH_WRITER_H_
#define COMPONENTS_ZUCC_TEST_PATCH_WRITER_H_

// Test-only writer of zucc patches. The product reads patches and never
// writes one; tests describe each element's records (equivalences, extra
// data, raw deltas, reference deltas, extra targets) and get the patch
// bytes. `MakeRawPatch` derives a whole single-element "NoOp" patch from an
// old and a new image and the equivalences a test picks.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "components/zucc/byte_view.h"
#include "components/zucc/image_types.h"
#include "components/zucc/patch_reader.h"

namespace zucc::test {

using Bytes = std::vector<uint8_t>;

inline ByteView View(const Bytes& bytes) {
  return {bytes.data(), bytes.size()};
}

void AppendVarUInt(Bytes& out, uint32_t value);
void AppendVarInt(Bytes& out, int32_t value);

// The seven buffers of an element, in patch order.
enum class Stream {
  kSrcDeltas = 0,
  kDstGaps,
  kLengths,
  kExtraData,
  kRawDeltaGaps,
  kRawDeltaValues,
  kReferenceDelta,
};
inline constexpr size_t kStreamCount = 7;

struct ElementSpec {
  ExecutableType exe_type = kExeTypeNoOp;
  // Unset: what the reader expects for `exe_type`.
  std::optional<uint16_t> version;
  uint32_t old_offset = 0;
  uint32_t old_length = 0;
  uint32_t new_offset = 0;
  uint32_t new_length = 0;

  // Destinations must not go back; sources may.
  std::vector<Equivalence> equivalences;
  Bytes extra_data;
  // Strictly increasing copy offsets.
  std::vector<RawDelta> raw_deltas;
  std::vector<int32_t> reference_deltas;
  // Written in this order; targets strictly increasing within a list.
  std::vector<std::pair<PoolTag, std::vector<ImageOffset>>> extra_targets;

  // A set entry replaces the encoded buffer of that stream verbatim, for
  // malformed streams.
  std::array<std::optional<Bytes>, kStreamCount> stream_override;
};

struct PatchSpec {
  ZuccPatchHeader header{.magic = kZuccPatchMagic,
                         .major_version = kZuccMajorVersion};
  std::vector<ElementSpec> elements;
  // Unset: the number of elements.
  std::optional<uint32_t> element_count;
};

Bytes WritePatch(const PatchSpec& recipe);

// One "NoOp" element over both whole images: copies through
// `equivalences`, raw deltas wherever a copied byte differs from `new_image`
// and extra data for every byte no equivalence covers. Sizes and CRC-32s
// are filled in, so applying the result to `old_image` gives `new_image`.
PatchSpec MakeRawPatch(ByteView old_image, ByteView new_image,
                       const std::vector<Equivalence>& equivalences);

// The patch of a small edit, for tests that move a patch around rather
// than test the patch format: `old_image` (longer than 1,000 bytes) with
// "new" inserted at offset 1,000, and the written patch between the two.
struct InsertionPatch {
  Bytes old_image;
  Bytes new_image;
  Bytes patch;
};
InsertionPatch MakeInsertionPatch(Bytes old_image);

}  // namespace zucc::test

#endif  // COMPONENTS_ZUCC_TEST_PATCH_WRITER_H_
