/*
 * Hand-written validation for a three-method sample interface, plus builders for its exact wire
 * bytes. The validators read fields at fixed offsets with memcpy. Every pointer field goes through
 * ValidateNested, which handles null and required fields and bounds the depth. Writer lays out
 * 8-aligned objects with relative pointers. WriteHeader emits the message header of a chosen
 * version, the builders lay out Echo and empty messages, and ValidSampleMessages pairs each with
 * the handle count it needs.
 */
#include "conduit/public/cpp/bindings/test/sample_validation.h"

#include <cstring>

namespace conduit::test {
namespace {

using internal::ValidationContext;

// Colours 0 to 2 pass; 3 and above are rejected as unknown enum values.
constexpr uint32_t kColorCount = 3;
// Union tags 0 and 1 are known.
constexpr uint32_t kUnionTagCount = 2;

const uint8_t* At(const void* data, size_t offset) {
  return static_cast<const uint8_t*>(data) + offset;
}
// memcpy avoids relying on the alignment of `data` at `offset`.
uint32_t Read32(const void* data, size_t offset) {
  uint32_t value;
  std::memcpy(&value, At(data, offset), sizeof(value));
  return value;
}
const uint64_t* PointerField(const void* data, size_t offset) {
  return reinterpret_cast<const uint64_t*>(At(data, offset));
}

bool ValidateColor(uint32_t color, ValidationContext* context) {
  if (color < kColorCount) return true;
  internal::ReportValidationError(
      context, internal::VALIDATION_ERROR_UNKNOWN_ENUM_VALUE);
  return false;
}

// Declared ahead so that ValidateInner can recurse through it.
template <typename Validate>
bool ValidateNested(const uint64_t* field, bool required, int field_number,
                    ValidationContext* context, Validate validate);

// An inner struct is 24 bytes: a header, an i32 at 8, a colour at 12 and an optional next pointer
// at 16. Chains are checked link by link, and the depth is capped by EnterNested.
bool ValidateInner(const void* data, ValidationContext* context) {
  return internal::ValidateStructHeader(data, 24, context) &&
         ValidateColor(Read32(data, 12), context) &&
         ValidateNested(PointerField(data, 16), false, 2, context,
                        [context](const void* next) {
                          return ValidateInner(next, context);
                        });
}

// Follows a pointer field one level down and validates its target with
// `validate`.
template <typename Validate>
bool ValidateNested(const uint64_t* field, bool required, int field_number,
                    ValidationContext* context, Validate validate) {
  if (!internal::ValidatePointer(field, context)) return false;
  // A zero offset is null. It passes only for an optional field; otherwise the error names
  // `field_number`.
  if (!*field) {
    if (!required) return true;
    context->ReportFieldError(
        internal::VALIDATION_ERROR_UNEXPECTED_NULL_POINTER, field_number);
    return false;
  }
  // LeaveNested runs whatever `validate` returns, so each successful EnterNested is balanced.
  if (!context->EnterNested()) return false;
  const bool valid = validate(internal::PointerTarget(field));
  context->LeaveNested();
  return valid;
}

// The elements are 8-byte pointers, none of which may be null. The count sits at offset 4 and the
// elements start at 8; two elements make a 24-byte array.
bool ValidateInnerArray(const void* data, ValidationContext* context) {
  if (!internal::ValidateArrayHeader(data, sizeof(uint64_t), 0, context) ||
      !internal::ValidateArrayOfRequiredPointers(data, context)) {
    return false;
  }
  const uint32_t count = Read32(data, 4);
  for (uint32_t i = 0; i < count; ++i) {
    if (!ValidateNested(PointerField(data, 8 + 8 * i), true, 0, context,
                        [context](const void* inner) {
                          return ValidateInner(inner, context);
                        })) {
      return false;
    }
  }
  return true;
}

bool ValidateUnion(const void* data, ValidationContext* context) {
  if (!internal::ValidateInlineUnion(data, context)) return false;
  // The tag is at offset 4; tags of 2 or more are refused.
  if (Read32(data, 4) < kUnionTagCount) return true;
  internal::ReportValidationError(context,
                                  internal::VALIDATION_ERROR_UNKNOWN_UNION_TAG);
  return false;
}

// An 8-byte struct is the header alone.
bool ValidateEmptyParams(const void* params, ValidationContext* context) {
  return internal::ValidateStructHeader(params, 8, context);
}

// Version 0 is 40 bytes: the inner at 8 (required), the array at 16, a handle at 24 that must be
// valid, a colour at 28 and a handle at 32 that may be invalid. Version 1 adds a union pointer at
// 40.
bool ValidateEchoParams(const void* params, ValidationContext* context) {
  static constexpr internal::StructVersionSize kVersions[] = {{0, 40}, {1, 48}};
  if (!internal::ValidateVersionedStructHeader(params, kVersions, context))
    return false;
  auto inner = [context](const void* data) {
    return ValidateInner(data, context);
  };
  auto array = [context](const void* data) {
    return ValidateInnerArray(data, context);
  };
  if (!ValidateNested(PointerField(params, 8), true, 0, context, inner) ||
      !ValidateNested(PointerField(params, 16), false, 1, context, array)) {
    return false;
  }
  const auto* handle = reinterpret_cast<const uint32_t*>(At(params, 24));
  if (!internal::ValidateHandleNotInvalid(handle, 2, context) ||
      !internal::ValidateHandle(handle, context) ||
      !ValidateColor(Read32(params, 28), context) ||
      !internal::ValidateHandle(
          reinterpret_cast<const uint32_t*>(At(params, 32)), context)) {
    return false;
  }
  // Offset 4 holds the struct version. A version-0 struct has no union field, so checking stops
  // here.
  if (Read32(params, 4) < 1) return true;
  return ValidateNested(
      PointerField(params, 40), false, 5, context,
      [context](const void* data) { return ValidateUnion(data, context); });
}

bool ValidateEchoResponseParams(const void* params,
                                ValidationContext* context) {
  // The response is a header plus a required pointer to an array of 1-byte elements.
  return internal::ValidateStructHeader(params, 16, context) &&
         ValidateNested(PointerField(params, 8), true, 0, context,
                        [context](const void* data) {
                          return internal::ValidateArrayHeader(data, 1, 0,
                                                               context);
                        });
}

// Method 1 (Echo) is the only one with a response validator.
constexpr internal::DenseValidationRow kTable[] = {
    {ValidateEmptyParams, nullptr},
    {ValidateEchoParams, ValidateEchoResponseParams},
    {ValidateEmptyParams, nullptr},
};

// Builds message data: every object 8-aligned, pointers patched once their
// targets are placed.
class Writer {
 public:
  size_t Allocate(size_t n) {
    const size_t offset = bytes_.size();
    // Rounds up to 8 and zero-fills; 13 bytes take 16. Returns where the new block starts.
    bytes_.resize(offset + ((n + 7) & ~size_t{7}), 0);
    return offset;
  }
  void Put32(size_t offset, uint32_t value) {
    std::memcpy(&bytes_[offset], &value, sizeof(value));
  }
  void Put64(size_t offset, uint64_t value) {
    std::memcpy(&bytes_[offset], &value, sizeof(value));
  }
  // Stores the offset relative to the field; a field at 48 pointing to 72 stores 24.
  void Point(size_t field, size_t target) { Put64(field, target - field); }
  size_t Struct(uint32_t size, uint32_t version) {
    const size_t offset = Allocate(size);
    Put32(offset, size);
    Put32(offset + 4, version);
    return offset;
  }
  // The next pointer at 16 is left zero by Allocate, so it is null.
  size_t Inner(int32_t value, uint32_t color) {
    const size_t offset = Struct(24, 0);
    Put32(offset + 8, static_cast<uint32_t>(value));
    Put32(offset + 12, color);
    return offset;
  }
  std::vector<uint8_t> Take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

// Writes the header of `version` and returns where its payload pointer is
// (0 for versions without one).
size_t WriteHeader(Writer& w, uint32_t version, uint32_t name, uint32_t flags,
                   uint64_t request_id) {
  // kMessageHeaderSizes is indexed by `version`, so `version` must be a valid header version.
  const size_t header =
      w.Struct(internal::kMessageHeaderSizes[version], version);
  w.Put32(header + 12, name);
  w.Put32(header + 16, flags);
  if (version >= 1) w.Put64(header + 24, request_id);
  // Only version 2 and later carry a payload pointer. The interface-ids pointer sits 8 bytes after
  // it.
  return version >= 2 ? header + 32 : 0;
}

std::vector<uint8_t> EchoRequest(uint32_t header_version,
                                 uint32_t params_version,
                                 std::vector<uint32_t> interface_ids) {
  Writer w;
  const size_t payload_field =
      WriteHeader(w, header_version, 1, kMessageExpectsResponse, 5);
  const size_t params = w.Struct(params_version == 0 ? 40 : 48, params_version);
  // Without a payload pointer, the params simply follow the header.
  if (payload_field) w.Point(payload_field, params);
  w.Point(params + 8, w.Inner(7, 2));
  // Two pointer slots: 8 + 2 * 8 = 24 bytes.
  const size_t array = w.Allocate(8 + 2 * 8);
  w.Put32(array, 8 + 2 * 8);
  w.Put32(array + 4, 2);
  w.Point(params + 16, array);
  w.Point(array + 8, w.Inner(-1, 0));
  w.Point(array + 16, w.Inner(3, 1));
  // Handle index 0 at 24 and 1 at 32, with colour 1 at 28. That is why these requests need two
  // handles.
  w.Put32(params + 24, 0);
  w.Put32(params + 28, 1);
  w.Put32(params + 32, 1);
  if (params_version >= 1) {
    // A 16-byte inline union with tag 1 and value 99.
    const size_t value = w.Allocate(16);
    w.Put32(value, 16);
    w.Put32(value + 4, 1);
    w.Put64(value + 8, 99);
    w.Point(params + 40, value);
  }
  // The list in ValidSampleMessages uses ids only with header version 2, which has
  // `payload_field`.
  if (!interface_ids.empty()) {
    const size_t ids = w.Allocate(8 + 4 * interface_ids.size());
    w.Put32(ids, static_cast<uint32_t>(8 + 4 * interface_ids.size()));
    w.Put32(ids + 4, static_cast<uint32_t>(interface_ids.size()));
    for (size_t i = 0; i < interface_ids.size(); ++i)
      w.Put32(ids + 8 + 4 * i, interface_ids[i]);
    w.Point(payload_field + 8, ids);
  }
  return w.Take();
}

std::vector<uint8_t> EchoResponse() {
  Writer w;
  const size_t payload_field = WriteHeader(w, 3, 1, kMessageIsResponse, 5);
  const size_t params = w.Struct(16, 0);
  w.Point(payload_field, params);
  // The size 13 is recorded, but Allocate reserves 16.
  const size_t bytes = w.Allocate(8 + 5);
  w.Put32(bytes, 8 + 5);
  w.Put32(bytes + 4, 5);
  w.Point(params + 8, bytes);
  return w.Take();
}

std::vector<uint8_t> EmptyRequest(uint32_t header_version, uint32_t name) {
  Writer w;
  const size_t payload_field = WriteHeader(w, header_version, name, 0, 0);
  const size_t params = w.Struct(8, 0);
  if (payload_field) w.Point(payload_field, params);
  return w.Take();
}

}  // namespace

std::vector<uint8_t> EchoRequestWithChain(uint32_t depth) {
  Writer w;
  const size_t payload_field = WriteHeader(w, 3, 1, kMessageExpectsResponse, 5);
  const size_t params = w.Struct(40, 0);
  w.Point(payload_field, params);
  size_t field = params + 8;
  // Each inner's next field at +16 becomes the slot for the following inner. With depth 0 the
  // required pointer stays null and validation fails.
  for (uint32_t i = 0; i < depth; ++i) {
    const size_t inner = w.Inner(static_cast<int32_t>(i), 0);
    w.Point(field, inner);
    field = inner + 16;
  }
  w.Put32(params + 24, 0);
  // The second handle may be invalid, so this message needs no second handle.
  w.Put32(params + 32, kInvalidHandleIndex);
  return w.Take();
}

std::span<const internal::DenseValidationRow> SampleValidationTable() {
  return kTable;
}

bool ValidateSampleRequest(Message* message) {
  return internal::ValidateRequestDense(message, kSampleInterfaceName, kTable);
}

bool ValidateSampleResponse(Message* message) {
  return internal::ValidateResponseDense(message, kSampleInterfaceName, kTable);
}

// The number beside each message is how many handles it needs. The Echo requests use indices 0 and
// 1; the others need none. Together they cover header versions 0 to 3 and params versions 0 and 1.
std::vector<SampleWireMessage> ValidSampleMessages() {
  return {
      {EchoRequest(3, 1, {}), 2},
      {EchoRequest(3, 0, {}), 2},
      {EchoRequest(2, 1, {3, 0x80000001}), 2},
      {EchoRequest(1, 1, {}), 2},
      {EchoResponse(), 0},
      {EmptyRequest(3, 0), 0},
      {EmptyRequest(0, 2), 0},
  };
}

}  // namespace conduit::test
