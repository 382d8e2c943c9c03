/*
 * Carries UnzipperImpl's four calls over a conduit message pipe. On the calling side,
 * UnzipperProxy attaches files and pending remotes to a message, encodes the rest as payload, and
 * turns the validated reply back into the caller's callback. UnzipperRemote builds that proxy when
 * its endpoint client is configured. On the service side, UnzipperStub reads each request, takes
 * the handles back out of the message, wraps the client's directory, filter and listener pipes as
 * PipeDirectory, PipeFilter and PipeListener, and answers through SendReply. PipeDirectory and
 * PipeFilter wait for the client's reply to each call, and all three wrappers bind lazily on the
 * sequence that first uses them.
 */
#include "components/services/unzip/unzipper_ipcdef.h"

#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/functional/bind.h"
#include "components/services/storage/directory_messages.h"
#include "components/services/unzip/unzipper_messages.h"
#include "conduit/public/cpp/bindings/interface_endpoint_client.h"
#include "conduit/public/cpp/bindings/lib/common_types.h"
#include "conduit/public/cpp/bindings/lib/validation_util.h"
#include "conduit/public/cpp/bindings/lib/wire_format.h"
#include "conduit/public/cpp/bindings/message.h"
#include "conduit/public/cpp/system/platform_handle.h"

namespace unzip::ipcdef {
namespace {

namespace ci = conduit::internal;
namespace wire = conduit::internal::wire;

// An invalid file travels as no record, which the receiver refuses.
wire::FileRef AttachFile(base::File file, bool read_only,
                         conduit::Message* message) {
  // async is read before the File moves into the message, so the receiver can rebuild the file the
  // same way.
  const bool async = file.async();
  return {ci::AttachFile(std::move(file), read_only, message), async};
}

wire::PendingRemoteRef AttachRemote(conduit::PendingInterfaceRemote remote,
                                    conduit::Message* message) {
  // An invalid remote is sent as kInvalidHandleIndex with version 0, which TakeRemote on the other
  // side turns back into an empty remote.
  conduit::PendingRemoteData data = {conduit::kInvalidHandleIndex, 0};
  if (remote.is_valid()) {
    conduit::SerializePendingRemote(std::move(remote), message, &data);
  }
  return {data.handle, data.version};
}

// Reads a validated reply into the caller's callback.
class ReplyReader : public conduit::MessageReceiver {
 public:
  explicit ReplyReader(base::OnceCallback<void(const UnzipperReply&)> callback)
      : callback_(std::move(callback)) {}
  bool Accept(conduit::Message* message) override {
    std::optional<UnzipperReply> reply = ReadUnzipperReply(*message);
    // A reply that fails to read returns false and leaves the callback unrun.
    if (!reply) return false;
    std::move(callback_).Run(*reply);
    return true;
  }

