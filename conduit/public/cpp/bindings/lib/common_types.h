#ifndef CONDUIT_PUBLIC_CPP_BINDINGS_LIB_COMMON_TYPES_H_
#define CONDUIT_PUBLIC_CPP_BINDINGS_LIB_COMMON_TYPES_H_

// The value types that many interfaces share, in their wire forms:
//   time:      {header {16, 0}, i64 microseconds since 1601-01-01 UTC}
//   file path: {header {16, 0}, pointer to an array of UTF-16 units}
//   file:      {header {16, 0}, u32 handle index, u8 flags: bit 0 async}
// Writers append the struct to the message and return its offset; readers
// take data that validation has already walked and always succeed.

#include <cstddef>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/time/time.h"
#include "conduit/public/cpp/bindings/lib/validation_context.h"

namespace conduit {

class Message;

namespace internal {

size_t SerializeTime(base::Time time, Message* message);
size_t SerializeFilePath(const base::FilePath& path, Message* message);
// The file's handle travels with the message. A read-only file whose handle
// grants any write right, or whose rights cannot be read, stops the
// process: that would hand a peer more than the caller meant to.
size_t SerializeFile(base::File file, bool read_only, Message* message);
// The same check and handle move without the record: the handle's index in
// the message's list (kInvalidHandleIndex for an invalid file), for a
// payload written elsewhere.
uint32_t AttachFile(base::File file, bool read_only, Message* message);

bool ValidateTime(const void* data, ValidationContext* context);
bool ValidateFilePath(const void* data, ValidationContext* context);
bool ValidateFile(const void* data, ValidationContext* context);

base::Time ReadTime(const void* data);
// The units, cut at the first NUL.
base::FilePath ReadFilePath(const void* data);
// Takes the file's handle out of `message`; no handle gives an invalid file.
base::File ReadFile(const void* data, Message* message);
// The same from a record's handle index and async flag.
base::File TakeFile(uint32_t index, bool async, Message* message);

}  // namespace internal
}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_BINDINGS_LIB_COMMON_TYPES_H_
