/*
 * Writes and reads the wire layout of a few common value types and builds messages around
 * hand-made payloads. Writer appends 8-byte-aligned, zero-filled blocks to a growing byte vector
 * and refers to them by offset, laying out records (a 16-byte struct with fields at offset 8 or
 * 12) and arrays (an 8-byte header of byte size and count, then elements) one after another. The
 * Validate functions check such blocks under a ValidationContext, and the Read functions decode
 * them assuming validation has passed. Writer and validator share kMaxPathUnits, so a path length
 * the writer accepts is also accepted by the validator.
 */
#include "conduit/public/cpp/bindings/lib/wire_format.h"

#include <string>

#include "base/check.h"

namespace conduit::internal::wire {
namespace {

namespace ci = conduit::internal;

// At 2 bytes per unit, 8 + 2 * 0x7FFFFFFB = 0xFFFFFFFE, so the array's byte size still fits its
// 32-bit field.
constexpr uint32_t kMaxPathUnits = 0x7FFFFFFB;

}  // namespace

size_t Writer::Struct(uint32_t size, uint32_t version) {
  const size_t at = Allocate(size);
  Put32(at, size);
  Put32(at + 4, version);
  return at;
}

size_t Writer::Allocate(size_t size) {
  const size_t at = bytes_.size();
  // Rounds up to a multiple of 8 and zero-fills, so 14 bytes take 16. Offsets are returned instead
  // of pointers because resize may move the buffer.
  bytes_.resize(at + ((size + 7) & ~size_t{7}), 0);
  return at;
}

void Writer::Put32(size_t at, uint32_t value) {
  std::memcpy(&bytes_[at], &value, 4);
}

void Writer::Put64(size_t at, uint64_t value) {
  std::memcpy(&bytes_[at], &value, 8);
}

void Writer::FilePath(size_t field, const base::FilePath& path) {
  const std::wstring& text = path.value();
  CHECK(text.size() <= kMaxPathUnits);
  // The record is allocated before the array, so the array follows it in the buffer.
  const size_t record = Struct(16);
  Point(field, record);
  const uint32_t n = static_cast<uint32_t>(text.size());
  // For 3 units the header says 14 bytes, while 16 are allocated.
  const size_t array = Allocate(8 + 2 * size_t{n});
  Put32(array, 8 + 2 * n);
  Put32(array + 4, n);
  for (uint32_t i = 0; i < n; ++i) {
    // Each wchar_t is narrowed to 16 bits.
    const uint16_t unit = static_cast<uint16_t>(text[i]);
    std::memcpy(&bytes_[array + 8 + 2 * size_t{i}], &unit, 2);
  }
  Point(record + 8, array);
}

void Writer::RelativePath(size_t field, const base::FilePath& path) {
  // Wraps a file-path record in one more 16-byte record whose field at offset 8 leads to it.
  const size_t record = Struct(16);
  Point(field, record);
  FilePath(record + 8, path);
}

void Writer::File(size_t field, uint32_t handle_index, bool async) {
  const size_t record = Struct(16);
  Put32(record + 8, handle_index);
  // Bit 0 of the byte at offset 12 holds the async flag, and ReadFileRef reads only that bit.
  Byte(record + 12, async ? 1 : 0);
  Point(field, record);
}

void Writer::String(size_t field, std::string_view text) {
  // 0xFFFFFFF7 + 8 = 0xFFFFFFFF, the largest byte size the 32-bit header field can hold.
  CHECK(text.size() <= 0xFFFFFFF7u);
  const size_t array = Allocate(8 + text.size());
  Put32(array, static_cast<uint32_t>(8 + text.size()));
  Put32(array + 4, static_cast<uint32_t>(text.size()));
  // Skipped for empty text, whose data() may be null.
  if (!text.empty()) std::memcpy(&bytes_[array + 8], text.data(), text.size());
  Point(field, array);
}

void Writer::Time(size_t field, base::Time time) {
  const size_t record = Struct(16);
  // Stored as microseconds since the Windows epoch; a negative count keeps its two's-complement
  // bits.
  Put64(record + 8, static_cast<uint64_t>(
                        time.ToDeltaSinceWindowsEpoch().InMicroseconds()));
  Point(field, record);
}

size_t Writer::PointerArray(size_t field, size_t count) {
  // Below 0x1FFFFFFF, 8 + 8 * count stays within 32 bits, at most 0xFFFFFFF8.
  CHECK(count < 0x1FFFFFFF);
  const size_t array = Allocate(8 + 8 * count);
  Put32(array, static_cast<uint32_t>(8 + 8 * count));
  Put32(array + 4, static_cast<uint32_t>(count));
  Point(field, array);
  // Callers fill element i at array + 8 + 8 * i.
  return array;
}

bool ValidateRange(int32_t value, int32_t low, int32_t high,
                   ci::ValidationContext* context) {
  // Both bounds are inclusive.
  if (value >= low && value <= high) return true;
  ci::ReportValidationError(context, ci::VALIDATION_ERROR_UNKNOWN_ENUM_VALUE);
  return false;
}

bool ValidateEnum(uint32_t value, uint32_t count,
                  ci::ValidationContext* context) {
  // Accepts 0 to count - 1, so a count of 0 accepts nothing.
  if (value < count) return true;
  ci::ReportValidationError(context, ci::VALIDATION_ERROR_UNKNOWN_ENUM_VALUE);
  return false;
}

bool ValidateFilePathRecord(const void* record,
                            ci::ValidationContext* context) {
  return ci::ValidateStructHeader(record, 16, context) &&
         Nested(Field(record, 8), true, 1, context, [&](const void* array) {
           // 2-byte elements of any count, then the same unit limit the writer enforces.
           if (!ci::ValidateArrayHeader(array, 2, 0, context)) return false;
           if (Read32(array, 4) <= kMaxPathUnits) return true;
           ci::ReportValidationError(
               context, ci::VALIDATION_ERROR_UNEXPECTED_ARRAY_HEADER);
           return false;
         });
}

bool ValidateFileRecord(const void* record, ci::ValidationContext* context) {
  // ValidateHandle lets kInvalidHandleIndex pass, so the NotInvalid check is what makes this
  // handle required.
  return ci::ValidateStructHeader(record, 16, context) &&
         ci::ValidateHandleNotInvalid(Field32(record, 8), 1, context) &&
         ci::ValidateHandle(Field32(record, 8), context);
}

base::FilePath ReadFilePath(const void* record) {
  // Assumes the record passed ValidateFilePathRecord; nothing is checked here.
  const void* array = ci::PointerTarget(Field(record, 8));
  const uint32_t n = Read32(array, 4);
  std::wstring text;
  text.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    uint16_t unit;
    std::memcpy(&unit, At(array, 8 + 2 * size_t{i}), 2);
    // Stops at the first zero unit, dropping it and everything after it.
    if (unit == 0) break;
    text.push_back(static_cast<wchar_t>(unit));
  }
  return base::FilePath(text);
}

