#ifndef COMPONENTS_ZUCC_PATCH_READER_H_
#define COMPONENTS_ZUCC_PATCH_READER_H_

// Reading of zucc patches. `ZuccPatchReader::Create` parses and validates a
// whole patch that lies in memory and keeps views into it: the patch bytes
// must stay alive and unchanged while the reader, its element records or any
// decoder made from them are in use. Each decoder starts at the beginning of
// its stream, so a stream can be read as often as needed; decoders never
// fail loudly, they end, and `Done` tells whether they read everything.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "components/zucc/byte_cursor.h"
#include "components/zucc/byte_view.h"
#include "components/zucc/image_types.h"

namespace zucc {

inline constexpr uint32_t kZuccPatchMagic = 0x6363755A;  // "Zucc"
inline constexpr uint16_t kZuccMajorVersion = 2;

// Seven-bit groups, least significant first; five bytes at most, the fifth
// giving bits 28 to 31. False (with an error line) when the bytes end early
// or the fifth byte asks for more; the cursor is then unchanged.
bool ReadVarUInt(ByteCursor& cursor, uint32_t* value);
// A VarUInt u as u / 2 when even, ~(u / 2) when odd.
bool ReadVarInt(ByteCursor& cursor, int32_t* value);

struct ZuccPatchHeader {
  uint32_t magic = 0;
  uint16_t major_version = 0;
  uint16_t minor_version = 0;
  uint32_t old_size = 0;
  uint32_t old_crc = 0;
  uint32_t new_size = 0;
  uint32_t new_crc = 0;
};
static_assert(sizeof(ZuccPatchHeader) == 24);

struct RawDelta {
  bool operator==(const RawDelta&) const = default;
  // Counted over the equivalences' copies laid end to end.
  ImageOffset copy_offset = 0;
  // Never 0.
  int8_t diff = 0;
};

class EquivalenceStream {
 public:
  EquivalenceStream(ByteView src_deltas, ByteView dst_gaps, ByteView lengths)
      : src_deltas_(src_deltas), dst_gaps_(dst_gaps), lengths_(lengths) {}
  std::optional<Equivalence> Next();
  bool Done() const {
    return src_deltas_.empty() && dst_gaps_.empty() && lengths_.empty();
  }

 private:
  ByteCursor src_deltas_;
  ByteCursor dst_gaps_;
  ByteCursor lengths_;
  uint64_t src_end_ = 0;
  uint64_t dst_end_ = 0;
};

class ExtraDataStream {
 public:
  explicit ExtraDataStream(ByteView extra_data) : extra_data_(extra_data) {}
  // The next `n` bytes; nothing, without advancing, when fewer remain.
  std::optional<ByteView> Next(size_t n);
  bool Done() const { return extra_data_.empty(); }

 private:
  ByteCursor extra_data_;
};

class RawDeltaStream {
 public:
  RawDeltaStream(ByteView gaps, ByteView values)
      : gaps_(gaps), values_(values) {}
  std::optional<RawDelta> Next();
  bool Done() const { return gaps_.empty() && values_.empty(); }

 private:
  ByteCursor gaps_;
  ByteCursor values_;
  uint64_t next_offset_ = 0;
};

class ReferenceDeltaStream {
 public:
  explicit ReferenceDeltaStream(ByteView deltas) : deltas_(deltas) {}
  std::optional<int32_t> Next();
  bool Done() const { return deltas_.empty(); }

 private:
  ByteCursor deltas_;
};

// Strictly increasing targets.
class ExtraTargetStream {
 public:
  explicit ExtraTargetStream(ByteView targets) : targets_(targets) {}
  std::optional<ImageOffset> Next();
  bool Done() const { return targets_.empty(); }

 private:
  ByteCursor targets_;
  uint64_t next_target_ = 0;
};

// One patch element: its regions and views of its streams. Owns no bytes.
class ElementPatchReader {
 public:
  const ElementMatch& element_match() const { return element_match_; }
  ExecutableType exe_type() const {
    return element_match_.new_element.exe_type;
  }
  const Element& old_element() const { return element_match_.old_element; }
  const Element& new_element() const { return element_match_.new_element; }

  EquivalenceStream GetEquivalenceStream() const {
    return EquivalenceStream(src_deltas_, dst_gaps_, lengths_);
  }
  ExtraDataStream GetExtraDataStream() const {
    return ExtraDataStream(extra_data_);
  }
  RawDeltaStream GetRawDeltaStream() const {
    return RawDeltaStream(raw_delta_gaps_, raw_delta_values_);
  }
  ReferenceDeltaStream GetReferenceDeltaStream() const {
    return ReferenceDeltaStream(reference_delta_);
  }
  // An empty stream when the element has no list for `pool`.
  ExtraTargetStream GetExtraTargetStream(PoolTag pool) const;

 private:
  friend class ZuccPatchReader;

  bool Initialize(ByteCursor& cursor);
  bool ValidateEquivalencesAndExtraData() const;

  ElementMatch element_match_;
  ByteView src_deltas_;
  ByteView dst_gaps_;
  ByteView lengths_;
  ByteView extra_data_;
  ByteView raw_delta_gaps_;
  ByteView raw_delta_values_;
  ByteView reference_delta_;
  std::map<PoolTag, ByteView> extra_targets_;
};

class ZuccPatchReader {
 public:
  // The reader, or nothing after logging the first failure.
  static std::optional<ZuccPatchReader> Create(ByteView patch);

  const ZuccPatchHeader& header() const { return header_; }
  uint32_t magic() const { return header_.magic; }
  uint16_t major_version() const { return header_.major_version; }
  uint16_t minor_version() const { return header_.minor_version; }
  uint32_t old_size() const { return header_.old_size; }
  uint32_t old_crc() const { return header_.old_crc; }
  uint32_t new_size() const { return header_.new_size; }
  uint32_t new_crc() const { return header_.new_crc; }
  const std::vector<ElementPatchReader>& elements() const { return elements_; }

  // Exact size and matching CRC-32; the CRC is computed only when the size
  // matches.
  bool CheckOldImage(ByteView image) const;
  bool CheckNewImage(ByteView image) const;

 private:
  ZuccPatchReader() = default;
  bool Parse(ByteView patch);

  ZuccPatchHeader header_;
  std::vector<ElementPatchReader> elements_;
};

}  // namespace zucc

#endif  // COMPONENTS_ZUCC_PATCH_READER_H_
