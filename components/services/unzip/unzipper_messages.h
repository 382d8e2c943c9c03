#ifndef COMPONENTS_SERVICES_UNZIP_UNZIPPER_MESSAGES_H_
#define COMPONENTS_SERVICES_UNZIP_UNZIPPER_MESSAGES_H_

// The unzip worker's interfaces as they travel: "unzip.ipcdef.Unzipper"
// (served by the worker), and "unzip.ipcdef.UnzipFilter" and
// "unzip.ipcdef.UnzipListener" (called back by it). Message names, the
// payloads of requests and replies, and the validation each receiving
// side runs before it reads anything. Files and pipes travel in the
// message's handle list and are named in the payload by index.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "components/services/unzip/unzipper.ipcdef.h"
#include "components/services/unzip/unzipper_impl.h"
#include "conduit/public/cpp/bindings/message.h"

namespace unzip::ipcdef {

// The names, payload records and validators of "unzip.ipcdef.Unzipper" and
// "unzip.ipcdef.UnzipFilter" are made from unzipper.ipcdef. The listener
// is never validated: the worker only sends to it.
inline constexpr char kUnzipListenerInterfaceName[] =
    "unzip.ipcdef.UnzipListener";
inline constexpr uint32_t kOnProgress = 0x678A2147;

// A handle index and the interface version the sender speaks.
struct PendingRemote {
  uint32_t handle_index = conduit::kInvalidHandleIndex;
  uint32_t version = 0;
};

// One Unzipper request; which fields count depends on `name`. Files are
// handle indices (the archive, or the xz input and output).
struct UnzipperRequest {
  uint32_t name = 0;
  uint32_t file_index = conduit::kInvalidHandleIndex;
  bool file_async = false;
  uint32_t out_file_index = conduit::kInvalidHandleIndex;  // DecodeXz
  bool out_file_async = false;
  PendingRemote output_dir;  // Unzip
  UnzipOptions options;      // Unzip
  PendingRemote filter;      // Unzip; may be empty
  PendingRemote listener;    // Unzip; may be empty
};

// One Unzipper reply.
struct UnzipperReply {
  uint32_t name = 0;
  bool result = false;   // Unzip, DecodeXz
  int32_t encoding = 0;  // DetectEncoding
  ExtractedInfo info;    // GetExtractedInfo
};

std::vector<uint8_t> EncodeUnzipperRequest(const UnzipperRequest& request);
std::vector<uint8_t> EncodeUnzipperReply(const UnzipperReply& reply);
conduit::Message MakeUnzipperRequestMessage(const UnzipperRequest& request);
conduit::Message MakeUnzipperReplyMessage(const UnzipperReply& reply,
                                          uint64_t request_id, bool sync);

// Read validated messages; nothing for a name of another interface.
std::optional<UnzipperRequest> ReadUnzipperRequest(
    const conduit::Message& message);
std::optional<UnzipperReply> ReadUnzipperReply(const conduit::Message& message);

// UnzipFilter: the request (an entry's path), sent synchronously by the
// worker, and the reply's bool (bit 0 alone).
conduit::Message MakeShouldUnzipFileRequest(const base::FilePath& path,
                                            bool sync);
std::vector<uint8_t> EncodeShouldUnzipFileReply(bool result);
bool ReadShouldUnzipFileReply(const conduit::Message& message);

// UnzipListener: the one-way progress message.
conduit::Message MakeOnProgressMessage(uint64_t bytes);
uint64_t ReadOnProgress(const conduit::Message& message);

}  // namespace unzip::ipcdef

#endif  // COMPONENTS_SERVICES_UNZIP_UNZIPPER_MESSAGES_H_
