/*
 * Serializes PatchSpec recipes into patch bytes. Fixed-size values are copied in host byte order,
 * buffers get a u32 length prefix, and gaps and deltas use 7-bit variable-length integers.
 * EncodeStreams turns an element's records into its seven buffers, and WritePatch lays out the
 * header, the count and each element around them. MakeRawPatch derives a recipe from two images,
 * which WritePatch can then serialize.
 */
#include "components/zucc/test/patch_writer.h"

#include <cstring>

#include "base/check.h"
#include "base/check_op.h"
#include "components/zucc/crc32.h"

namespace zucc::test {

namespace {

template <typename T>
void AppendValue(Bytes& out, T value) {
  const size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &value, sizeof(T));
}

// Length first, then the bytes, so consecutive streams can be split apart again.
void AppendBuffer(Bytes& out, const Bytes& buffer) {
  AppendValue<uint32_t>(out, static_cast<uint32_t>(buffer.size()));
  out.insert(out.end(), buffer.begin(), buffer.end());
}

std::array<Bytes, kStreamCount> EncodeStreams(const ElementSpec& element) {
  std::array<Bytes, kStreamCount> streams;
  auto& src_deltas = streams[static_cast<size_t>(Stream::kSrcDeltas)];
  auto& dst_gaps = streams[static_cast<size_t>(Stream::kDstGaps)];
  auto& lengths = streams[static_cast<size_t>(Stream::kLengths)];
  // Source deltas are signed and relative to the previous source end, so sources may jump back.
  // Destination gaps are unsigned and relative to the previous destination end. For example,
  // source 0, destination 0, length 1000, followed by source 1000, destination 1003, gives source
  // deltas 0,0 and gaps 0,3.
  int64_t src_end = 0;
  int64_t dst_end = 0;
  for (const Equivalence& eq : element.equivalences) {
    AppendVarInt(src_deltas, static_cast<int32_t>(eq.src_offset - src_end));
    CHECK(eq.dst_offset >= dst_end);
    AppendVarUInt(dst_gaps, static_cast<uint32_t>(eq.dst_offset - dst_end));
    AppendVarUInt(lengths, eq.length);
    src_end = int64_t{eq.src_offset} + eq.length;
    dst_end = int64_t{eq.dst_offset} + eq.length;
  }
  streams[static_cast<size_t>(Stream::kExtraData)] = element.extra_data;
  // Each gap counts from one past the previous copy offset, so copy offsets 5 and 6 are written as
  // gaps 5 and 0.
  int64_t next_offset = 0;
  for (const RawDelta& delta : element.raw_deltas) {
    CHECK(delta.copy_offset >= next_offset);
    AppendVarUInt(streams[static_cast<size_t>(Stream::kRawDeltaGaps)],
                  static_cast<uint32_t>(delta.copy_offset - next_offset));
    streams[static_cast<size_t>(Stream::kRawDeltaValues)].push_back(
        static_cast<uint8_t>(delta.diff));
    next_offset = int64_t{delta.copy_offset} + 1;
  }
  for (int32_t delta : element.reference_deltas) {
    AppendVarInt(streams[static_cast<size_t>(Stream::kReferenceDelta)], delta);
  }
  // Applied last, so a test can put any bytes, malformed ones included, in place of an encoded
  // stream.
  for (size_t i = 0; i < kStreamCount; ++i) {
    if (element.stream_override[i]) streams[i] = *element.stream_override[i];
  }
  return streams;
}

}  // namespace

