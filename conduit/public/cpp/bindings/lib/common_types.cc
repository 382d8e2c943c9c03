/*
 * Writes and reads three 16-byte wire records: a time, a file path and a file. Each writer appends
 * a struct header through WriteStructHeader, fills the bytes after it and returns the record's
 * offset in the message data. The path writer also appends an array of UTF-16 units and stores a
 * relative pointer to it, and the file writers move the file's handle into the message's handle
 * list. The Validate functions check a record in place against a ValidationContext, and the Read
 * functions decode it afterwards, with ReadFile and TakeFile taking the handle back out of the
 * message.
 */
#include "conduit/public/cpp/bindings/lib/common_types.h"

#include <cstring>
#include <string>
#include <utility>

#include "base/check.h"
#include "base/files/access_control.h"
#include "base/win/scoped_handle.h"
#include "conduit/public/cpp/bindings/lib/validation_util.h"
#include "conduit/public/cpp/bindings/message.h"
#include "conduit/public/cpp/platform/platform_handle.h"
#include "conduit/public/cpp/system/platform_handle.h"

namespace conduit::internal {
namespace {

constexpr uint32_t kCommonStructSize = 16;
// Write data, append data, write extended attributes, write attributes,
// delete, write DAC, write owner.
constexpr uint32_t kWriteRights = 0xD0116;

uint8_t* At(Message* message, size_t offset) {
  return message->mutable_data() + offset;
}

// Allocates a record and writes the {16, 0} header over its first bytes, leaving the body at
// offset + 8 for the caller; an offset rather than a pointer is returned, and every later write
// goes back through At.
size_t WriteStructHeader(Message* message) {
  const size_t offset = message->payload_buffer()->Allocate(kCommonStructSize);
  const StructHeader header = {kCommonStructSize, 0};
  std::memcpy(At(message, offset), &header, sizeof(header));
  return offset;
}

}  // namespace

size_t SerializeTime(base::Time time, Message* message) {
  const size_t offset = WriteStructHeader(message);
  const int64_t us = time.ToInternalValue();
  std::memcpy(At(message, offset + 8), &us, sizeof(us));
  return offset;
}

size_t SerializeFilePath(const base::FilePath& path, Message* message) {
  const size_t offset = WriteStructHeader(message);
  const std::wstring& units = path.value();
  // The array header plus two bytes for each wchar_t unit on Windows; a 12-unit path takes
  // sizeof(ArrayHeader) + 24 bytes.
  const size_t bytes = sizeof(ArrayHeader) + units.size() * sizeof(wchar_t);
  // The header's byte count is a uint32_t, so a longer path stops the process rather than being
  // truncated.
  CHECK(bytes <= UINT32_MAX);
  const size_t array = message->payload_buffer()->Allocate(bytes);
  const ArrayHeader header = {static_cast<uint32_t>(bytes),
                              static_cast<uint32_t>(units.size())};
  std::memcpy(At(message, array), &header, sizeof(header));
  std::memcpy(At(message, array + sizeof(header)), units.data(),
              units.size() * sizeof(wchar_t));
  // The pointer is relative to the pointer field itself: a record at 40 with its array at 56
  // stores 56 - 48 = 8, which ReadFilePath adds back to data + 8.
  const uint64_t pointer = array - (offset + 8);
  std::memcpy(At(message, offset + 8), &pointer, sizeof(pointer));
  return offset;
}

uint32_t AttachFile(base::File file, bool read_only, Message* message) {
  PlatformHandle handle;
  if (file.IsValid()) {
    if (read_only) {
      const std::optional<uint32_t> granted =
          base::GetGrantedAccess(file.GetPlatformFile());
      CHECK(granted.has_value());
      CHECK((*granted & kWriteRights) == 0);
    }
    handle = PlatformHandle(base::win::ScopedWinHandle(file.TakeHandle()));
  }
  // Starts as kInvalidHandleIndex, so a file with no handle reports that index; otherwise
  // SerializeHandle sets it.
  uint32_t index = kInvalidHandleIndex;
  SerializeHandle(WrapPlatformHandle(std::move(handle)), message, &index);
  return index;
}

size_t SerializeFile(base::File file, bool read_only, Message* message) {
  // Read before the move, because `file` is empty once AttachFile owns it.
  const bool async = file.async();
  const uint32_t index = AttachFile(std::move(file), read_only, message);
  const size_t offset = WriteStructHeader(message);
  std::memcpy(At(message, offset + 8), &index, sizeof(index));
  // Byte 12 holds the flags; only bit 0 is ever set here, and ReadFile looks only at bit 0.
  At(message, offset)[12] = async ? 1 : 0;
  return offset;
}

bool ValidateTime(const void* data, ValidationContext* context) {
  // Any 64-bit value is a valid time, so only the header is checked.
  return ValidateStructHeader(data, kCommonStructSize, context);
}

bool ValidateFilePath(const void* data, ValidationContext* context) {
  if (!ValidateStructHeader(data, kCommonStructSize, context)) return false;
  const auto* field =
      reinterpret_cast<const uint64_t*>(static_cast<const uint8_t*>(data) + 8);
  // The path field must be a non-null pointer into unclaimed data, and EnterNested counts the
  // array as one level deeper.
  if (!ValidatePointer(field, context) ||
      !ValidatePointerNotNull(field, 0, context) || !context->EnterNested()) {
    return false;
  }
  const bool valid =
      ValidateArrayHeader(PointerTarget(field), sizeof(uint16_t), 0, context);
  // Runs whether or not the array passed, so the depth returns to where it was.
  context->LeaveNested();
  return valid;
}

bool ValidateFile(const void* data, ValidationContext* context) {
  return ValidateStructHeader(data, kCommonStructSize, context) &&
         ValidateHandle(reinterpret_cast<const uint32_t*>(
                            static_cast<const uint8_t*>(data) + 8),
                        context);
}

base::Time ReadTime(const void* data) {
  int64_t us = 0;
  std::memcpy(&us, static_cast<const uint8_t*>(data) + 8, sizeof(us));
  return base::Time::FromInternalValue(us);
}

base::FilePath ReadFilePath(const void* data) {
  uint64_t pointer = 0;
  std::memcpy(&pointer, static_cast<const uint8_t*>(data) + 8, sizeof(pointer));
  // A zero pointer gives an empty path instead of reading from the field itself.
  if (!pointer) return base::FilePath();
  const uint8_t* array = static_cast<const uint8_t*>(data) + 8 + pointer;
  ArrayHeader header;
  std::memcpy(&header, array, sizeof(header));
  // Sized from the element count in the array header, then filled by a raw copy of that many
  // 2-byte units.
  std::wstring units(header.num_elements, L'\0');
  std::memcpy(units.data(), array + sizeof(header),
              header.num_elements * sizeof(wchar_t));
  return base::FilePath::FromWideString(units);
}

base::File ReadFile(const void* data, Message* message) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint32_t index = 0;
  std::memcpy(&index, bytes + 8, sizeof(index));
  return TakeFile(index, (bytes[12] & 1) != 0, message);
}

base::File TakeFile(uint32_t index, bool async, Message* message) {
  PlatformHandle handle =
      UnwrapPlatformHandle(TakeHandleFromMessage(index, message));
  // An absent or invalid handle gives a default, invalid file, matching what SerializeFile writes
  // for a file without one.
  if (!handle.is_valid()) return base::File();
  return base::File(handle.TakeHandle().TakePointer(), async);
}

}  // namespace conduit::internal
