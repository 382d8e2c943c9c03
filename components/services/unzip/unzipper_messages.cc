#include "components/services/unzip/unzipper_messages.h"

#include <string_view>
#include <utility>

#include "base/check.h"
#include "components/services/storage/ipcdef_wire.h"
#include "conduit/public/cpp/bindings/lib/validation_context.h"
#include "conduit/public/cpp/bindings/lib/validation_errors.h"
#include "conduit/public/cpp/bindings/lib/validation_util.h"

namespace unzip::ipcdef {
namespace {

namespace ci = conduit::internal;
namespace wire = storage::ipcdef::wire;
using ci::ValidationContext;
using wire::At;
using wire::Field;
using wire::Field32;
using wire::Nested;
using wire::Read32;
using wire::Read64;

bool FileField(const void* params, size_t offset, int field_number,
               ValidationContext* context) {
  return Nested(Field(params, offset), true, field_number, context,
                [&](const void* file) {
                  return wire::ValidateFileRecord(file, context);
                });
}

bool StringField(const void* record, size_t offset, int field_number,
                 ValidationContext* context) {
  return Nested(Field(record, offset), true, field_number, context,
                [&](const void* array) {
                  return ci::ValidateArrayHeader(array, 1, 0, context);
                });
}

bool UnzipRequest(const void* params, ValidationContext* context) {
  return ci::ValidateStructHeader(params, 48, context) &&
         FileField(params, 8, 1, context) &&
         ci::ValidateHandleNotInvalid(Field32(params, 16), 2, context) &&
         ci::ValidateHandle(Field32(params, 16), context) &&
         Nested(Field(params, 24), true, 3, context,
                [&](const void* options) {
                  return ci::ValidateStructHeader(options, 24, context) &&
                         StringField(options, 8, 1, context) &&
                         StringField(options, 16, 2, context);
                }) &&
         ci::ValidateHandle(Field32(params, 32), context) &&
         ci::ValidateHandle(Field32(params, 40), context);
}

bool OneFileRequest(const void* params, ValidationContext* context) {
  return ci::ValidateStructHeader(params, 16, context) &&
         FileField(params, 8, 1, context);
}

bool DecodeXzRequest(const void* params, ValidationContext* context) {
  return ci::ValidateStructHeader(params, 24, context) &&
         FileField(params, 8, 1, context) && FileField(params, 16, 2, context);
}

bool PlainReply(const void* params, ValidationContext* context) {
  return ci::ValidateStructHeader(params, 16, context);
}

bool ExtractedInfoReply(const void* params, ValidationContext* context) {
  return ci::ValidateStructHeader(params, 16, context) &&
         Nested(Field(params, 8), true, 1, context, [&](const void* info) {
           return ci::ValidateStructHeader(info, 24, context);
         });
}

bool ShouldUnzipFileRequest(const void* params, ValidationContext* context) {
  return ci::ValidateStructHeader(params, 16, context) &&
         Nested(Field(params, 8), true, 1, context, [&](const void* path) {
           return wire::ValidateFilePathRecord(path, context);
         });
}

constexpr ci::SparseValidationRow kUnzipperTable[] = {
    {kUnzip, UnzipRequest, PlainReply},
    {kDetectEncoding, OneFileRequest, PlainReply},
    {kGetExtractedInfo, OneFileRequest, ExtractedInfoReply},
    {kDecodeXz, DecodeXzRequest, PlainReply},
};

constexpr ci::SparseValidationRow kUnzipFilterTable[] = {
    {kShouldUnzipFile, ShouldUnzipFileRequest, PlainReply},
};

std::string ReadString(const void* array) {
  return std::string(reinterpret_cast<const char*>(At(array, 8)),
                     Read32(array, 4));
}

void PutRemote(wire::Writer& writer, size_t at, const PendingRemote& remote) {
  writer.Put32(at, remote.handle_index);
  writer.Put32(at + 4, remote.version);
}

PendingRemote ReadRemote(const void* params, size_t at) {
  return {Read32(params, at), Read32(params, at + 4)};
}

}  // namespace

std::vector<uint8_t> EncodeUnzipperRequest(const UnzipperRequest& request) {
  wire::Writer writer;
  switch (request.name) {
    case kUnzip: {
      const size_t params = writer.Struct(48);
      PutRemote(writer, params + 16, request.output_dir);
      PutRemote(writer, params + 32, request.filter);
      PutRemote(writer, params + 40, request.listener);
      writer.File(params + 8, request.file_index, request.file_async);
      const size_t options = writer.Struct(24);
      writer.Point(params + 24, options);
      writer.String(options + 8, request.options.encoding);
      writer.String(options + 16, request.options.password);
      break;
    }
    case kDetectEncoding:
    case kGetExtractedInfo: {
      const size_t params = writer.Struct(16);
      writer.File(params + 8, request.file_index, request.file_async);
      break;
    }
    case kDecodeXz: {
      const size_t params = writer.Struct(24);
      writer.File(params + 8, request.file_index, request.file_async);
      writer.File(params + 16, request.out_file_index, request.out_file_async);
      break;
    }
    default:
      CHECK(false);
  }
  return writer.Take();
}

std::vector<uint8_t> EncodeUnzipperReply(const UnzipperReply& reply) {
  wire::Writer writer;
  const size_t params = writer.Struct(16);
  switch (reply.name) {
    case kUnzip:
    case kDecodeXz:
      writer.Byte(params + 8, reply.result ? 1 : 0);
      break;
    case kDetectEncoding:
      writer.Put32(params + 8, static_cast<uint32_t>(reply.encoding));
      break;
    case kGetExtractedInfo: {
      const size_t info = writer.Struct(24);
      writer.Byte(info + 8, (reply.info.size_is_valid ? 1 : 0) |
                                (reply.info.is_encrypted ? 2 : 0) |
                                (reply.info.uses_aes_encryption ? 4 : 0));
      writer.Put64(info + 16, static_cast<uint64_t>(reply.info.size));
      writer.Point(params + 8, info);
      break;
    }
    default:
      CHECK(false);
  }
  return writer.Take();
}

conduit::Message MakeUnzipperRequestMessage(const UnzipperRequest& request) {
  return wire::MessageWith(request.name, conduit::kMessageExpectsResponse,
                           EncodeUnzipperRequest(request));
}

conduit::Message MakeUnzipperReplyMessage(const UnzipperReply& reply,
                                          uint64_t request_id, bool sync) {
  return wire::ReplyWith(reply.name, request_id, sync,
                         EncodeUnzipperReply(reply));
}

bool ValidateUnzipperRequest(conduit::Message* message) {
  return ci::ValidateRequestSparse(message, kUnzipperInterfaceName,
                                   kUnzipperTable);
}

bool ValidateUnzipperReply(conduit::Message* message) {
  return ci::ValidateResponseSparse(message, kUnzipperInterfaceName,
                                    kUnzipperTable);
}

bool ValidateUnzipFilterRequest(conduit::Message* message) {
  return ci::ValidateRequestSparse(message, kUnzipFilterInterfaceName,
                                   kUnzipFilterTable);
}

bool ValidateUnzipFilterReply(conduit::Message* message) {
  return ci::ValidateResponseSparse(message, kUnzipFilterInterfaceName,
                                    kUnzipFilterTable);
}

std::optional<UnzipperRequest> ReadUnzipperRequest(
    const conduit::Message& message) {
  const uint8_t* params = message.GetPayload();
  UnzipperRequest request;
  request.name = message.name();
  auto file = [&](size_t offset, uint32_t* index, bool* async) {
    const void* record = ci::PointerTarget(Field(params, offset));
    *index = Read32(record, 8);
    *async = (*At(record, 12) & 1) != 0;
  };
  switch (request.name) {
    case kUnzip: {
      file(8, &request.file_index, &request.file_async);
      request.output_dir = ReadRemote(params, 16);
      const void* options = ci::PointerTarget(Field(params, 24));
      request.options.encoding =
          ReadString(ci::PointerTarget(Field(options, 8)));
      request.options.password =
          ReadString(ci::PointerTarget(Field(options, 16)));
      request.filter = ReadRemote(params, 32);
      request.listener = ReadRemote(params, 40);
      break;
    }
    case kDetectEncoding:
    case kGetExtractedInfo:
      file(8, &request.file_index, &request.file_async);
      break;
    case kDecodeXz:
      file(8, &request.file_index, &request.file_async);
      file(16, &request.out_file_index, &request.out_file_async);
      break;
    default:
      return std::nullopt;
  }
  return request;
}

std::optional<UnzipperReply> ReadUnzipperReply(
    const conduit::Message& message) {
  const uint8_t* params = message.GetPayload();
  UnzipperReply reply;
  reply.name = message.name();
  switch (reply.name) {
    case kUnzip:
    case kDecodeXz:
      reply.result = (params[8] & 1) != 0;
      break;
    case kDetectEncoding:
      reply.encoding = static_cast<int32_t>(Read32(params, 8));
      break;
    case kGetExtractedInfo: {
      const void* info = ci::PointerTarget(Field(params, 8));
      const uint8_t bits = *At(info, 8);
      reply.info.size_is_valid = (bits & 1) != 0;
      reply.info.is_encrypted = (bits & 2) != 0;
      reply.info.uses_aes_encryption = (bits & 4) != 0;
      reply.info.size = Read64(info, 16);
      break;
    }
    default:
      return std::nullopt;
  }
  return reply;
}

conduit::Message MakeShouldUnzipFileRequest(const base::FilePath& path,
                                            bool sync) {
  wire::Writer writer;
  const size_t params = writer.Struct(16);
  writer.FilePath(params + 8, path);
  return wire::MessageWith(
      kShouldUnzipFile,
      conduit::kMessageExpectsResponse | (sync ? conduit::kMessageIsSync : 0u),
      writer.Take());
}

std::vector<uint8_t> EncodeShouldUnzipFileReply(bool result) {
  wire::Writer writer;
  const size_t params = writer.Struct(16);
  writer.Byte(params + 8, result ? 1 : 0);
  return writer.Take();
}

bool ReadShouldUnzipFileReply(const conduit::Message& message) {
  return (message.GetPayload()[8] & 1) != 0;
}

conduit::Message MakeOnProgressMessage(uint64_t bytes) {
  wire::Writer writer;
  const size_t params = writer.Struct(16);
  writer.Put64(params + 8, bytes);
  return wire::MessageWith(kOnProgress, 0, writer.Take());
}

uint64_t ReadOnProgress(const conduit::Message& message) {
  return static_cast<uint64_t>(Read64(message.GetPayload(), 8));
}

}  // namespace unzip::ipcdef