void AppendVarUInt(Bytes& out, uint32_t value) {
  // Seven bits per byte, low bits first, with the high bit set on every byte but the last: 300
  // becomes 0xAC 0x02.
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

void AppendVarInt(Bytes& out, int32_t value) {
  const uint32_t u = static_cast<uint32_t>(value);
  // Interleaves signs so that small magnitudes stay short: 0→0, -1→1, 1→2, -2→3.
  AppendVarUInt(out, value < 0 ? ((~u) << 1) | 1 : u << 1);
}

Bytes WritePatch(const PatchSpec& recipe) {
  Bytes out;
  AppendValue(out, recipe.header);
  // An explicit element_count lets a test write a count that disagrees with the elements that
  // follow.
  AppendValue<uint32_t>(out,
                        recipe.element_count.value_or(
                            static_cast<uint32_t>(recipe.elements.size())));
  for (const ElementSpec& element : recipe.elements) {
    AppendValue<uint32_t>(out, element.old_offset);
    AppendValue<uint32_t>(out, element.old_length);
    AppendValue<uint32_t>(out, element.new_offset);
    AppendValue<uint32_t>(out, element.new_length);
    AppendValue<uint32_t>(out, element.exe_type);
    AppendValue<uint16_t>(
        out, element.version.value_or(ElementVersionOf(element.exe_type)));
    for (const Bytes& stream : EncodeStreams(element))
      AppendBuffer(out, stream);
    AppendValue<uint32_t>(out,
                          static_cast<uint32_t>(element.extra_targets.size()));
    for (const auto& [pool, targets] : element.extra_targets) {
      out.push_back(pool);
      Bytes encoded;
      // Gaps count from one past the previous target, so targets 4 and 9 are written as 4 and 4.
      int64_t next = 0;
      for (ImageOffset target : targets) {
        CHECK(target >= next);
        AppendVarUInt(encoded, static_cast<uint32_t>(target - next));
        next = int64_t{target} + 1;
      }
      AppendBuffer(out, encoded);
    }
  }
  return out;
}

PatchSpec MakeRawPatch(ByteView old_image, ByteView new_image,
                       const std::vector<Equivalence>& equivalences) {
  PatchSpec recipe;
  recipe.header.old_size = static_cast<uint32_t>(old_image.size());
  recipe.header.old_crc = CalculateCrc32(old_image);
  recipe.header.new_size = static_cast<uint32_t>(new_image.size());
  recipe.header.new_crc = CalculateCrc32(new_image);

  ElementSpec& element = recipe.elements.emplace_back();
  element.old_length = recipe.header.old_size;
  element.new_length = recipe.header.new_size;
  element.equivalences = equivalences;
  // copy_base is the position in the concatenation of all copied bytes, which is what raw delta
  // offsets index. write_pos is how far the new image is covered.
  uint64_t write_pos = 0;
  uint64_t copy_base = 0;
  for (const Equivalence& eq : equivalences) {
    CHECK(eq.dst_offset >= write_pos);
    CHECK(old_image.covers(eq.src_offset, eq.length));
    CHECK(new_image.covers(eq.dst_offset, eq.length));
    element.extra_data.insert(element.extra_data.end(),
                              new_image.begin() + write_pos,
                              new_image.begin() + eq.dst_offset);
    for (uint32_t i = 0; i < eq.length; ++i) {
      // The difference wraps modulo 256, so adding it to the old byte gives back the new byte.
      const uint8_t diff = new_image.data()[eq.dst_offset + i] -
                           old_image.data()[eq.src_offset + i];
      if (diff != 0) {
        element.raw_deltas.push_back({static_cast<ImageOffset>(copy_base + i),
                                      static_cast<int8_t>(diff)});
      }
    }
    copy_base += eq.length;
    write_pos = uint64_t{eq.dst_offset} + eq.length;
  }
  // Bytes after the last equivalence go to extra data; with no equivalences, that is the whole new
  // image.
  element.extra_data.insert(element.extra_data.end(),
                            new_image.begin() + write_pos, new_image.end());
  return recipe;
}

InsertionPatch MakeInsertionPatch(Bytes old_image) {
  constexpr uint32_t kAt = 1000;
  CHECK_GT(old_image.size(), kAt);
  InsertionPatch result;
  result.new_image = old_image;
  result.new_image.insert(result.new_image.begin() + kAt, {'n', 'e', 'w'});
  // Both copies match the old bytes exactly, so the patch has no raw deltas and its only extra
  // data is "new".
  const uint32_t tail = static_cast<uint32_t>(old_image.size()) - kAt;
  result.patch = WritePatch(
      MakeRawPatch(ByteView(old_image.data(), old_image.size()),
                   ByteView(result.new_image.data(), result.new_image.size()),
                   {{0, 0, kAt}, {kAt, kAt + 3, tail}}));
  // Moved last because the views given to MakeRawPatch point into old_image.
  result.old_image = std::move(old_image);
  return result;
}

}  // namespace zucc::test
