#ifndef CONDUIT_PUBLIC_CPP_BINDINGS_LIB_WIRE_FORMAT_H_
#define CONDUIT_PUBLIC_CPP_BINDINGS_LIB_WIRE_FORMAT_H_

// The pieces that message definitions (written by hand or made by
// tools/ipcdef/ipcdef_gen.py) build payloads from: writing payload objects
// (8-aligned, zero-filled, pointers as offsets from their own field), the
// records of strings, paths, times and open files, the checks a receiver
// runs on them and the readers of validated records.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/file_path.h"
#include "base/time/time.h"
#include "conduit/public/cpp/bindings/lib/validation_context.h"
#include "conduit/public/cpp/bindings/lib/validation_errors.h"
#include "conduit/public/cpp/bindings/lib/validation_util.h"
#include "conduit/public/cpp/bindings/message.h"

namespace conduit::internal::wire {

// An open-file record: a handle index and whether the file was opened for
// overlapped I/O. An invalid index stands for no file.
struct FileRef {
  uint32_t index = kInvalidHandleIndex;
  bool async = false;
};

// A pending remote: a handle index and the interface version its sender
// speaks.
struct PendingRemoteRef {
  uint32_t index = kInvalidHandleIndex;
  uint32_t version = 0;
};

// Builds a payload. Objects are placed in the order a validator visits
// them.
class Writer {
 public:
  // A record of `size` bytes with its header; returns its offset.
  size_t Struct(uint32_t size, uint32_t version = 0);
  // Zeroed room, rounded up to 8 bytes.
  size_t Allocate(size_t size);
  void Put32(size_t at, uint32_t value);
  void Put64(size_t at, uint64_t value);
  void Byte(size_t at, uint8_t value) { bytes_[at] = value; }
  void SetBit(size_t at, int bit) { bytes_[at] |= uint8_t{1} << bit; }
  // Makes the pointer field at `field` point to `target`.
  void Point(size_t field, size_t target) { Put64(field, target - field); }

  // A path record (UTF-16 units), pointed to from `field`. More than
  // 0x7FFFFFFB units stop the process.
  void FilePath(size_t field, const base::FilePath& path);
  // A relative-path record around a path record.
  void RelativePath(size_t field, const base::FilePath& path);
  // An open-file record naming the handle at `handle_index`.
  void File(size_t field, uint32_t handle_index, bool async);
  // A byte array (a string), pointed to from `field`. More than
  // 0xFFFFFFF7 bytes stop the process.
  void String(size_t field, std::string_view text);
  // A time record (microseconds since 1601), pointed to from `field`.
  void Time(size_t field, base::Time time);
  // An array of `count` pointer slots, pointed to from `field`; returns the
  // array's offset (its first slot is 8 bytes further). More than
  // 0x1FFFFFFE slots stop the process.
  size_t PointerArray(size_t field, size_t count);

  std::vector<uint8_t> Take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

inline const uint8_t* At(const void* data, size_t offset) {
  return static_cast<const uint8_t*>(data) + offset;
}
inline uint32_t Read32(const void* data, size_t offset) {
  uint32_t value;
  std::memcpy(&value, At(data, offset), 4);
  return value;
}
inline int64_t Read64(const void* data, size_t offset) {
  int64_t value;
  std::memcpy(&value, At(data, offset), 8);
  return value;
}
inline const uint64_t* Field(const void* data, size_t offset) {
  return reinterpret_cast<const uint64_t*>(At(data, offset));
}
inline const uint32_t* Field32(const void* data, size_t offset) {
  return reinterpret_cast<const uint32_t*>(At(data, offset));
}

// Follows a pointer field to a string or an array: the depth is checked
// but not raised. A null field passes unless `required`.
template <typename Validate>
bool NestedLeaf(const uint64_t* field, bool required, int field_number,
                conduit::internal::ValidationContext* context,
                Validate validate) {
  namespace ci = conduit::internal;
  if (!ci::ValidatePointer(field, context)) return false;
  if (!*field) {
    if (!required) return true;
    context->ReportFieldError(ci::VALIDATION_ERROR_UNEXPECTED_NULL_POINTER,
                              field_number);
    return false;
  }
  if (context->stack_depth() > ci::kMaxRecursionDepth) {
    ci::ReportValidationError(context,
                              ci::VALIDATION_ERROR_MAX_RECURSION_DEPTH);
    return false;
  }
  return validate(ci::PointerTarget(field));
}

// Follows a pointer field one level down and validates its target with
// `validate`; a null field passes unless `required`.
template <typename Validate>
bool Nested(const uint64_t* field, bool required, int field_number,
            conduit::internal::ValidationContext* context, Validate validate) {
  namespace ci = conduit::internal;
  if (!ci::ValidatePointer(field, context)) return false;
  if (!*field) {
    if (!required) return true;
    context->ReportFieldError(ci::VALIDATION_ERROR_UNEXPECTED_NULL_POINTER,
                              field_number);
    return false;
  }
  if (!context->EnterNested()) return false;
  const bool valid = validate(ci::PointerTarget(field));
  context->LeaveNested();
  return valid;
}

// An array of pointers whose slots may not be null and whose count is
// below 0x1FFFFFFF; each element passes `validate` one level down (a
// string element is a leaf when `elements_are_structs` is false).
template <typename Validate>
bool ValidatePointerArray(const void* array,
                          conduit::internal::ValidationContext* context,
                          Validate validate, bool elements_are_structs) {
  namespace ci = conduit::internal;
  if (!ci::ValidateArrayHeader(array, 8, 0, context)) return false;
  const uint32_t count = Read32(array, 4);
  if (count >= 0x1FFFFFFF) {
    ci::ReportValidationError(context,
                              ci::VALIDATION_ERROR_UNEXPECTED_ARRAY_HEADER);
    return false;
  }
  if (!ci::ValidateArrayOfRequiredPointers(array, context)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t* slot = Field(array, 8 + 8 * size_t{i});
    const bool valid = elements_are_structs
                           ? Nested(slot, true, 0, context, validate)
                           : NestedLeaf(slot, true, 0, context, validate);
    if (!valid) return false;
  }
  return true;
}

// A signed value within [low, high], reported as an unknown enumeration
// value otherwise.
bool ValidateRange(int32_t value, int32_t low, int32_t high,
                   conduit::internal::ValidationContext* context);

// An enumeration value below `count`.
bool ValidateEnum(uint32_t value, uint32_t count,
                  conduit::internal::ValidationContext* context);
bool ValidateFilePathRecord(const void* record,
                            conduit::internal::ValidationContext* context);
// An open-file record that names a handle the message carries.
bool ValidateFileRecord(const void* record,
                        conduit::internal::ValidationContext* context);

// A validated path record's text, cut at its first NUL.
base::FilePath ReadFilePath(const void* record);
// A validated string's bytes.
std::string ReadString(const void* array);
// A validated open-file record.
FileRef ReadFileRef(const void* record);

// Appends `payload` to the message being built.
void AppendPayload(const std::vector<uint8_t>& payload,
                   conduit::Message* message);
// A message of `name` and `flags` carrying `payload`.
conduit::Message MessageWith(uint32_t name, uint32_t flags,
                             const std::vector<uint8_t>& payload);
// The reply to request `request_id`: flags 2, plus 4 for a synchronous
// request.
conduit::Message ReplyWith(uint32_t name, uint64_t request_id, bool sync,
                           const std::vector<uint8_t>& payload);

}  // namespace conduit::internal::wire

#endif  // CONDUIT_PUBLIC_CPP_BINDINGS_LIB_WIRE_FORMAT_H_
