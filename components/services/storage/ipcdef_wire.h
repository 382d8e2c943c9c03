#ifndef COMPONENTS_SERVICES_STORAGE_IPCDEF_WIRE_H_
#define COMPONENTS_SERVICES_STORAGE_IPCDEF_WIRE_H_

// Wire pieces shared by the message definitions of the storage directory
// and of the unzip worker: writing payload objects (8-aligned, pointers as
// offsets from their own field), the records of paths and open files, and
// the checks a receiver runs on them.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/files/file_path.h"
#include "conduit/public/cpp/bindings/lib/validation_context.h"
#include "conduit/public/cpp/bindings/lib/validation_errors.h"
#include "conduit/public/cpp/bindings/lib/validation_util.h"
#include "conduit/public/cpp/bindings/message.h"

namespace storage::ipcdef::wire {

// Builds a payload. Objects are placed in the order a validator visits
// them.
class Writer {
 public:
  // A record of `size` bytes with its header; returns its offset.
  size_t Struct(uint32_t size);
  // Zeroed room, rounded up to 8 bytes.
  size_t Allocate(size_t size);
  void Put32(size_t at, uint32_t value);
  void Put64(size_t at, uint64_t value);
  void Byte(size_t at, uint8_t value) { bytes_[at] = value; }
  // Makes the pointer field at `field` point to `target`.
  void Point(size_t field, size_t target) { Put64(field, target - field); }

  // A path record (UTF-16 units), pointed to from `field`. More than
  // 0x7FFFFFFB units stop the process.
  void FilePath(size_t field, const base::FilePath& path);
  // A relative-path record around a path record.
  void RelativePath(size_t field, const base::FilePath& path);
  // An open-file record naming the handle at `handle_index`.
  void File(size_t field, uint32_t handle_index, bool async);
  // A byte array (a string), pointed to from `field`.
  void String(size_t field, std::string_view text);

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

// A message of `name` and `flags` carrying `payload`.
conduit::Message MessageWith(uint32_t name, uint32_t flags,
                             const std::vector<uint8_t>& payload);
// The reply to request `request_id`: flags 2, plus 4 for a synchronous
// request.
conduit::Message ReplyWith(uint32_t name, uint64_t request_id, bool sync,
                           const std::vector<uint8_t>& payload);

}  // namespace storage::ipcdef::wire

#endif  // COMPONENTS_SERVICES_STORAGE_IPCDEF_WIRE_H_
