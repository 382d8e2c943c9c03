/*
 * Translates between the plain request and reply records of the unzip worker's interfaces and the
 * generated wire records. Encode* and Make* build payloads or whole messages from a record, and
 * Read* fill a record back from a received payload. Both directions switch on the message name,
 * and each of the Unzip, DetectEncoding, GetExtractedInfo and DecodeXz names picks one payload
 * shape. DetectEncoding and GetExtractedInfo share a file-only request, and Unzip and DecodeXz
 * share a bool reply. The Read* functions expect a message that has already passed the generated
 * validator.
 */
#include "components/services/unzip/unzipper_messages.h"

#include <string_view>
#include <utility>

#include "base/check.h"
#include "conduit/public/cpp/bindings/lib/wire_format.h"

namespace unzip::ipcdef {
namespace {

namespace wire = conduit::internal::wire;

// Copies both fields across unchanged, so an empty remote keeps kInvalidHandleIndex on the wire.
wire::PendingRemoteRef ToWire(const PendingRemote& remote) {
  return {remote.handle_index, remote.version};
}

// The inverse of ToWire: an empty slot on the wire reads back as a remote with
// kInvalidHandleIndex.
PendingRemote FromWire(const wire::PendingRemoteRef& remote) {
  return {remote.index, remote.version};
}

}  // namespace

// The archive, or the xz input, goes first in every request shape. A name outside the four
// Unzipper names fails the CHECK, so callers must set `name` before encoding.
std::vector<uint8_t> EncodeUnzipperRequest(const UnzipperRequest& request) {
  const wire::FileRef file = {request.file_index, request.file_async};
  switch (request.name) {
    case kUnzip:
      return gen::EncodeUnzipParams(
          {file,
           ToWire(request.output_dir),
           {request.options.encoding, request.options.password},
           ToWire(request.filter),
           ToWire(request.listener)});
    // Both requests carry the file alone, so their payloads are identical and only the message
    // name tells them apart.
    case kDetectEncoding:
    case kGetExtractedInfo:
      return gen::EncodeFileParams({file});
    // out_file_index and out_file_async are encoded only here; every other shape drops them.
    case kDecodeXz:
      return gen::EncodeDecodeXzParams(
          {file, {request.out_file_index, request.out_file_async}});
    default:
      CHECK(false);
  }
}

// As with requests, an unknown name fails the CHECK. Only the field that belongs to the name is
// encoded, and the other fields of `reply` are ignored.
std::vector<uint8_t> EncodeUnzipperReply(const UnzipperReply& reply) {
  switch (reply.name) {
    case kUnzip:
    case kDecodeXz:
      return gen::EncodeBoolReply({reply.result});
    case kDetectEncoding:
      return gen::EncodeDetectEncodingReplyParams({reply.encoding});
    case kGetExtractedInfo:
      return gen::EncodeGetExtractedInfoReplyParams(
          {{reply.info.size_is_valid, reply.info.is_encrypted,
            reply.info.uses_aes_encryption, reply.info.size}});
    default:
      CHECK(false);
  }
}

// Requests always ask for a response and are never flagged sync, unlike
// MakeShouldUnzipFileRequest.
conduit::Message MakeUnzipperRequestMessage(const UnzipperRequest& request) {
  return wire::MessageWith(request.name, conduit::kMessageExpectsResponse,
                           EncodeUnzipperRequest(request));
}

// `request_id` ties the reply to the request it answers; `sync` is handed to ReplyWith for a reply
// to a sync call.
conduit::Message MakeUnzipperReplyMessage(const UnzipperReply& reply,
                                          uint64_t request_id, bool sync) {
  return wire::ReplyWith(reply.name, request_id, sync,
                         EncodeUnzipperReply(reply));
}

// Fields that the name's shape does not carry keep their defaults, for example kInvalidHandleIndex
// in out_file_index for an Unzip request. Any other name gives nullopt rather than a partly filled
// record.
std::optional<UnzipperRequest> ReadUnzipperRequest(
    const conduit::Message& message) {
  const uint8_t* params = message.GetPayload();
  UnzipperRequest request;
  request.name = message.name();
  switch (request.name) {
    case kUnzip: {
      gen::UnzipParams read = gen::ReadUnzipParams(params);
      request.file_index = read.zip_file.index;
      request.file_async = read.zip_file.async;
      request.output_dir = FromWire(read.output_dir);
      // The strings are moved out of `read`, a local record that is not used again.
      request.options.encoding = std::move(read.options.encoding);
      request.options.password = std::move(read.options.password);
      request.filter = FromWire(read.filter);
      request.listener = FromWire(read.listener);
      break;
    }
    case kDetectEncoding:
    case kGetExtractedInfo: {
      const gen::FileParams read = gen::ReadFileParams(params);
      request.file_index = read.file.index;
      request.file_async = read.file.async;
      break;
    }
    case kDecodeXz: {
      const gen::DecodeXzParams read = gen::ReadDecodeXzParams(params);
      request.file_index = read.in_file.index;
      request.file_async = read.in_file.async;
      request.out_file_index = read.out_file.index;
      request.out_file_async = read.out_file.async;
      break;
    }
    default:
      return std::nullopt;
  }
  return request;
}

// Mirrors ReadUnzipperRequest: one shape per name, defaults in the unused fields, and nullopt for
// a name outside the four.
std::optional<UnzipperReply> ReadUnzipperReply(
    const conduit::Message& message) {
  const uint8_t* params = message.GetPayload();
  UnzipperReply reply;
  reply.name = message.name();
  switch (reply.name) {
    case kUnzip:
    case kDecodeXz:
      reply.result = gen::ReadBoolReply(params).result;
      break;
    case kDetectEncoding:
      reply.encoding = gen::ReadDetectEncodingReplyParams(params).encoding;
      break;
    case kGetExtractedInfo: {
      const gen::ExtractedInfo info =
          gen::ReadGetExtractedInfoReplyParams(params).info;
      reply.info.size_is_valid = info.size_is_valid;
      reply.info.is_encrypted = info.is_encrypted;
      reply.info.uses_aes_encryption = info.uses_aes_encryption;
      reply.info.size = info.size;
      break;
    }
    default:
      return std::nullopt;
  }
  return reply;
}

// The request always asks for a response; `sync` adds kMessageIsSync on top of that.
conduit::Message MakeShouldUnzipFileRequest(const base::FilePath& path,
                                            bool sync) {
  return wire::MessageWith(
      kShouldUnzipFile,
      conduit::kMessageExpectsResponse | (sync ? conduit::kMessageIsSync : 0u),
      gen::EncodeShouldUnzipFileParams({path}));
}

std::vector<uint8_t> EncodeShouldUnzipFileReply(bool result) {
  return gen::EncodeBoolReply({result});
}

// Does not look at the name; the message must already have passed ValidateUnzipFilterReply.
bool ReadShouldUnzipFileReply(const conduit::Message& message) {
  return gen::ReadBoolReply(message.GetPayload()).result;
}

// Flags 0: the message is one-way, expects no response and is not sync.
conduit::Message MakeOnProgressMessage(uint64_t bytes) {
  return wire::MessageWith(kOnProgress, 0,
                           gen::EncodeOnProgressParams({bytes}));
}

// Like the other readers, this one expects a message that has already been validated.
uint64_t ReadOnProgress(const conduit::Message& message) {
  return gen::ReadOnProgressParams(message.GetPayload()).bytes;
}

}  // namespace unzip::ipcdef