 private:
  base::OnceCallback<void(const UnzipperReply&)> callback_;
};

void Send(conduit::InterfaceEndpointClient* client, conduit::Message* message,
          const std::vector<uint8_t>& payload,
          base::OnceCallback<void(const UnzipperReply&)> reader) {
  // The payload follows whatever handles were already attached, and the reply goes to a
  // ReplyReader that owns `reader`.
  wire::AppendPayload(payload, message);
  conduit::SendMessageWithResponderTraced(
      client, message, std::make_unique<ReplyReader>(std::move(reader)));
}

// Adapts the shared reply reader for Unzip and DecodeXz, whose replies carry only `result`.
base::OnceCallback<void(const UnzipperReply&)> ReadResult(
    base::OnceCallback<void(bool)> reply) {
  return base::BindOnce(
      [](base::OnceCallback<void(bool)> reply, const UnzipperReply& message) {
        std::move(reply).Run(message.result);
      },
      std::move(reply));
}

// Builds and sends the reply for `state` from `reply`.
void SendReply(conduit::ResponderState state, const UnzipperReply& reply) {
  const std::vector<uint8_t> payload = EncodeUnzipperReply(reply);
  // The reply message is sized from the encoded payload, tied to the request through `state`, and
  // then filled by copy.
  conduit::Message message =
      conduit::MakeReplyMessage(reply.name, state, payload.size());
  std::memcpy(message.GetMutablePayload(), payload.data(), payload.size());
  conduit::SendMessageTraced(state.responder.get(), &message);
}

// Captures the method name so the bool reply is tagged for the matching reader on the other side.
base::OnceCallback<void(bool)> ReplyWithResult(uint32_t name,
                                               conduit::ResponderState state) {
  return base::BindOnce(
      [](uint32_t name, conduit::ResponderState state, bool result) {
        UnzipperReply reply;
        reply.name = name;
        reply.result = result;
        SendReply(std::move(state), reply);
      },
      name, std::move(state));
}

base::File TakeFile(uint32_t index, bool async, conduit::Message* message) {
  return ci::TakeFile(index, async, message);
}

// Keeps a copy of the validated reply of a synchronous call.
class SyncReplyKeeper : public conduit::MessageReceiver {
 public:
  explicit SyncReplyKeeper(std::optional<conduit::Message>* reply)
      : reply_(reply) {}
  bool Accept(conduit::Message* message) override {
    // Moves the whole message out, so the caller can both read the reply and take handles from it,
    // as OpenFile does.
    reply_->emplace(std::move(*message));
    return true;
  }

 private:
  std::optional<conduit::Message>* const reply_;
};

// A remote that binds on first use, on the sequence that uses it: the
// service hands its callers to a sequence of its own.
class LazyRemote {
 public:
  LazyRemote(conduit::PendingInterfaceRemote pending, const char* name,
             bool has_sync_methods,
             std::unique_ptr<conduit::MessageReceiver> (*validator)())
      : pending_(std::move(pending)),
        name_(name),
        has_sync_methods_(has_sync_methods),
        validator_(validator) {}

  conduit::InterfaceEndpointClient* client() {
    // pending_ is bound on the first call only; later calls find it invalid and only configure the
    // endpoint again.
    if (pending_.is_valid()) state_.Bind(std::move(pending_), nullptr);
    state_.ConfigureEndpointClient(/*multiple_interfaces=*/false,
                                   /*associated_interfaces=*/false,
                                   has_sync_methods_, validator_(), name_);
    return state_.endpoint_client();
  }

  // Sends `message` synchronously; the reply, or nothing when the pipe
  // closed first.
  std::optional<conduit::Message> Call(conduit::Message message) {
    std::optional<conduit::Message> reply;
    conduit::InterfaceEndpointClient* endpoint = client();
    if (!endpoint) return std::nullopt;
    // `reply` is set only if the keeper runs before AcceptWithResponder returns; otherwise Call
    // answers nullopt.
    endpoint->AcceptWithResponder(&message,
                                  std::make_unique<SyncReplyKeeper>(&reply));
    return reply;
  }

 private:
  conduit::PendingInterfaceRemote pending_;
  conduit::InterfaceRemote state_;
  const char* const name_;
  const bool has_sync_methods_;
  std::unique_ptr<conduit::MessageReceiver> (*const validator_)();
};

// Listener calls get no replies, so that endpoint gets a pass-through filter instead of a reply
// validator.
std::unique_ptr<conduit::MessageReceiver> MakePassThrough() {
  return std::make_unique<ci::PassThroughFilter>();
}

// The client's storage directory, reached over its pipe. Every call waits
// for its reply; a call that gets none answers an error. Cloning and file
// locks are not offered: the unzip service uses neither.
class PipeDirectory : public storage::Directory {
 public:
  explicit PipeDirectory(conduit::PendingInterfaceRemote pending)
      : remote_(std::move(pending), storage::ipcdef::kDirectoryInterfaceName,
                /*has_sync_methods=*/true,
                storage::ipcdef::MakeDirectoryReplyValidator) {}

