#ifndef COMPONENTS_SERVICES_STORAGE_DIRECTORY_MESSAGES_H_
#define COMPONENTS_SERVICES_STORAGE_DIRECTORY_MESSAGES_H_

// The storage directory and file lock interfaces as they travel between
// processes ("storage.ipcdef.Directory" and "storage.ipcdef.FileLock"):
// their message names, the payloads of requests and replies, and the
// validation each receiving side runs before it reads anything. A request
// whose path is absolute or climbs out with ".." is refused on receipt,
// before the service sees it. Payloads are built here; handles (a cloned
// directory's pipe, an opened file, a lock's pipe) travel in the message's
// handle list and are named in the payload by index.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "components/services/storage/directory.h"
#include "components/services/storage/directory.ipcdef.h"
#include "conduit/public/cpp/bindings/message.h"

namespace storage::ipcdef {

// The names, payload records and validators are made from directory.ipcdef.

// One Directory request. Which fields count depends on `name`.
struct DirectoryRequest {
  uint32_t name = 0;
  base::FilePath path;
  base::FilePath new_path;  // RenameFile
  GetEntriesMode entries_mode = GetEntriesMode::kFilesOnly;
  FileOpenMode open_mode = FileOpenMode::kOpenExisting;
  FileReadAccess read_access = FileReadAccess::kReadNone;
  FileWriteAccess write_access = FileWriteAccess::kWriteNone;
  // Clone: the pending receiver's pipe in the handle list.
  uint32_t receiver_handle_index = conduit::kInvalidHandleIndex;
};

// One Directory reply. Which fields count depends on `name`.
struct DirectoryReply {
  uint32_t name = 0;
  bool result = false;  // PathExists, DeleteFile
  base::File::Error error = base::File::FILE_OK;
  std::vector<base::FilePath> entries;  // GetEntries
  // OpenFile's file, LockFile's pipe: positions in the handle list.
  uint32_t handle_index = conduit::kInvalidHandleIndex;
  bool file_async = false;
  std::optional<base::FileInfo> info;    // GetFileInfo
  std::optional<PathAccessInfo> access;  // GetPathAccess
};

// The payload of a request or a reply. A path of more than 0x7FFFFFFB
// units, or an error code below -17, stops the process.
std::vector<uint8_t> EncodeDirectoryRequest(const DirectoryRequest& request);
std::vector<uint8_t> EncodeDirectoryReply(const DirectoryReply& reply);

// A message carrying `payload`: a request (flags 1, plus 4 when `sync`;
// Clone is one-way) or a reply (flags 2, plus 4 when `sync`).
conduit::Message MakeDirectoryRequestMessage(const DirectoryRequest& request,
                                             bool sync);
conduit::Message MakeDirectoryReplyMessage(const DirectoryReply& reply,
                                           uint64_t request_id, bool sync);

// Reads a validated request. Nothing for a path that is absolute or
// references its parent (reported as a deserialization failure), and
// nothing for a name of another interface (validation lets the control
// messages of the bindings through): the message is then refused. A path
// is cut at its first NUL.
std::optional<DirectoryRequest> ReadDirectoryRequest(conduit::Message* message);
// Reads a validated reply; nothing for a name of another interface.
std::optional<DirectoryReply> ReadDirectoryReply(
    const conduit::Message& message);

// The FileLock reply payload, and its error once validated.
std::vector<uint8_t> EncodeReleaseReply(base::File::Error error);
base::File::Error ReadReleaseReply(const conduit::Message& message);

}  // namespace storage::ipcdef

#endif  // COMPONENTS_SERVICES_STORAGE_DIRECTORY_MESSAGES_H_
