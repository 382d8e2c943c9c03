/*
 * Parses a zucc patch held in memory and validates it, logging the first failure.
 * ZuccPatchReader::Parse reads the fixed header, then reads each element through
 * ElementPatchReader::Initialize, and requires the elements' new regions to tile the new image in
 * order. Elements keep only views of their buffers. The stream classes decode those views lazily,
 * one entry per Next call, and end by returning nothing instead of reporting an error. Every
 * variable-length integer goes through DecodeVarUInt.
 */
#include "components/zucc/patch_reader.h"

#include <utility>

#include "base/debug/stack_trace.h"
#include "base/logging.h"
#include "components/zucc/crc32.h"

namespace zucc {

namespace {

constexpr uint64_t kMaxOffset = 0xFFFFFFFFu;

// The element header as it lies in the patch.
#pragma pack(push, 1)
struct PackedElementMatch {
  uint32_t old_offset;
  uint32_t old_length;
  uint32_t new_offset;
  uint32_t new_length;
  uint32_t exe_type;
  uint16_t version;
};
#pragma pack(pop)
// Five 4-byte fields and one 2-byte field with no padding, so each element header takes exactly 22
// bytes of patch.
static_assert(sizeof(PackedElementMatch) == 22);

void LogStackTrace() {
  LOG(ERROR) << base::debug::StackTrace::Capture().ToText();
}

// Leaves the cursor unchanged on failure.
bool DecodeVarUInt(ByteCursor& cursor, uint32_t* value) {
  // Works on a copy of the remaining view and skips only on success, so every failure leaves the
  // cursor where it was.
  const ByteView bytes = cursor.remaining();
  uint32_t result = 0;
  // At most five bytes are examined. Bytes that end early, or a fifth byte with its high bit set,
  // leave the loop without a result. Example: 0x80 0x01 gives 0, then 1 << 7 = 0x80, and consumes
  // two bytes.
  for (size_t k = 0; k < 5 && k < bytes.size(); ++k) {
    const uint8_t b = bytes.data()[k];
    // Shifted into 32 bits, the fifth byte keeps only its low 4 bits.
    result |= static_cast<uint32_t>(b & 0x7F) << (7 * k);
    if (b & 0x80) continue;
    cursor.Skip(k + 1);
    *value = result;
    return true;
  }
  return false;
}

// On success `buffer` views the announced bytes inside the patch itself, so it lives only as long
// as the patch.
bool ReadBuffer(ByteCursor& cursor, ByteView* buffer) {
  uint32_t size = 0;
  if (!cursor.GetValue(&size)) {
    LOG(ERROR) << "Impossible to read buffer size from source.";
    return false;
  }
  if (!cursor.ReadRegion(size, buffer)) {
    LOG(ERROR) << "Impossible to read buffer content from source.";
    return false;
  }
  return true;
}

}  // namespace

bool ReadVarUInt(ByteCursor& cursor, uint32_t* value) {
  if (DecodeVarUInt(cursor, value)) return true;
  LOG(ERROR) << "Impossible to read VarUInt from source.";
  LogStackTrace();
  return false;
}

// Examples of the fold: 1 gives -1, 0x7F gives ~63 = -64, 0x80 gives 64, and 0xFFFFFFFF gives
// ~0x7FFFFFFF = INT32_MIN.
bool ReadVarInt(ByteCursor& cursor, int32_t* value) {
  uint32_t u = 0;
  if (!DecodeVarUInt(cursor, &u)) {
    LOG(ERROR) << "Impossible to read VarInt from source.";
    LogStackTrace();
    return false;
  }
  *value =
      (u & 1) ? static_cast<int32_t>(~(u >> 1)) : static_cast<int32_t>(u >> 1);
  return true;
}

// The source is a signed delta from the previous source end, and the destination is an unsigned
// gap after the previous destination end. Example: a first entry with length 12, delta 2 and gap 4
// gives source 2 (end 14) and destination 4 (end 16). The stream ends as soon as any of the three
// cursors is empty.
std::optional<Equivalence> EquivalenceStream::Next() {
  if (src_deltas_.empty() || dst_gaps_.empty() || lengths_.empty()) {
    return std::nullopt;
  }
  uint32_t length = 0;
  if (!ReadVarUInt(lengths_, &length)) return std::nullopt;
  int32_t delta = 0;
  if (!ReadVarInt(src_deltas_, &delta)) return std::nullopt;
  // Summed in 64 bits so that a delta going below zero or past 32 bits is caught by the checks
  // below instead of wrapping.
  const int64_t src = static_cast<int64_t>(src_end_) + delta;
  if (src < 0 || static_cast<uint64_t>(src) > kMaxOffset) return std::nullopt;
  if (static_cast<uint64_t>(src) + length > kMaxOffset) return std::nullopt;
  src_end_ = static_cast<uint64_t>(src) + length;
  uint32_t gap = 0;
  if (!ReadVarUInt(dst_gaps_, &gap)) return std::nullopt;
  // Only the start is range-checked here; ValidateEquivalencesAndExtraData later bounds every
  // range by its element.
  const uint64_t dst = dst_end_ + gap;
  if (dst > kMaxOffset) return std::nullopt;
  dst_end_ = dst + length;
  return Equivalence{static_cast<ImageOffset>(src),
                     static_cast<ImageOffset>(dst), length};
}

std::optional<ByteView> ExtraDataStream::Next(size_t n) {
  ByteView bytes;
  if (!extra_data_.ReadRegion(n, &bytes)) return std::nullopt;
  return bytes;
}

// Each gap counts from the byte after the previous delta. Example: gaps 0, 0 with values 1, 0
// first give offset 0 with diff 1, which moves the base to 1. The zero diff of the second entry
// then ends the stream.
std::optional<RawDelta> RawDeltaStream::Next() {
  if (gaps_.empty() || values_.empty()) return std::nullopt;
  uint32_t gap = 0;
  if (!ReadVarUInt(gaps_, &gap)) return std::nullopt;
  const uint64_t copy_offset = next_offset_ + gap;
  if (copy_offset > kMaxOffset) return std::nullopt;
  int8_t diff = 0;
  values_.GetValue(&diff);
  if (diff == 0) return std::nullopt;
  if (copy_offset + 1 > kMaxOffset) return std::nullopt;
  next_offset_ = copy_offset + 1;
  return RawDelta{static_cast<ImageOffset>(copy_offset), diff};
}

std::optional<int32_t> ReferenceDeltaStream::Next() {
  if (deltas_.empty()) return std::nullopt;
  int32_t value = 0;
  if (!ReadVarInt(deltas_, &value)) return std::nullopt;
  return value;
}

// Counting each gap from one past the previous target keeps targets strictly increasing: gaps 10
// and 9 give 10, then 11 + 9 = 20.
std::optional<ImageOffset> ExtraTargetStream::Next() {
  if (targets_.empty()) return std::nullopt;
  uint32_t gap = 0;
  if (!ReadVarUInt(targets_, &gap)) return std::nullopt;
  const uint64_t target = next_target_ + gap;
  if (target > kMaxOffset || target + 1 > kMaxOffset) return std::nullopt;
  next_target_ = target + 1;
  return static_cast<ImageOffset>(target);
}

ExtraTargetStream ElementPatchReader::GetExtraTargetStream(PoolTag pool) const {
  auto it = extra_targets_.find(pool);
  return ExtraTargetStream(it == extra_targets_.end() ? ByteView()
                                                      : it->second);
}

// Reads, in patch order, the 22-byte header, four buffers for equivalences and extra data, three
// buffers for raw and reference deltas, and then the per-pool target lists. On failure it logs and
// returns false, and Parse then gives up on the whole patch.
bool ElementPatchReader::Initialize(ByteCursor& cursor) {
  PackedElementMatch match;
  if (!cursor.GetValue(&match)) {
    LOG(ERROR) << "Impossible to read ElementMatch from source.";
    return false;
  }
  if (!IsKnownExecutableType(match.exe_type)) {
    LOG(ERROR) << "Invalid ExecutableType found.";
    return false;
  }
  const auto exe_type = static_cast<ExecutableType>(match.exe_type);
  const uint16_t expected_version = ElementVersionOf(exe_type);
  if (match.version != expected_version) {
    LOG(ERROR) << "Element version doesn't match. Expected: "
               << expected_version << ", Actual: " << match.version << ".";
    return false;
  }
  if (match.old_length == 0 || match.new_length == 0) {
    LOG(ERROR) << "Empty patch element found.";
    return false;
  }
  element_match_.old_element = {{match.old_offset, match.old_length}, exe_type};
  element_match_.new_element = {{match.new_offset, match.new_length}, exe_type};

  if (!ReadBuffer(cursor, &src_deltas_) || !ReadBuffer(cursor, &dst_gaps_) ||
      !ReadBuffer(cursor, &lengths_) || !ReadBuffer(cursor, &extra_data_)) {
    return false;
  }
  // Placed after the four buffers and the regions are stored, because validation decodes those
  // buffers against those regions.
  if (!ValidateEquivalencesAndExtraData()) return false;
  if (!ReadBuffer(cursor, &raw_delta_gaps_) ||
      !ReadBuffer(cursor, &raw_delta_values_) ||
      !ReadBuffer(cursor, &reference_delta_)) {
    return false;
  }

  uint32_t pool_count = 0;
  if (!cursor.GetValue(&pool_count)) {
    LOG(ERROR) << "Impossible to read pool_count from source.";
    return false;
  }
  // No storage is sized by the count: a list that is not there fails the
  // read, and at most 255 tags can be told apart.
  for (uint32_t i = 0; i < pool_count; ++i) {
    uint8_t pool_tag = 0;
    if (!cursor.GetValue(&pool_tag)) {
      LOG(ERROR) << "Impossible to read pool_tag from source.";
      return false;
    }
    if (pool_tag == kPoolTagNone) {
      LOG(ERROR) << "Invalid pool_tag encountered in ExtraTargetList.";
      return false;
    }
    // The map finds repeats anywhere in the list, not only adjacent ones.
    if (extra_targets_.contains(pool_tag)) {
      LOG(ERROR) << "Multiple ExtraTargetList found for the same pool_tag.";
      return false;
    }
    ByteView targets;
    if (!ReadBuffer(cursor, &targets)) return false;
    extra_targets_.emplace(pool_tag, targets);
  }
  return true;
}

// Sizes here are element lengths, and equivalence offsets are relative to the element. Destination
// ends may not decrease. The lengths must leave exactly as many new bytes uncovered as extra_data
// holds: a 20-byte new element with one 12-byte equivalence needs 8 extra bytes.
bool ElementPatchReader::ValidateEquivalencesAndExtraData() const {
  const uint64_t old_length = element_match_.old_element.region.size;
  const uint64_t new_length = element_match_.new_element.region.size;
  EquivalenceStream stream = GetEquivalenceStream();
  uint64_t previous_dst_end = 0;
  uint32_t total_length = 0;
  bool total_overflowed = false;
  while (std::optional<Equivalence> eq = stream.Next()) {
    // Phrased as subtractions so that nothing overflows; a source at the old length is refused
    // even with length 0.
    if (eq->src_offset >= old_length ||
        eq->length > old_length - eq->src_offset ||
        eq->dst_offset >= new_length ||
        eq->length > new_length - eq->dst_offset) {
      LOG(ERROR) << "Out of bounds equivalence detected.";
      return false;
    }
    const uint64_t dst_end = uint64_t{eq->dst_offset} + eq->length;
    if (dst_end < previous_dst_end) {
      LOG(ERROR) << "Out of order equivalence detected.";
      return false;
    }
    previous_dst_end = dst_end;
    if (__builtin_add_overflow(total_length, eq->length, &total_length)) {
      total_overflowed = true;
    }
  }
  // The subtraction is reached only once total_length is known not to exceed new_length, so it
  // cannot wrap.
  if (total_overflowed || total_length > new_length ||
      new_length - total_length != extra_data_.size()) {
    LOG(ERROR) << "Incorrect amount of extra_data.";
    return false;
  }
  return true;
}

std::optional<ZuccPatchReader> ZuccPatchReader::Create(ByteView patch) {
  ZuccPatchReader reader;
  if (!reader.Parse(patch)) return std::nullopt;
  return reader;
}

bool ZuccPatchReader::Parse(ByteView patch) {
  ByteCursor cursor(patch);
  if (!cursor.GetValue(&header_)) {
    LOG(ERROR) << "Impossible to read header from source.";
    return false;
  }
  if (header_.magic != kZuccPatchMagic) {
    LOG(ERROR) << "Patch contains invalid magic.";
    return false;
  }
  if (header_.major_version != kZuccMajorVersion) {
    LOG(ERROR) << "Patch major version doesn't match. Expected: "
               << kZuccMajorVersion << ", Actual: " << header_.major_version
               << ".";
    return false;
  }
  uint32_t element_count = 0;
  if (!cursor.GetValue(&element_count)) {
    LOG(ERROR) << "Impossible to read element_count from source.";
    return false;
  }
  // The list grows element by element: the count comes from the patch and
  // reserves nothing.
  uint64_t new_end = 0;
  for (uint32_t i = 0; i < element_count; ++i) {
    ElementPatchReader element;
    if (!element.Initialize(cursor)) return false;
    const ImageRegion& old_region = element.old_element().region;
    const ImageRegion& new_region = element.new_element().region;
    // Old regions need only fit the old image and may overlap or come in any order. Each new
    // region must fit and must start where the previous one ended, with the first at 0.
    if (old_region.offset > header_.old_size ||
        old_region.size > header_.old_size - old_region.offset ||
        new_region.offset > header_.new_size ||
        new_region.size > header_.new_size - new_region.offset ||
        new_region.offset != new_end) {
      LOG(ERROR) << "Invalid element encountered.";
      return false;
    }
    new_end = new_region.offset + new_region.size;
    elements_.push_back(std::move(element));
  }
  // Together with the check above, this makes the new regions tile the whole new image; a patch
  // with no elements passes only when new_size is 0.
  if (new_end != header_.new_size) {
    LOG(ERROR) << "Patch elements don't fully cover new image file.";
    return false;
  }
  if (!cursor.empty()) {
    LOG(ERROR) << "Patch was not fully consumed.";
    return false;
  }
  return true;
}

bool ZuccPatchReader::CheckOldImage(ByteView image) const {
  return image.size() == header_.old_size &&
         CalculateCrc32(image) == header_.old_crc;
}

bool ZuccPatchReader::CheckNewImage(ByteView image) const {
  return image.size() == header_.new_size &&
         CalculateCrc32(image) == header_.new_crc;
}

}  // namespace zucc