  std::unique_ptr<Directory> Clone() override { return nullptr; }
  void PathExists(const base::FilePath& path,
                  base::OnceCallback<void(bool)> reply) override {
    std::optional<storage::ipcdef::DirectoryReply> answer =
        Call(Request(storage::ipcdef::kPathExists, path));
    // No reply reads as false.
    std::move(reply).Run(answer && answer->result);
  }
  void GetEntries(
      const base::FilePath& path, storage::GetEntriesMode mode,
      base::OnceCallback<void(base::File::Error, std::vector<base::FilePath>)>
          reply) override {
    storage::ipcdef::DirectoryRequest request =
        Request(storage::ipcdef::kGetEntries, path);
    request.entries_mode = mode;
    std::optional<storage::ipcdef::DirectoryReply> answer = Call(request);
    if (!answer) {
      std::move(reply).Run(base::File::FILE_ERROR_IO, {});
      return;
    }
    std::move(reply).Run(answer->error, std::move(answer->entries));
  }
  void OpenFile(
      const base::FilePath& path, storage::FileOpenMode mode,
      storage::FileReadAccess read_access,
      storage::FileWriteAccess write_access,
      base::OnceCallback<void(base::File::Error, base::File)> reply) override {
    storage::ipcdef::DirectoryRequest request =
        Request(storage::ipcdef::kOpenFile, path);
    request.open_mode = mode;
    request.read_access = read_access;
    request.write_access = write_access;
    // Kept as a message rather than read at once, because the file's handle still has to be taken
    // out of it.
    std::optional<conduit::Message> message = Send(request);
    std::optional<storage::ipcdef::DirectoryReply> answer = Read(message);
    if (!answer) {
      std::move(reply).Run(base::File::FILE_ERROR_IO, base::File());
      return;
    }
    base::File file;
    // The handle is taken only when the reply names one. A reply that says FILE_OK but brings no
    // usable file becomes FILE_ERROR_IO, so a caller never gets OK together with an invalid file.
    if (answer->handle_index != conduit::kInvalidHandleIndex) {
      conduit::PlatformHandle handle = conduit::UnwrapPlatformHandle(
          conduit::TakeHandleFromMessage(answer->handle_index, &*message));
      if (handle.is_valid()) {
        file =
            base::File(handle.TakeHandle().TakePointer(), answer->file_async);
      }
    }
    if (answer->error == base::File::FILE_OK && !file.IsValid()) {
      answer->error = base::File::FILE_ERROR_IO;
    }
    std::move(reply).Run(answer->error, std::move(file));
  }
  void CreateDirectory(
      const base::FilePath& path,
      base::OnceCallback<void(base::File::Error)> reply) override {
    std::move(reply).Run(
        ErrorOf(Call(Request(storage::ipcdef::kCreateDirectory, path))));
  }
  void DeleteFile(const base::FilePath& path,
                  base::OnceCallback<void(bool)> reply) override {
    std::optional<storage::ipcdef::DirectoryReply> answer =
        Call(Request(storage::ipcdef::kDeleteFile, path));
    std::move(reply).Run(answer && answer->result);
  }
  void GetFileInfo(
      const base::FilePath& path,
      base::OnceCallback<void(std::optional<base::FileInfo>)> reply) override {
    std::optional<storage::ipcdef::DirectoryReply> answer =
        Call(Request(storage::ipcdef::kGetFileInfo, path));
    std::move(reply).Run(answer ? answer->info : std::nullopt);
  }
  void GetPathAccess(
      const base::FilePath& path,
      base::OnceCallback<void(std::optional<storage::PathAccessInfo>)> reply)
      override {
    std::optional<storage::ipcdef::DirectoryReply> answer =
        Call(Request(storage::ipcdef::kGetPathAccess, path));
    std::move(reply).Run(answer ? answer->access : std::nullopt);
  }
  void RenameFile(const base::FilePath& old_path,
                  const base::FilePath& new_path,
                  base::OnceCallback<void(base::File::Error)> reply) override {
    storage::ipcdef::DirectoryRequest request =
        Request(storage::ipcdef::kRenameFile, old_path);
    request.new_path = new_path;
    std::move(reply).Run(ErrorOf(Call(request)));
  }
  void LockFile(const base::FilePath&,
                base::OnceCallback<void(base::File::Error,
                                        std::unique_ptr<storage::FileLock>)>
                    reply) override {
    std::move(reply).Run(base::File::FILE_ERROR_INVALID_OPERATION, nullptr);
  }

