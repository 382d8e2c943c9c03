#include "components/services/storage/directory_messages.h"

#include <cstring>
#include <string>
#include <utility>

#include "base/check.h"
#include "base/notreached.h"
#include "components/services/storage/ipcdef_wire.h"
#include "conduit/public/cpp/bindings/lib/validation_context.h"
#include "conduit/public/cpp/bindings/lib/validation_errors.h"
#include "conduit/public/cpp/bindings/lib/validation_util.h"

namespace storage::ipcdef {
namespace {

using conduit::internal::ValidationContext;
using wire::At;
using wire::Field;
using wire::Field32;
using wire::Nested;
using wire::Read32;
using wire::Read64;
using wire::ReadFilePath;
using wire::Writer;
namespace ci = conduit::internal;

constexpr uint32_t kMaxEntries = 0x1FFFFFFF;

// The operations in slot order, for error descriptions.
constexpr uint32_t kDirectoryOrder[] = {
    kClone,         kPathExists,  kGetEntries,    kOpenFile,   kCreateDirectory,
    kDeleteFile,    kGetFileInfo, kGetPathAccess, kRenameFile, kLockFile,
};

int OrdinalOf(uint32_t name) {
  for (size_t i = 0; i < std::size(kDirectoryOrder); ++i) {
    if (kDirectoryOrder[i] == name) return static_cast<int>(i);
  }
  return -1;
}

int32_t WireError(base::File::Error error) {
  CHECK(error >= -17 && error <= 0);
  return error == -17 ? -1 : error;
}

bool ErrorCode(const void* record, size_t offset, ValidationContext* context) {
  const int32_t error = static_cast<int32_t>(Read32(record, offset));
  if (error >= -16 && error <= 0) return true;
  ci::ReportValidationError(context, ci::VALIDATION_ERROR_UNKNOWN_ENUM_VALUE);
  return false;
}

bool RelativePathField(const void* params, size_t offset, int field_number,
                       ValidationContext* context) {
  return Nested(Field(params, offset), true, field_number, context,
                [&](const void* record) {
                  return ci::ValidateStructHeader(record, 16, context) &&
                         Nested(Field(record, 8), true, 1, context,
                                [&](const void* path) {
                                  return wire::ValidateFilePathRecord(path, context);
                                });
                });
}

// Requests.

bool PathOnly(const void* params, ValidationContext* context) {
  return ci::ValidateStructHeader(params, 16, context) &&
         RelativePathField(params, 8, 1, context);
}

bool CloneRequest(const void* params, ValidationContext* context) {
  return ci::ValidateStructHeader(params, 16, context) &&
         ci::ValidateHandleNotInvalid(Field32(params, 8), 1, context) &&
         ci::ValidateHandle(Field32(params, 8), context);
}

bool GetEntriesRequest(const void* params, ValidationContext* context) {
  return ci::ValidateStructHeader(params, 24, context) &&
         RelativePathField(params, 8, 1, context) &&
         wire::ValidateEnum(Read32(params, 16), 2, context);
}

bool OpenFileRequest(const void* params, ValidationContext* context) {
  return ci::ValidateStructHeader(params, 32, context) &&
         RelativePathField(params, 8, 1, context) &&
         wire::ValidateEnum(Read32(params, 16), 5, context) &&
         wire::ValidateEnum(Read32(params, 20), 2, context) &&
         wire::ValidateEnum(Read32(params, 24), 3, context);
}

bool RenameFileRequest(const void* params, ValidationContext* context) {
  return ci::ValidateStructHeader(params, 24, context) &&
         RelativePathField(params, 8, 1, context) &&
         RelativePathField(params, 16, 2, context);
}

// Replies.

bool PlainReply(const void* params, ValidationContext* context) {
  return ci::ValidateStructHeader(params, 16, context);
}

bool ErrorReply(const void* params, ValidationContext* context) {
  return ci::ValidateStructHeader(params, 16, context) &&
         ErrorCode(params, 8, context);
}

bool GetEntriesReply(const void* params, ValidationContext* context) {
  return ci::ValidateStructHeader(params, 24, context) &&
         ErrorCode(params, 8, context) &&
         Nested(Field(params, 16), true, 2, context, [&](const void* array) {
           if (!ci::ValidateArrayHeader(array, 8, 0, context)) return false;
           const uint32_t count = Read32(array, 4);
           if (count >= kMaxEntries) {
             ci::ReportValidationError(
                 context, ci::VALIDATION_ERROR_UNEXPECTED_ARRAY_HEADER);
             return false;
           }
           if (!ci::ValidateArrayOfRequiredPointers(array, context)) {
             return false;
           }
           for (uint32_t i = 0; i < count; ++i) {
             if (!Nested(Field(array, 8 + 8 * size_t{i}), true, 0, context,
                         [&](const void* path) {
                           return wire::ValidateFilePathRecord(path, context);
                         })) {
               return false;
             }
           }
           return true;
         });
}

bool OpenFileReply(const void* params, ValidationContext* context) {
  return ci::ValidateStructHeader(params, 24, context) &&
         ErrorCode(params, 8, context) &&
         Nested(Field(params, 16), false, 2, context, [&](const void* file) {
           return wire::ValidateFileRecord(file, context);
         });
}

bool TimeRecord(const void* record, ValidationContext* context) {
  return ci::ValidateStructHeader(record, 16, context);
}

bool GetFileInfoReply(const void* params, ValidationContext* context) {
  return ci::ValidateStructHeader(params, 16, context) &&
         Nested(Field(params, 8), false, 1, context, [&](const void* info) {
           if (!ci::ValidateStructHeader(info, 48, context)) return false;
           for (int i = 0; i < 3; ++i) {
             if (!Nested(Field(info, 24 + 8 * i), true, 4 + i, context,
                         [&](const void* time) {
                           return TimeRecord(time, context);
                         })) {
               return false;
             }
           }
           return true;
         });
}

bool GetPathAccessReply(const void* params, ValidationContext* context) {
  return ci::ValidateStructHeader(params, 16, context) &&
         Nested(Field(params, 8), false, 1, context, [&](const void* info) {
           return ci::ValidateStructHeader(info, 16, context);
         });
}

bool LockFileReply(const void* params, ValidationContext* context) {
  return ci::ValidateStructHeader(params, 24, context) &&
         ErrorCode(params, 8, context) &&
         ci::ValidateHandle(Field32(params, 12), context);
}

bool EmptyRequest(const void* params, ValidationContext* context) {
  return ci::ValidateStructHeader(params, 8, context);
}

// A reply validator that refuses: Clone has no reply.
constexpr ci::SparseValidationRow kDirectoryTable[] = {
    {kClone, CloneRequest, nullptr},
    {kPathExists, PathOnly, PlainReply},
    {kGetEntries, GetEntriesRequest, GetEntriesReply},
    {kOpenFile, OpenFileRequest, OpenFileReply},
    {kCreateDirectory, PathOnly, ErrorReply},
    {kDeleteFile, PathOnly, PlainReply},
    {kGetFileInfo, PathOnly, GetFileInfoReply},
    {kGetPathAccess, PathOnly, GetPathAccessReply},
    {kRenameFile, RenameFileRequest, ErrorReply},
    {kLockFile, PathOnly, LockFileReply},
};

constexpr ci::SparseValidationRow kFileLockTable[] = {
    {kRelease, EmptyRequest, ErrorReply},
};

// A relative path from a validated field; nothing when it is absolute or
// references its parent.
std::optional<base::FilePath> ReadRelativePath(const void* params,
                                               size_t offset) {
  const void* record = ci::PointerTarget(Field(params, offset));
  base::FilePath path = ReadFilePath(ci::PointerTarget(Field(record, 8)));
  if (path.IsAbsolute() || path.ReferencesParent()) return std::nullopt;
  return path;
}

uint32_t RequestFlags(uint32_t name, bool sync) {
  if (name == kClone) return 0;
  return conduit::kMessageExpectsResponse |
         (sync ? conduit::kMessageIsSync : 0u);
}

}  // namespace

std::vector<uint8_t> EncodeDirectoryRequest(const DirectoryRequest& request) {
  Writer writer;
  switch (request.name) {
    case kClone: {
      const size_t params = writer.Struct(16);
      writer.Put32(params + 8, request.receiver_handle_index);
      break;
    }
    case kGetEntries: {
      const size_t params = writer.Struct(24);
      writer.Put32(params + 16, static_cast<uint32_t>(request.entries_mode));
      writer.RelativePath(params + 8, request.path);
      break;
    }
    case kOpenFile: {
      const size_t params = writer.Struct(32);
      writer.Put32(params + 16, static_cast<uint32_t>(request.open_mode));
      writer.Put32(params + 20, static_cast<uint32_t>(request.read_access));
      writer.Put32(params + 24, static_cast<uint32_t>(request.write_access));
      writer.RelativePath(params + 8, request.path);
      break;
    }
    case kRenameFile: {
      const size_t params = writer.Struct(24);
      writer.RelativePath(params + 8, request.path);
      writer.RelativePath(params + 16, request.new_path);
      break;
    }
    default: {
      CHECK(OrdinalOf(request.name) > 0);
      const size_t params = writer.Struct(16);
      writer.RelativePath(params + 8, request.path);
      break;
    }
  }
  return writer.Take();
}

std::vector<uint8_t> EncodeDirectoryReply(const DirectoryReply& reply) {
  Writer writer;
  switch (reply.name) {
    case kPathExists:
    case kDeleteFile: {
      const size_t params = writer.Struct(16);
      writer.Byte(params + 8, reply.result ? 1 : 0);
      break;
    }
    case kCreateDirectory:
    case kRenameFile: {
      const size_t params = writer.Struct(16);
      writer.Put32(params + 8, static_cast<uint32_t>(WireError(reply.error)));
      break;
    }
    case kGetEntries: {
      CHECK(reply.entries.size() < kMaxEntries);
      const size_t params = writer.Struct(24);
      writer.Put32(params + 8, static_cast<uint32_t>(WireError(reply.error)));
      const uint32_t n = static_cast<uint32_t>(reply.entries.size());
      const size_t array = writer.Allocate(8 + 8 * size_t{n});
      writer.Put32(array, 8 + 8 * n);
      writer.Put32(array + 4, n);
      writer.Point(params + 16, array);
      for (uint32_t i = 0; i < n; ++i) {
        writer.FilePath(array + 8 + 8 * size_t{i}, reply.entries[i]);
      }
      break;
    }
    case kOpenFile: {
      const size_t params = writer.Struct(24);
      writer.Put32(params + 8, static_cast<uint32_t>(WireError(reply.error)));
      if (reply.handle_index != conduit::kInvalidHandleIndex) {
        writer.File(params + 16, reply.handle_index, reply.file_async);
      }
      break;
    }
    case kGetFileInfo: {
      const size_t params = writer.Struct(16);
      if (reply.info) {
        const size_t info = writer.Struct(48);
        writer.Point(params + 8, info);
        writer.Put64(info + 8, static_cast<uint64_t>(reply.info->size));
        writer.Byte(info + 16, (reply.info->is_directory ? 1 : 0) |
                                   (reply.info->is_symbolic_link ? 2 : 0));
        const base::Time times[] = {reply.info->last_modified,
                                    reply.info->last_accessed,
                                    reply.info->creation_time};
        for (int i = 0; i < 3; ++i) {
          const size_t time = writer.Struct(16);
          writer.Put64(time + 8, static_cast<uint64_t>(
                                     times[i].ToDeltaSinceWindowsEpoch()
                                         .InMicroseconds()));
          writer.Point(info + 24 + 8 * i, time);
        }
      }
      break;
    }
    case kGetPathAccess: {
      const size_t params = writer.Struct(16);
      if (reply.access) {
        const size_t access = writer.Struct(16);
        writer.Byte(access + 8, (reply.access->can_read ? 1 : 0) |
                                    (reply.access->can_write ? 2 : 0));
        writer.Point(params + 8, access);
      }
      break;
    }
    case kLockFile: {
      const size_t params = writer.Struct(24);
      writer.Put32(params + 8, static_cast<uint32_t>(WireError(reply.error)));
      // A pending remote: the pipe's index and the interface version 0.
      writer.Put32(params + 12, reply.handle_index);
      writer.Put32(params + 16, 0);
      break;
    }
    default:
      NOTREACHED();
  }
  return writer.Take();
}

conduit::Message MakeDirectoryRequestMessage(const DirectoryRequest& request,
                                             bool sync) {
  return wire::MessageWith(request.name, RequestFlags(request.name, sync),
                     EncodeDirectoryRequest(request));
}

conduit::Message MakeDirectoryReplyMessage(const DirectoryReply& reply,
                                           uint64_t request_id, bool sync) {
  return wire::ReplyWith(reply.name, request_id, sync,
                         EncodeDirectoryReply(reply));
}

bool ValidateDirectoryRequest(conduit::Message* message) {
  return ci::ValidateRequestSparse(message, kDirectoryInterfaceName,
                                   kDirectoryTable);
}

bool ValidateDirectoryReply(conduit::Message* message) {
  return ci::ValidateResponseSparse(message, kDirectoryInterfaceName,
                                    kDirectoryTable);
}

bool ValidateFileLockRequest(conduit::Message* message) {
  return ci::ValidateRequestSparse(message, kFileLockInterfaceName,
                                   kFileLockTable);
}

bool ValidateFileLockReply(conduit::Message* message) {
  return ci::ValidateResponseSparse(message, kFileLockInterfaceName,
                                    kFileLockTable);
}

std::optional<DirectoryRequest> ReadDirectoryRequest(
    conduit::Message* message) {
  const uint8_t* params = message->GetPayload();
  DirectoryRequest request;
  request.name = message->name();
  const int ordinal = OrdinalOf(request.name);
  if (ordinal < 0) return std::nullopt;
  if (request.name == kClone) {
    request.receiver_handle_index = Read32(params, 8);
    return request;
  }
  std::optional<base::FilePath> path = ReadRelativePath(params, 8);
  std::optional<base::FilePath> new_path;
  if (request.name == kRenameFile) new_path = ReadRelativePath(params, 16);
  if (!path || (request.name == kRenameFile && !new_path)) {
    ci::ReportValidationErrorForMessage(
        message, ci::VALIDATION_ERROR_DESERIALIZATION_FAILED,
        kDirectoryInterfaceName, static_cast<uint32_t>(ordinal),
        /*is_response=*/false);
    return std::nullopt;
  }
  request.path = std::move(*path);
  if (new_path) request.new_path = std::move(*new_path);
  if (request.name == kGetEntries) {
    request.entries_mode = static_cast<GetEntriesMode>(Read32(params, 16));
  } else if (request.name == kOpenFile) {
    request.open_mode = static_cast<FileOpenMode>(Read32(params, 16));
    request.read_access = static_cast<FileReadAccess>(Read32(params, 20));
    request.write_access = static_cast<FileWriteAccess>(Read32(params, 24));
  }
  return request;
}

std::optional<DirectoryReply> ReadDirectoryReply(
    const conduit::Message& message) {
  const uint8_t* params = message.GetPayload();
  DirectoryReply reply;
  reply.name = message.name();
  auto error = [&](size_t offset) {
    const int32_t value = static_cast<int32_t>(Read32(params, offset));
    CHECK(value >= -16 && value <= 0);
    return static_cast<base::File::Error>(value);
  };
  switch (reply.name) {
    case kPathExists:
    case kDeleteFile:
      reply.result = (params[8] & 1) != 0;
      break;
    case kCreateDirectory:
    case kRenameFile:
      reply.error = error(8);
      break;
    case kGetEntries: {
      reply.error = error(8);
      const void* array = ci::PointerTarget(Field(params, 16));
      const uint32_t n = Read32(array, 4);
      reply.entries.reserve(n);
      for (uint32_t i = 0; i < n; ++i) {
        reply.entries.push_back(
            ReadFilePath(ci::PointerTarget(Field(array, 8 + 8 * size_t{i}))));
      }
      break;
    }
    case kOpenFile: {
      reply.error = error(8);
      if (const void* file = ci::PointerTarget(Field(params, 16))) {
        reply.handle_index = Read32(file, 8);
        reply.file_async = (*At(file, 12) & 1) != 0;
      }
      break;
    }
    case kGetFileInfo:
      if (const void* info = ci::PointerTarget(Field(params, 8))) {
        base::FileInfo value;
        value.size = Read64(info, 8);
        value.is_directory = (*At(info, 16) & 1) != 0;
        value.is_symbolic_link = (*At(info, 16) & 2) != 0;
        base::Time* times[] = {&value.last_modified, &value.last_accessed,
                               &value.creation_time};
        for (int i = 0; i < 3; ++i) {
          const void* time = ci::PointerTarget(Field(info, 24 + 8 * i));
          *times[i] = base::Time::FromDeltaSinceWindowsEpoch(
              base::TimeDelta::FromMicroseconds(Read64(time, 8)));
        }
        reply.info = value;
      }
      break;
    case kGetPathAccess:
      if (const void* access = ci::PointerTarget(Field(params, 8))) {
        reply.access = PathAccessInfo{(*At(access, 8) & 1) != 0,
                                      (*At(access, 8) & 2) != 0};
      }
      break;
    case kLockFile:
      reply.error = error(8);
      reply.handle_index = Read32(params, 12);
      break;
    default:
      return std::nullopt;
  }
  return reply;
}

std::vector<uint8_t> EncodeReleaseReply(base::File::Error error) {
  Writer writer;
  const size_t params = writer.Struct(16);
  writer.Put32(params + 8, static_cast<uint32_t>(WireError(error)));
  return writer.Take();
}

base::File::Error ReadReleaseReply(const conduit::Message& message) {
  const int32_t value =
      static_cast<int32_t>(Read32(message.GetPayload(), 8));
  CHECK(value >= -16 && value <= 0);
  return static_cast<base::File::Error>(value);
}

}  // namespace storage::ipcdef
