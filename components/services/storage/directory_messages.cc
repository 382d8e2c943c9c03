/*
 * Translates storage Directory calls and their replies between in-process request and reply
 * records and conduit message payloads, in both directions. Encoding chooses a generated param
 * layout by operation name: path-only operations share one layout, and boolean and error-only
 * replies share others. Reading a request first checks the name against the known operations, then
 * refuses an absolute or parent-referencing path with a validation error before the record goes
 * any further. Reading a reply turns wire error codes back into base::File::Error. Every file
 * error crosses the wire through WireError and FileError, whose CHECKs bound the codes.
 */
#include "components/services/storage/directory_messages.h"

#include <cstring>
#include <string>
#include <utility>

#include "base/check.h"
#include "base/notreached.h"
#include "conduit/public/cpp/bindings/lib/validation_context.h"
#include "conduit/public/cpp/bindings/lib/validation_errors.h"
#include "conduit/public/cpp/bindings/lib/wire_format.h"

namespace storage::ipcdef {
namespace {

namespace ci = conduit::internal;
namespace wire = conduit::internal::wire;

// The operations in slot order, for error descriptions.
constexpr uint32_t kDirectoryOrder[] = {
    kClone,      kPathExists,  kGetEntries,    kOpenFile,   kCreateDirectory,
    kDeleteFile, kGetFileInfo, kGetPathAccess, kRenameFile, kLockFile,
};

// Linear search of kDirectoryOrder: kClone gives 0, kLockFile gives 9, and an unknown name gives
// -1.
int OrdinalOf(uint32_t name) {
  for (size_t i = 0; i < std::size(kDirectoryOrder); ++i) {
    if (kDirectoryOrder[i] == name) return static_cast<int>(i);
  }
  return -1;
}

int32_t WireError(base::File::Error error) {
  // Codes outside -17..0 crash the process. -17 goes out as -1, so every wire code lies within
  // -16..0; for example, -5 is sent as -5.
  CHECK(error >= -17 && error <= 0);
  return error == -17 ? -1 : error;
}

// Validation has kept the code within -16 .. 0.
base::File::Error FileError(int32_t wire) {
  // Crashes on a code outside -16..0; the cast keeps the value unchanged.
  CHECK(wire >= -16 && wire <= 0);
  return static_cast<base::File::Error>(wire);
}

// Nothing for a path that is absolute or references its parent.
std::optional<base::FilePath> Relative(const gen::RelativePath& record) {
  // Only these two checks happen here; colons, device names and links are left to the directory's
  // own confinement.
  if (record.path.IsAbsolute() || record.path.ReferencesParent()) {
    return std::nullopt;
  }
  return record.path;
}

uint32_t RequestFlags(uint32_t name, bool sync) {
  // Clone is sent without the expects-response flag, so no reply is awaited for it.
  if (name == kClone) return 0;
  // `sync` only adds the sync flag on top of expecting a response.
  return conduit::kMessageExpectsResponse |
         (sync ? conduit::kMessageIsSync : 0u);
}

}  // namespace

std::vector<uint8_t> EncodeDirectoryRequest(const DirectoryRequest& request) {
  switch (request.name) {
    case kClone:
      return gen::EncodeCloneParams({request.receiver_handle_index});
    case kGetEntries:
      return gen::EncodeGetEntriesParams(
          {{request.path}, static_cast<uint32_t>(request.entries_mode)});
    case kOpenFile:
      return gen::EncodeOpenFileParams(
          {{request.path},
           static_cast<uint32_t>(request.open_mode),
           static_cast<uint32_t>(request.read_access),
           static_cast<uint32_t>(request.write_access)});
    case kRenameFile:
      return gen::EncodeRenameFileParams({{request.path}, {request.new_path}});
    // The remaining names, PathExists, CreateDirectory, DeleteFile, GetFileInfo, GetPathAccess and
    // LockFile, all carry just one path. The CHECK stops an unknown name (-1), and Clone (0), from
    // being encoded with this layout.
    default:
      CHECK(OrdinalOf(request.name) > 0);
      return gen::EncodePathParams({{request.path}});
  }
}

std::vector<uint8_t> EncodeDirectoryReply(const DirectoryReply& reply) {
  switch (reply.name) {
    case kPathExists:
    case kDeleteFile:
      // PathExists and DeleteFile reply with just a bool, so they share one layout.
      return gen::EncodeBoolReply({reply.result});
    case kCreateDirectory:
    case kRenameFile:
      return gen::EncodeErrorReply({WireError(reply.error)});
    case kGetEntries:
      return gen::EncodeGetEntriesReplyParams(
          {WireError(reply.error), reply.entries});
    case kOpenFile:
      return gen::EncodeOpenFileReplyParams(
          {WireError(reply.error), {reply.handle_index, reply.file_async}});
    case kGetFileInfo: {
      gen::GetFileInfoReplyParams params;
      // With no info, params.info stays empty and the reply encodes "no info" rather than zeroed
      // fields.
      if (reply.info) {
        params.info = gen::FileInfo{reply.info->size,
                                    reply.info->is_directory,
                                    reply.info->is_symbolic_link,
                                    reply.info->last_modified,
                                    reply.info->last_accessed,
                                    reply.info->creation_time};
      }
      return gen::EncodeGetFileInfoReplyParams(params);
    }
    case kGetPathAccess: {
      gen::GetPathAccessReplyParams params;
      if (reply.access) {
        params.access =
            gen::PathAccess{reply.access->can_read, reply.access->can_write};
      }
      return gen::EncodeGetPathAccessReplyParams(params);
    }
    case kLockFile:
      // A pending remote of interface version 0.
      return gen::EncodeLockFileReplyParams(
          {WireError(reply.error), {reply.handle_index, 0}});
    // Clone has no reply, so it ends up here together with unknown names.
    default:
      NOTREACHED();
      return {};
  }
}

conduit::Message MakeDirectoryRequestMessage(const DirectoryRequest& request,
                                             bool sync) {
  // The request's flags come from its name, so Clone never asks for a response even when `sync` is
  // true.
  return wire::MessageWith(request.name, RequestFlags(request.name, sync),
                           EncodeDirectoryRequest(request));
}

conduit::Message MakeDirectoryReplyMessage(const DirectoryReply& reply,
                                           uint64_t request_id, bool sync) {
  // `request_id` ties this reply to the request it answers.
  return wire::ReplyWith(reply.name, request_id, sync,
                         EncodeDirectoryReply(reply));
}

std::optional<DirectoryRequest> ReadDirectoryRequest(
    conduit::Message* message) {
  const uint8_t* params = message->GetPayload();
  DirectoryRequest request;
  request.name = message->name();
  const int ordinal = OrdinalOf(request.name);
  // An unknown name returns nothing here without reporting a validation error.
  if (ordinal < 0) return std::nullopt;
  // Clone carries a receiver handle index and no path, so it skips the path checks below.
  if (request.name == kClone) {
    request.receiver_handle_index = gen::ReadCloneParams(params).receiver;
    return request;
  }
  std::optional<base::FilePath> path;
  std::optional<base::FilePath> new_path;
  switch (request.name) {
    case kGetEntries: {
      const gen::GetEntriesParams read = gen::ReadGetEntriesParams(params);
      path = Relative(read.path);
      request.entries_mode = static_cast<GetEntriesMode>(read.mode);
      break;
    }
    case kOpenFile: {
      const gen::OpenFileParams read = gen::ReadOpenFileParams(params);
      path = Relative(read.path);
      request.open_mode = static_cast<FileOpenMode>(read.open_mode);
      request.read_access = static_cast<FileReadAccess>(read.read_access);
      request.write_access = static_cast<FileWriteAccess>(read.write_access);
      break;
    }
    case kRenameFile: {
      const gen::RenameFileParams read = gen::ReadRenameFileParams(params);
      path = Relative(read.path);
      new_path = Relative(read.new_path);
      break;
    }
    default:
      path = Relative(gen::ReadPathParams(params).path);
      break;
  }
  // A rename needs both of its paths to pass; one bad path rejects the whole message.
  if (!path || (request.name == kRenameFile && !new_path)) {
    // The error is reported against the operation's slot ordinal, which is how it is described.
    ci::ReportValidationErrorForMessage(
        message, ci::VALIDATION_ERROR_DESERIALIZATION_FAILED,
        kDirectoryInterfaceName, static_cast<uint32_t>(ordinal),
        /*is_response=*/false);
    return std::nullopt;
  }
  // The path is moved out only after validation, so a refused request never carries a path.
  request.path = std::move(*path);
  if (new_path) request.new_path = std::move(*new_path);
  return request;
}

std::optional<DirectoryReply> ReadDirectoryReply(
    const conduit::Message& message) {
  const uint8_t* params = message.GetPayload();
  DirectoryReply reply;
  reply.name = message.name();
  switch (reply.name) {
    case kPathExists:
    case kDeleteFile:
      reply.result = gen::ReadBoolReply(params).result;
      break;
    case kCreateDirectory:
    case kRenameFile:
      // FileError crashes on a code outside -16..0, so this relies on the payload having already
      // been validated.
      reply.error = FileError(gen::ReadErrorReply(params).error);
      break;
    case kGetEntries: {
      gen::GetEntriesReplyParams read = gen::ReadGetEntriesReplyParams(params);
      reply.error = FileError(read.error);
      reply.entries = std::move(read.entries);
      break;
    }
    case kOpenFile: {
      const gen::OpenFileReplyParams read =
          gen::ReadOpenFileReplyParams(params);
      reply.error = FileError(read.error);
      reply.handle_index = read.file.index;
      reply.file_async = read.file.async;
      break;
    }
    case kGetFileInfo:
      // An absent info stays absent in the reply, matching EncodeDirectoryReply.
      if (const std::optional<gen::FileInfo> info =
              gen::ReadGetFileInfoReplyParams(params).info) {
        base::FileInfo value;
        value.size = info->size;
        value.is_directory = info->is_directory;
        value.is_symbolic_link = info->is_symbolic_link;
        value.last_modified = info->last_modified;
        value.last_accessed = info->last_accessed;
        value.creation_time = info->creation_time;
        reply.info = value;
      }
      break;
    case kGetPathAccess:
      if (const std::optional<gen::PathAccess> access =
              gen::ReadGetPathAccessReplyParams(params).access) {
        reply.access = PathAccessInfo{access->can_read, access->can_write};
      }
      break;
    case kLockFile: {
      const gen::LockFileReplyParams read =
          gen::ReadLockFileReplyParams(params);
      reply.error = FileError(read.error);
      // Only the index of the pending remote is read back; the version field written by the
      // encoder is not used.
      reply.handle_index = read.lock.index;
      break;
    }
    // Clone and unknown names have no reply form, so they give nothing.
    default:
      return std::nullopt;
  }
  return reply;
}

// Release replies use the same error-only layout as CreateDirectory and RenameFile.
std::vector<uint8_t> EncodeReleaseReply(base::File::Error error) {
  return gen::EncodeErrorReply({WireError(error)});
}

base::File::Error ReadReleaseReply(const conduit::Message& message) {
  return FileError(gen::ReadErrorReply(message.GetPayload()).error);
}

}  // namespace storage::ipcdef