 private:
  static storage::ipcdef::DirectoryRequest Request(uint32_t name,
                                                   const base::FilePath& path) {
    storage::ipcdef::DirectoryRequest request;
    request.name = name;
    request.path = path;
    return request;
  }
  static base::File::Error ErrorOf(
      const std::optional<storage::ipcdef::DirectoryReply>& answer) {
    // No reply becomes FILE_ERROR_IO, the same fallback CreateDirectoryIn uses.
    return answer ? answer->error : base::File::FILE_ERROR_IO;
  }
  std::optional<conduit::Message> Send(
      const storage::ipcdef::DirectoryRequest& request) {
    // Every request is built as a sync message, so that LazyRemote::Call can wait for its reply.
    return remote_.Call(
        storage::ipcdef::MakeDirectoryRequestMessage(request, /*sync=*/true));
  }
  static std::optional<storage::ipcdef::DirectoryReply> Read(
      const std::optional<conduit::Message>& message) {
    if (!message) return std::nullopt;
    return storage::ipcdef::ReadDirectoryReply(*message);
  }
  std::optional<storage::ipcdef::DirectoryReply> Call(
      const storage::ipcdef::DirectoryRequest& request) {
    return Read(Send(request));
  }

  LazyRemote remote_;
};

// The client's entry filter over its pipe; no answer refuses the entry.
class PipeFilter : public UnzipFilter {
 public:
  explicit PipeFilter(conduit::PendingInterfaceRemote pending)
      : remote_(std::move(pending), kUnzipFilterInterfaceName,
                /*has_sync_methods=*/true, MakeUnzipFilterReplyValidator) {}
  bool ShouldUnzipFile(const base::FilePath& path) override {
    std::optional<conduit::Message> reply =
        remote_.Call(MakeShouldUnzipFileRequest(path, /*sync=*/true));
    // A lost pipe or an unreadable reply refuses the entry instead of extracting it.
    return reply && ReadShouldUnzipFileReply(*reply);
  }

 private:
  LazyRemote remote_;
};

// The client's progress listener over its pipe; one-way.
class PipeListener : public UnzipListener {
 public:
  explicit PipeListener(conduit::PendingInterfaceRemote pending)
      : remote_(std::move(pending), kUnzipListenerInterfaceName,
                /*has_sync_methods=*/false, MakePassThrough) {}
  void OnProgress(uint64_t bytes) override {
    conduit::InterfaceEndpointClient* client = remote_.client();
    // No endpoint drops the report; nothing waits for an answer.
    if (!client) return;
    conduit::Message message = MakeOnProgressMessage(bytes);
    client->Accept(&message);
  }

