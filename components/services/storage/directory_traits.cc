/*
 * Checks and reads two wire records of the directory interface. ValidateFileInfo checks the
 * 48-byte file-information struct and follows each of its three time pointers into a 16-byte
 * struct; DeserializeFileInfo then reads those times, the size and the flag byte from a record
 * that passed. DeserializeRelativePath reads the path behind a relative-path record and refuses
 * absolute paths and paths that reference their parent, so confinement is enforced at reading.
 */
#include "components/services/storage/directory_traits.h"

#include <cstring>
#include <utility>

#include "conduit/public/cpp/bindings/lib/common_types.h"
#include "conduit/public/cpp/bindings/lib/validation_util.h"

namespace storage {
namespace {

using conduit::internal::ValidationContext;

constexpr size_t kFileInfoSize = 48;
constexpr size_t kTimeSize = 16;
// Offsets of the last-modified, last-accessed and creation-time pointers. Each holds a 64-bit
// distance from its own address, so 24 stored at offset 24 points at byte 48.
constexpr size_t kTimeFields[] = {24, 32, 40};

const uint8_t* At(const void* data, size_t offset) {
  return static_cast<const uint8_t*>(data) + offset;
}

const uint64_t* PointerAt(const void* data, size_t offset) {
  return reinterpret_cast<const uint64_t*>(At(data, offset));
}

}  // namespace

bool ValidateFileInfo(const void* data, ValidationContext* context) {
  if (!data) return true;
  if (!conduit::internal::ValidateStructHeader(data, kFileInfoSize, context))
    return false;
  // Reported field numbers run 4, 5 and 6 in step with kTimeFields, so a null creation-time
  // pointer is reported as field 6.
  int field_number = 4;
  for (size_t offset : kTimeFields) {
    const uint64_t* field = PointerAt(data, offset);
    if (!*field) {
      context->ReportFieldError(
          conduit::internal::VALIDATION_ERROR_UNEXPECTED_NULL_POINTER,
          field_number);
      return false;
    }
    if (!context->EnterNested()) return false;
    // The result is held so that LeaveNested runs before either outcome returns.
    const bool valid =
        conduit::internal::ValidatePointer(field, context) &&
        conduit::internal::ValidateStructHeader(
            conduit::internal::PointerTarget(field), kTimeSize, context);
    context->LeaveNested();
    if (!valid) return false;
    ++field_number;
  }
  return true;
}

bool DeserializeFileInfo(const void* data, conduit::Message*,
                         base::FileInfo* info) {
  base::Time* times[] = {&info->last_modified, &info->last_accessed,
                         &info->creation_time};
  for (size_t i = 0; i < std::size(kTimeFields); ++i) {
    const uint64_t* field = PointerAt(data, kTimeFields[i]);
    // A null pointer leaves that time as it was; a validated record has no null time pointers.
    if (*field)
      *times[i] =
          conduit::internal::ReadTime(conduit::internal::PointerTarget(field));
  }
  // The i64 size at offset 8 is copied byte-wise, so its alignment does not matter.
  std::memcpy(&info->size, At(data, 8), sizeof(info->size));
  const uint8_t flags = *At(data, 16);
  info->is_directory = (flags & 1) != 0;
  info->is_symbolic_link = (flags & 2) != 0;
  return true;
}

bool DeserializeRelativePath(const void* data, conduit::Message*,
                             base::FilePath* path) {
  base::FilePath read;
  const uint64_t* field = PointerAt(data, 8);
  if (*field)
    read = conduit::internal::ReadFilePath(
        conduit::internal::PointerTarget(field));
  // A null path pointer reads as an empty path, which passes. Reading into a local first lets a
  // refusal leave *path unchanged.
  if (read.IsAbsolute() || read.ReferencesParent()) return false;
  *path = std::move(read);
  return true;
}

}  // namespace storage