std::string ReadString(const void* array) {
  // The length comes from the element count, not from the array's byte size, which may include
  // padding.
  return std::string(reinterpret_cast<const char*>(At(array, 8)),
                     Read32(array, 4));
}

FileRef ReadFileRef(const void* record) {
  return {Read32(record, 8), (*At(record, 12) & 1) != 0};
}

void AppendPayload(const std::vector<uint8_t>& payload,
                   conduit::Message* message) {
  // Allocate returns an offset into the message data, where the bytes are then copied.
  const size_t at = message->payload_buffer()->Allocate(payload.size());
  std::memcpy(message->mutable_data() + at, payload.data(), payload.size());
}

conduit::Message MessageWith(uint32_t name, uint32_t flags,
                             const std::vector<uint8_t>& payload) {
  conduit::Message message(name, flags, payload.size());
  AppendPayload(payload, &message);
  return message;
}

conduit::Message ReplyWith(uint32_t name, uint64_t request_id, bool sync,
                           const std::vector<uint8_t>& payload) {
  // Sets is-response, plus the sync bit when asked, then the request id the reply answers.
  conduit::Message message = MessageWith(
      name, conduit::kMessageIsResponse | (sync ? conduit::kMessageIsSync : 0u),
      payload);
  message.set_request_id(request_id);
  return message;
}

}  // namespace conduit::internal::wire