 private:
  LazyRemote remote_;
};

conduit::PendingInterfaceRemote TakeRemote(const PendingRemote& remote,
                                           conduit::Message* message) {
  // A missing handle gives an empty remote; the stub checks is_valid before wrapping a filter or
  // listener.
  if (remote.handle_index == conduit::kInvalidHandleIndex) return {};
  return conduit::PendingInterfaceRemote(
      conduit::ScopedMessagePipeHandle(conduit::MessagePipeHandle(
          conduit::TakeHandleFromMessage(remote.handle_index, message)
              .release()
              .value())),
      remote.version);
}

}  // namespace

void UnzipperProxy::Unzip(base::File zip_file,
                          conduit::PendingInterfaceRemote output_dir,
                          const UnzipOptions& options,
                          conduit::PendingInterfaceRemote filter,
                          conduit::PendingInterfaceRemote listener,
                          base::OnceCallback<void(bool)> reply) {
  // The capacity grows with the lengths of both option strings, which travel inside the payload.
  conduit::Message message(
      kUnzip, conduit::kMessageExpectsResponse,
      48 + 16 + 24 + 32 + options.encoding.size() + options.password.size());
  gen::UnzipParams params;
  params.zip_file =
      AttachFile(std::move(zip_file), /*read_only=*/true, &message);
  params.output_dir = AttachRemote(std::move(output_dir), &message);
  // The strings are copied into the params, so the caller's options are left as they were.
  params.options = {options.encoding, options.password};
  params.filter = AttachRemote(std::move(filter), &message);
  params.listener = AttachRemote(std::move(listener), &message);
  Send(client_, &message, gen::EncodeUnzipParams(params),
       ReadResult(std::move(reply)));
}

void UnzipperProxy::DetectEncoding(base::File zip_file,
                                   base::OnceCallback<void(int32_t)> reply) {
  conduit::Message message(kDetectEncoding, conduit::kMessageExpectsResponse,
                           32);
  // Only the file travels; the reply brings the code back in its encoding field.
  const gen::FileParams params = {
      AttachFile(std::move(zip_file), /*read_only=*/true, &message)};
  Send(client_, &message, gen::EncodeFileParams(params),
       base::BindOnce(
           [](base::OnceCallback<void(int32_t)> reply,
              const UnzipperReply& message) {
             std::move(reply).Run(message.encoding);
           },
           std::move(reply)));
}

void UnzipperProxy::GetExtractedInfo(
    base::File zip_file, base::OnceCallback<void(const ExtractedInfo&)> reply) {
  conduit::Message message(kGetExtractedInfo, conduit::kMessageExpectsResponse,
                           32);
  const gen::FileParams params = {
      AttachFile(std::move(zip_file), /*read_only=*/true, &message)};
  Send(client_, &message, gen::EncodeFileParams(params),
       base::BindOnce(
           [](base::OnceCallback<void(const ExtractedInfo&)> reply,
              const UnzipperReply& message) {
             std::move(reply).Run(message.info);
           },
           std::move(reply)));
}

void UnzipperProxy::DecodeXz(base::File in_file, base::File out_file,
                             base::OnceCallback<void(bool)> reply) {
  conduit::Message message(kDecodeXz, conduit::kMessageExpectsResponse,
                           24 + 2 * 16);
  gen::DecodeXzParams params;
  params.in_file = AttachFile(std::move(in_file), /*read_only=*/true, &message);
  // The output file is attached writable and the input read-only.
  params.out_file =
      AttachFile(std::move(out_file), /*read_only=*/false, &message);
  Send(client_, &message, gen::EncodeDecodeXzParams(params),
       ReadResult(std::move(reply)));
}

// Every unzipper method expects a reply, so a message without a responder is refused.
bool UnzipperStub::Accept(conduit::Message*) { return false; }

bool UnzipperStub::AcceptWithResponder(
    conduit::Message* message,
    std::unique_ptr<conduit::MessageReceiver> responder) {
  const uint32_t name = message->name();
  if (name == kUnzip) {
    std::optional<UnzipperRequest> request = ReadUnzipperRequest(*message);
    // A request that fails to read is refused before any handle is taken from the message.
    if (!request) return false;
    base::File zip_file =
        TakeFile(request->file_index, request->file_async, message);
    // The directory is always wrapped, while the filter and listener become null when absent, so
    // the job then skips them.
    auto output_dir = std::make_unique<PipeDirectory>(
        TakeRemote(request->output_dir, message));
    conduit::PendingInterfaceRemote filter =
        TakeRemote(request->filter, message);
    conduit::PendingInterfaceRemote listener =
        TakeRemote(request->listener, message);
    // The responder state is built from the message here, while it is still alive; the reply goes
    // out only when the job finishes.
    impl_->Unzip(std::move(zip_file), std::move(output_dir), request->options,
                 filter.is_valid()
                     ? std::make_unique<PipeFilter>(std::move(filter))
                     : nullptr,
                 listener.is_valid()
                     ? std::make_unique<PipeListener>(std::move(listener))
                     : nullptr,
                 ReplyWithResult(kUnzip, conduit::MakeResponderState(
                                             *message, std::move(responder))));
    return true;
  }
  // Any other name is refused; the three left share one request shape, with the file at
  // file_index.
  if (name != kDetectEncoding && name != kGetExtractedInfo &&
      name != kDecodeXz) {
    return false;
  }
  const std::optional<UnzipperRequest> request = ReadUnzipperRequest(*message);
  base::File file = TakeFile(request->file_index, request->file_async, message);
  base::File out_file;
  // Only DecodeXz carries a second, writable file.
  if (name == kDecodeXz) {
    out_file =
        TakeFile(request->out_file_index, request->out_file_async, message);
  }
  conduit::ResponderState state =
      conduit::MakeResponderState(*message, std::move(responder));
  // DetectEncoding and GetExtractedInfo reply before returning, so their replies are sent during
  // this call; DecodeXz replies once its pool job is done.
  switch (name) {
    case kDetectEncoding:
      impl_->DetectEncoding(
          std::move(file),
          base::BindOnce(
              [](conduit::ResponderState state, int32_t encoding) {
                UnzipperReply reply;
                reply.name = kDetectEncoding;
                reply.encoding = encoding;
                SendReply(std::move(state), reply);
              },
              std::move(state)));
      break;
    case kGetExtractedInfo:
      impl_->GetExtractedInfo(
          std::move(file),
          base::BindOnce(
              [](conduit::ResponderState state, const ExtractedInfo& info) {
                UnzipperReply reply;
                reply.name = kGetExtractedInfo;
                reply.info = info;
                SendReply(std::move(state), reply);
              },
              std::move(state)));
      break;
    case kDecodeXz:
      impl_->DecodeXz(std::move(file), std::move(out_file),
                      ReplyWithResult(kDecodeXz, std::move(state)));
      break;
  }
  return true;
}

UnzipperRemote::UnzipperRemote(conduit::PendingInterfaceRemote pending) {
  Bind(std::move(pending));
}

void UnzipperRemote::Bind(conduit::PendingInterfaceRemote pending) {
  // Rebinding drops the proxy too, because it points at the old endpoint client.
  Reset();
  state_.Bind(std::move(pending), nullptr);
}

void UnzipperRemote::Reset() {
  proxy_.reset();
  state_.Reset();
}

UnzipperProxy* UnzipperRemote::get() {
  // A new proxy is made only when ConfigureEndpointClient returns true; otherwise the earlier
  // proxy is returned.
  if (state_.ConfigureEndpointClient(
          /*multiple_interfaces=*/false, /*associated_interfaces=*/false,
          /*has_sync_methods=*/false, MakeUnzipperReplyValidator(),
          kUnzipperInterfaceName, UnzipperMethodInfo)) {
    proxy_ = std::make_unique<UnzipperProxy>(state_.endpoint_client());
  }
  return proxy_.get();
}

void UnzipperRemote::set_disconnect_handler(base::OnceClosure handler) {
  get();
  // Relies on the get() call above having configured the endpoint client.
  state_.endpoint_client()->set_disconnect_handler(std::move(handler));
}

void UnzipperReceiver::Bind(conduit::PendingInterfaceReceiver pending) {
  // The stub receives every request; no method is marked sync, matching the proxy's asynchronous
  // calls.
  state_.Bind(std::move(pending), nullptr, kUnzipperInterfaceName,
              MakeUnzipperRequestValidator(), /*multiple_interfaces=*/false,
              /*sync_method_ordinals=*/{}, &stub_, /*interface_version=*/0,
              UnzipperMethodInfo);
}

void UnzipperReceiver::set_disconnect_handler(base::OnceClosure handler) {
  state_.endpoint_client()->set_disconnect_handler(std::move(handler));
}

}  // namespace unzip::ipcdef
