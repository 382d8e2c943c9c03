/*
 * Builds, serialises and validates node messages held in one 8-aligned byte buffer that starts
 * inline and moves to the heap as arrays are appended. A sender constructs a message, appends
 * arrays and driver objects, then calls SerializeForTransport, which writes a table of per-object
 * byte arrays and handle ranges and fills the transport handle list. A receiver calls
 * DeserializeFromTransport or DeserializeRelayed. These copy the bytes into a zero-padded buffer,
 * run CheckHeader before CheckParams, and rebuild or accept the driver objects. Offsets taken from
 * received bytes are bounds-checked before they are followed, and any pointer into the buffer is
 * stale after an allocation that grows it.
 */
#include "portalnet/node_message.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/check.h"
#include "portalnet/link_transport.h"

namespace portalnet {
namespace {

// Bytes of zeros kept after a received message, so that a params struct
// that an older peer sent shorter reads its missing tail as zero.
constexpr size_t kReceivedPadding = 128;

// Rounds up to a multiple of 8 by adding 7 and clearing the low three bits: 13 gives 16, and 16
// stays 16.
size_t AlignUp8(size_t n) { return (n + 7) & ~size_t{7}; }

// Copies through memcpy, so `p` needs no alignment; the bytes are taken in host order.
uint32_t ReadU32(const uint8_t* p) {
  uint32_t value;
  std::memcpy(&value, p, sizeof(value));
  return value;
}

// Whether `offset` holds an array header and `element_size`-byte elements
// that all lie inside a message of `size` bytes.
bool IsValidArray(const uint8_t* data, size_t size, uint32_t offset,
                  size_t element_size) {
  // Checked before any read, so both header words lie inside the message; it is written as a
  // subtraction so that offset plus 8 cannot wrap.
  if (offset >= size || size - offset < sizeof(ArrayHeader)) return false;
  const uint32_t num_bytes = ReadU32(data + offset);
  const uint32_t num_elements = ReadU32(data + offset + 4);
  // num_bytes must cover at least the array header and must end inside the message.
  if (num_bytes < sizeof(ArrayHeader) || num_bytes > size - offset) {
    return false;
  }
  // Divides instead of multiplying, so a huge num_elements cannot overflow. Example: num_bytes 24
  // with 4-byte elements leaves room for (24 - 8) / 4 = 4, so counts up to 4 pass; padding may
  // make the room larger than the count.
  return (num_bytes - sizeof(ArrayHeader)) / element_size >= num_elements;
}

}  // namespace

NodeMessage::NodeMessage() = default;

NodeMessage::NodeMessage(uint8_t message_id, uint32_t params_size) {
  // The params struct must hold its own header and be a multiple of 8, so arrays appended after it
  // start 8-aligned.
  CHECK(params_size >= sizeof(ParamsHeader) && params_size % 8 == 0);
  const size_t size = sizeof(MessageHeader) + params_size;
  // capacity_ starts at the inline size, so a message of up to 128 bytes stays in inline_ and a
  // larger one moves to the heap here.
  Grow(size);
  // Zeroing leaves every unset field zero, including sequence_number and
  // driver_object_data_offset, so a message with no objects reads as having no table.
  std::memset(data_, 0, size);
  size_ = size;
  MessageHeader& h = header();
  h.size = sizeof(MessageHeader);
  h.version = 0;
  h.message_id = message_id;
  auto* params = reinterpret_cast<ParamsHeader*>(data_ + h.size);
  params->size = params_size;
  params->version = 0;
}

NodeMessage::~NodeMessage() = default;

void NodeMessage::Grow(size_t new_size) {
  if (new_size <= capacity_) return;
  // Doubling keeps repeated appends cheap: with capacity 128, growing to 200 gives max(200, 256) =
  // 256.
  const size_t capacity = std::max<size_t>(AlignUp8(new_size), capacity_ * 2);
  // Storage of uint64_t keeps the buffer 8-aligned for the header casts.
  auto storage = std::make_unique<uint64_t[]>(capacity / 8);
  // Only the first size_ bytes are carried over, and any pointer or span into the old buffer is
  // stale once this returns.
  std::memcpy(storage.get(), data_, size_);
  heap_ = std::move(storage);
  capacity_ = capacity;
  data_ = reinterpret_cast<uint8_t*>(heap_.get());
}

uint32_t NodeMessage::params_size() const {
  // Reads the ParamsHeader size word, which follows a message header whose length comes from the
  // header's own size byte.
  return ReadU32(data_ + header().size);
}

bool NodeMessage::HasVersion(uint32_t k) const {
  const MessageInfo* info = FindMessageInfo(id());
  // An unassigned id or a `k` past the type's version table gives false.
  if (!info || k >= info->versions.size()) return false;
  const ParamsVersion& version = info->versions[k];
  // A version counts only when the params cover it whole: a version starting at 16 with 8 bytes
  // needs params_size() of at least 24.
  return params_size() >= version.start + version.size;
}

uint32_t NodeMessage::AllocateArray(size_t element_size, size_t num_elements) {
  // Offset 0 always holds the message header, so it can mean "no array".
  if (num_elements == 0) return 0;
  const uint64_t payload = uint64_t{element_size} * num_elements;
  // The product is computed in 64 bits and checked by dividing back, so an overflowing request
  // stops the process instead of allocating a short array.
  CHECK(num_elements <= std::numeric_limits<uint32_t>::max() &&
        payload / element_size == num_elements);
  const uint64_t num_bytes = AlignUp8(sizeof(ArrayHeader) + payload);
  // Both start and length are 8-aligned. With size_ 44 and 20 one-byte elements, the array starts
  // at 48 and takes AlignUp8(8 + 20) = 32 bytes, so size_ becomes 80.
  const size_t offset = AlignUp8(size_);
  CHECK(num_bytes <= std::numeric_limits<uint32_t>::max() &&
        offset + num_bytes <= std::numeric_limits<uint32_t>::max());
  Grow(offset + num_bytes);
  // Zeroes the alignment gap as well as the new array, so both the gap and every element start as
  // zero.
  std::memset(data_ + size_, 0, offset + num_bytes - size_);
  size_ = offset + num_bytes;
  auto* array = reinterpret_cast<ArrayHeader*>(data_ + offset);
  // num_bytes records the padded length, while num_elements records the exact count.
  array->num_bytes = static_cast<uint32_t>(num_bytes);
  array->num_elements = static_cast<uint32_t>(num_elements);
  return static_cast<uint32_t>(offset);
}

const ArrayHeader* NodeMessage::GetArrayHeader(uint32_t offset,
                                               size_t element_size) const {
  // Offset 0 gives null, and so does any offset that is not 8-aligned or fails the bounds check;
  // GetArrayView then returns an empty span.
  if (offset == 0 || offset % 8 != 0 ||
      !IsValidArray(data_, size_, offset, element_size)) {
    return nullptr;
  }
  return reinterpret_cast<const ArrayHeader*>(data_ + offset);
}

uint32_t NodeMessage::AppendFeatures(LinkFeatures features) {
  const uint32_t offset = AllocateArray(sizeof(LinkFeatures), 1);
  GetArrayView<uint64_t>(offset)[0] = features;
  return offset;
}

LinkFeatures NodeMessage::GetFeatures(uint32_t version, uint32_t offset) {
  // Zero is returned when the params version holding the offset field is absent, or when the
  // offset names no valid, non-empty array; only element 0 is read.
  if (!HasVersion(version)) return 0;
  const std::span<uint64_t> features = GetArrayView<uint64_t>(offset);
  return features.empty() ? 0 : features[0];
}

uint32_t NodeMessage::AppendDriverObject(OwnedDriverHandle object) {
  // An empty owner is not stored, so its field gets the sentinel instead of an index.
  if (!object) return kNoDriverObject;
  // Keeps every real index below kNoDriverObject, so an index is never mistaken for "no object".
  CHECK(driver_objects_.size() < kNoDriverObject);
  driver_objects_.push_back(std::move(object));
  return static_cast<uint32_t>(driver_objects_.size() - 1);
}

DriverObjectRange NodeMessage::AppendDriverObjects(
    std::span<OwnedDriverHandle> objects) {
  // Checked against the total, so the range's last index also stays below the sentinel.
  CHECK(driver_objects_.size() + objects.size() < kNoDriverObject);
  // The range starts at the current count, so it covers exactly the objects moved in here; empty
  // owners in `objects` are stored too and keep their slots.
  const DriverObjectRange range{static_cast<uint32_t>(driver_objects_.size()),
                                static_cast<uint32_t>(objects.size())};
  for (OwnedDriverHandle& object : objects) {
    driver_objects_.push_back(std::move(object));
  }
  return range;
}

OwnedDriverHandle NodeMessage::TakeDriverObject(uint32_t index) {
  // kNoDriverObject and any index past the end give an empty owner. A taken slot stays in place,
  // so later indices keep their meaning.
  if (index >= driver_objects_.size()) return OwnedDriverHandle();
  return std::move(driver_objects_[index]);
}

std::vector<OwnedDriverHandle> NodeMessage::TakeDriverObjects(
    DriverObjectRange range) {
  std::vector<OwnedDriverHandle> objects;
  // count is compared with the room left after first, so first plus count cannot wrap; a bad range
  // gives an empty vector and moves nothing.
  if (range.first > driver_objects_.size() ||
      range.count > driver_objects_.size() - range.first) {
    return objects;
  }
  objects.reserve(range.count);
  for (uint32_t i = 0; i < range.count; ++i) {
    objects.push_back(std::move(driver_objects_[range.first + i]));
  }
  return objects;
}

bool NodeMessage::CanTransmitOn(const LinkTransport& transport) const {
  // Empty slots pass, and a message with no objects gives true.
  return std::all_of(driver_objects_.begin(), driver_objects_.end(),
                     [&](const OwnedDriverHandle& object) {
                       return !object || object.CanTransmitOn(transport);
                     });
}

bool NodeMessage::SerializeForTransport(const LinkTransport& transport) {
  // With no objects, no table is written and driver_object_data_offset stays 0.
  if (driver_objects_.empty()) return true;
  // One zeroed entry per slot, so an empty slot remains an all-zero entry.
  const uint32_t table =
      AllocateArray(sizeof(DriverObjectEntry), driver_objects_.size());
  // Written after AllocateArray, because that call may have moved the buffer that header() points
  // into.
  header().driver_object_data_offset = table;
  std::vector<DriverHandle> handles;
  bool ok = true;
  for (size_t i = 0; i < driver_objects_.size(); ++i) {
    OwnedDriverHandle& object = driver_objects_[i];
    if (!object) continue;  // An all-zero entry.
    const OwnedDriverHandle::Dimensions dimensions =
        object.GetSerializedDimensions(transport);
    CHECK(dimensions.num_bytes <= std::numeric_limits<uint32_t>::max());
    // A zero-byte object gets offset 0 and, below, an empty span.
    const uint32_t data_offset = AllocateArray(1, dimensions.num_bytes);
    const size_t first_handle = handles.size();
    // Entries store the handle start and count in 16 bits, so a value that does not fit fails the
    // whole call.
    if (first_handle > std::numeric_limits<uint16_t>::max() ||
        dimensions.num_handles > std::numeric_limits<uint16_t>::max()) {
      ok = false;
      break;
    }
    handles.resize(first_handle + dimensions.num_handles);
    // Built after this object's AllocateArray, so the span points into the current buffer.
    const std::span<uint8_t> bytes =
        data_offset
            ? std::span<uint8_t>(data_ + data_offset + sizeof(ArrayHeader),
                                 dimensions.num_bytes)
            : std::span<uint8_t>();
    if (!object.Serialize(transport, bytes,
                          std::span(handles).subspan(first_handle))) {
      ok = false;
      break;
    }
    // Arrays may have moved the buffer; find the table again.
    auto* entries = reinterpret_cast<DriverObjectEntry*>(data_ + table +
                                                         sizeof(ArrayHeader));
    entries[i] =
        DriverObjectEntry{data_offset, static_cast<uint16_t>(first_handle),
                          static_cast<uint16_t>(dimensions.num_handles)};
  }
  // On failure, transport_handles_ keeps its earlier contents and the partly written table stays
  // in the buffer.
  if (!ok) return false;
  transport_handles_ = std::move(handles);
  return true;
}

bool NodeMessage::CopyReceived(std::span<const uint8_t> bytes) {
  // Rounds up and adds 128 bytes: 44 received bytes give (48 + 128) / 8 = 22 words.
  const size_t words = (AlignUp8(bytes.size()) + kReceivedPadding) / 8;
  received_ = std::make_unique<uint64_t[]>(words);  // zeroed
  if (!bytes.empty()) std::memcpy(received_.get(), bytes.data(), bytes.size());
  data_ = reinterpret_cast<uint8_t*>(received_.get());
  // size_ is the exact received length, and the padding lies outside it, so no bounds check
  // accepts the padding.
  size_ = bytes.size();
  return true;
}

bool NodeMessage::CheckHeader() const {
  // A whole 24-byte header must be present before any of its fields is read.
  if (size_ < sizeof(MessageHeader)) return false;
  const uint8_t h = data_[0];
  const uint8_t version = data_[1];
  // A version 0 header must be exactly 24 bytes; later versions may be longer but not shorter, so
  // the known fields are always present.
  if (version == 0 ? h != sizeof(MessageHeader) : h < sizeof(MessageHeader)) {
    return false;
  }
  // The 8-byte alignment keeps the params struct aligned. For example, version 1 with size 32
  // passes only when the message has at least 32 bytes.
  return h % 8 == 0 && h <= size_;
}

bool NodeMessage::CheckParams(const MessageInfo& info) const {
  // Relies on CheckHeader having passed, so the header size byte is in range.
  const size_t h = data_[0];
  // The params header must fit before its size word is read.
  if (size_ < h + sizeof(ParamsHeader)) return false;
  const uint32_t p = ReadU32(data_ + h);
  // p is compared with the room after the header, so h + p cannot wrap.
  if (p % 8 != 0 || p > size_ - h) return false;
  const uint8_t* params = data_ + h;
  // One flag per attached object, so each object is claimed by at most one field across all
  // versions.
  absl::InlinedVector<bool, 8> referenced(driver_objects_.size(), false);
  for (size_t v = 0; v < info.versions.size(); ++v) {
    const ParamsVersion& version = info.versions[v];
    // Versions are appended in order, so the first version not covered ends the check: a missing
    // version 0 rejects the message, while a missing later version accepts what was checked.
    if (p < version.start + version.size) return v != 0;
    for (const ParamField& field : version.fields) {
      // Fields of a covered version lie within p bytes, and those lie inside the message.
      const uint8_t* at = params + field.offset;
      switch (field.kind) {
        case ParamKind::kPlain:
          break;
        case ParamKind::kEnumerated: {
          // Width 1 reads one byte; any other width reads four.
          const uint32_t value = field.width == 1 ? *at : ReadU32(at);
          if (value > field.max_value) return false;
          break;
        }
        case ParamKind::kArray: {
          const uint32_t offset = ReadU32(at);
          // Offset 0 means no array and passes; any other offset must hold a valid array of the
          // field's element size.
          if (offset != 0 &&
              !IsValidArray(data_, size_, offset, field.element_size)) {
            return false;
          }
          break;
        }
        case ParamKind::kDriverObject: {
          const uint32_t index = ReadU32(at);
          if (index == kNoDriverObject) break;
          // Rejects an index that has no object and an index already claimed by an earlier field,
          // so two fields can never take the same object.
          if (index >= referenced.size() || referenced[index]) return false;
          referenced[index] = true;
          break;
        }
        case ParamKind::kDriverObjectRange: {
          const uint32_t first = ReadU32(at);
          const uint32_t count = ReadU32(at + 4);
          // Written as a subtraction so that first + count cannot wrap; a range with count 0
          // passes. With 3 objects, {1, 2} claims indices 1 and 2, and a later field naming 2
          // fails.
          if (first > referenced.size() || count > referenced.size() - first) {
            return false;
          }
          for (uint32_t i = first; i < first + count; ++i) {
            if (referenced[i]) return false;
            referenced[i] = true;
          }
          break;
        }
      }
    }
  }
  return true;
}

bool NodeMessage::DeserializeFromTransport(
    std::span<const uint8_t> bytes, std::span<const DriverHandle> handles,
    const LinkTransport& transport, const MessageInfo* info) {
  const TransportDriver& driver = transport.driver();
  // Whatever the outcome, every handle is owned here: by an object made
  // from it, or closed below.
  std::vector<uint8_t> claimed(handles.size(), 0);
  // claimed catches two table entries naming the same handle, and consumed marks handles now owned
  // by a rebuilt object.
  std::vector<uint8_t> consumed(handles.size(), 0);
  // Closes each non-null handle that no built object took; it runs on every return path.
  auto close_unconsumed = [&] {
    for (size_t i = 0; i < handles.size(); ++i) {
      if (!consumed[i] && handles[i]) driver.Close(handles[i], 0, nullptr);
    }
  };

  CopyReceived(bytes);
  if (!CheckHeader()) {
    close_unconsumed();
    return false;
  }

  bool ok = true;
  const uint32_t d = header().driver_object_data_offset;
  if (d != 0) {
    // The same checks as IsValidArray with 8-byte entries, done inline because count is needed
    // below.
    ok = d < size_ && size_ - d >= sizeof(ArrayHeader);
    uint32_t count = 0;
    if (ok) {
      const uint32_t t = ReadU32(data_ + d);
      count = ReadU32(data_ + d + 4);
      ok = t >= sizeof(ArrayHeader) && t <= size_ - d &&
           (t - sizeof(ArrayHeader)) / sizeof(DriverObjectEntry) >= count;
    }
    // i stays below count, and count fits the table, so each 8-byte entry lies inside the message.
    for (uint32_t i = 0; ok && i < count; ++i) {
      const uint8_t* entry =
          data_ + d + sizeof(ArrayHeader) + i * sizeof(DriverObjectEntry);
      const uint32_t g = ReadU32(entry);
      uint16_t first;
      uint16_t num;
      std::memcpy(&first, entry + 4, 2);
      std::memcpy(&num, entry + 6, 2);
      std::span<const uint8_t> object_bytes;
      if (g != 0) {
        // Each object's bytes must form a valid byte array; the span length is its element count,
        // not its padded num_bytes.
        if (!IsValidArray(data_, size_, g, 1)) {
          ok = false;
          break;
        }
        object_bytes = {data_ + g + sizeof(ArrayHeader),
                        ReadU32(data_ + g + 4)};
      }
      // The handle range is checked against the received handle count without computing first +
      // num.
      if (num > handles.size() || first > handles.size() - num) {
        ok = false;
        break;
      }
      for (size_t k = first; k < size_t{first} + num; ++k) {
        // A handle already claimed by another entry fails the message, but the loop still marks
        // the rest.
        if (claimed[k]) ok = false;
        claimed[k] = 1;
      }
      if (!ok) break;
      OwnedDriverHandle object = OwnedDriverHandle::Deserialize(
          object_bytes, handles.subspan(first, num), transport);
      if (!object) {
        ok = false;
        break;
      }
      // Handles are marked consumed only after Deserialize returned an object; otherwise they are
      // closed below.
      for (size_t k = first; k < size_t{first} + num; ++k) consumed[k] = 1;
      driver_objects_.push_back(std::move(object));
    }
  }
  // Runs before CheckParams, so handles that no entry named are closed even when the message is
  // accepted; objects already built stay in driver_objects_ either way.
  close_unconsumed();
  if (!ok) return false;
  return !info || CheckParams(*info);
}

bool NodeMessage::DeserializeRelayed(std::span<const uint8_t> bytes,
                                     std::vector<OwnedDriverHandle> objects,
                                     const MessageInfo& info) {
  CopyReceived(bytes);
  // The given objects are stored before the checks so that CheckParams sees their count; they stay
  // in driver_objects_ even when a check fails.
  for (OwnedDriverHandle& object : objects) {
    driver_objects_.push_back(std::move(object));
  }
  // The header check comes first, because CheckParams reads the header size byte without checking
  // it.
  return CheckHeader() && CheckParams(info);
}

std::pair<std::unique_ptr<uint64_t[]>, size_t>
NodeMessage::ReleaseReceivedData() {
  // A message that was never received, or was already released, gives null and 0.
  if (!received_) return {nullptr, 0};
  const size_t size = size_;
  // data_ returns to the inline buffer, so no pointer into the released bytes remains.
  data_ = inline_;
  size_ = 0;
  return {std::move(received_), size};
}

}  // namespace portalnet
