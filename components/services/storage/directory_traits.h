#ifndef COMPONENTS_SERVICES_STORAGE_DIRECTORY_TRAITS_H_
#define COMPONENTS_SERVICES_STORAGE_DIRECTORY_TRAITS_H_

// Wire records of the "storage.ipcdef.Directory" interface that need more
// than the generic checks: the file-information record of GetFileInfo's
// reply and the relative-path record that every path parameter travels in.
//
// File information, 48 bytes in version 0: header; i64 size; flag byte (bit
// 0 directory, bit 1 symbolic link); pointers to the last-modified,
// last-accessed and creation times (each a 16-byte time struct).
// Relative path, 16 bytes in version 0: header; pointer to a file path.

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "conduit/public/cpp/bindings/lib/validation_context.h"

namespace conduit {
class Message;
}  // namespace conduit

namespace storage {

// Validates the record at `data` (may be null: no record).
bool ValidateFileInfo(const void* data,
                      conduit::internal::ValidationContext* context);

// Fills `info` from a validated record: the three times, then size and
// flags. Always succeeds.
bool DeserializeFileInfo(const void* data, conduit::Message* message,
                         base::FileInfo* info);

// Reads a validated relative-path record into `path`. Refuses (false,
// `path` untouched) an absolute path or one that references its parent: a
// peer names paths only inside the directory it was given.
bool DeserializeRelativePath(const void* data, conduit::Message* message,
                             base::FilePath* path);

}  // namespace storage

#endif  // COMPONENTS_SERVICES_STORAGE_DIRECTORY_TRAITS_H_
