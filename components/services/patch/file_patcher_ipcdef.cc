#include "components/services/patch/file_patcher_ipcdef.h"

#include <cstring>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "components/services/storage/ipcdef_wire.h"
#include "conduit/public/cpp/bindings/interface_endpoint_client.h"
#include "conduit/public/cpp/bindings/lib/common_types.h"
#include "conduit/public/cpp/bindings/lib/validation_context.h"
#include "conduit/public/cpp/bindings/lib/validation_errors.h"
#include "conduit/public/cpp/bindings/lib/validation_util.h"
#include "conduit/public/cpp/bindings/message.h"

namespace patch::ipcdef {
namespace {

namespace ci = conduit::internal;
namespace wire = storage::ipcdef::wire;

constexpr uint32_t kParamsSize = 32;
constexpr uint32_t kReplySize = 16;

bool ValidateParams(const void* params, ci::ValidationContext* context) {
  if (!ci::ValidateStructHeader(params, kParamsSize, context)) return false;
  for (int field = 1; field <= 3; ++field) {
    if (!wire::Nested(wire::Field(params, 8 * field), /*required=*/true, field,
                      context, [context](const void* record) {
                        return wire::ValidateFileRecord(record, context);
                      })) {
      return false;
    }
  }
  return true;
}

bool ValidatePuffReply(const void* params, ci::ValidationContext* context) {
  return ci::ValidateStructHeader(params, kReplySize, context);
}

bool ValidateZuccReply(const void* params, ci::ValidationContext* context) {
  return ci::ValidateStructHeader(params, kReplySize, context) &&
         wire::ValidateEnum(wire::Read32(params, 8), kMaxZuccStatus + 1,
                            context);
}

constexpr ci::SparseValidationRow kTable[] = {
    {kPuffPatch, ValidateParams, ValidatePuffReply},
    {kZuccApply, ValidateParams, ValidateZuccReply},
};

template <bool kRequests>
class TableValidator : public conduit::MessageReceiver {
 public:
  bool Accept(conduit::Message* message) override {
    return kRequests ? ValidateFilePatcherRequest(message)
                     : ValidateFilePatcherReply(message);
  }
};

uint8_t* At(conduit::Message* message, size_t offset) {
  return message->mutable_data() + offset;
}

// Appends the file's record and points `field` at it; a file without a
// handle leaves the field null.
void PutFile(base::File file, bool read_only, size_t field,
             conduit::Message* message) {
  if (!file.IsValid()) return;
  const size_t record =
      ci::SerializeFile(std::move(file), read_only, message);
  const uint64_t pointer = record - field;
  std::memcpy(At(message, field), &pointer, sizeof(pointer));
}

// Reads the status of a validated reply into the caller's callback.
class StatusReader : public conduit::MessageReceiver {
 public:
  explicit StatusReader(FilePatcherImpl::PatchCallback callback)
      : callback_(std::move(callback)) {}
  bool Accept(conduit::Message* message) override {
    std::move(callback_).Run(
        static_cast<int32_t>(wire::Read32(message->GetPayload(), 8)));
    return true;
  }

 private:
  FilePatcherImpl::PatchCallback callback_;
};

void Send(conduit::InterfaceEndpointClient* client, uint32_t name,
          base::File input_file, base::File patch_file, base::File output_file,
          FilePatcherImpl::PatchCallback reply) {
  conduit::Message message(name, conduit::kMessageExpectsResponse,
                           kParamsSize + 3 * 16);
  const size_t params = message.payload_buffer()->Allocate(kParamsSize);
  const ci::StructHeader header = {kParamsSize, 0};
  std::memcpy(At(&message, params), &header, sizeof(header));
  PutFile(std::move(input_file), /*read_only=*/true, params + 8, &message);
  PutFile(std::move(patch_file), /*read_only=*/true, params + 16, &message);
  PutFile(std::move(output_file), /*read_only=*/false, params + 24, &message);
  conduit::SendMessageWithResponderTraced(
      client, &message, std::make_unique<StatusReader>(std::move(reply)));
}

FilePatcherImpl::PatchCallback MakeReply(uint32_t name,
                                         conduit::ResponderState state) {
  return base::BindOnce(
      [](uint32_t name, conduit::ResponderState state, int32_t status) {
        CHECK(name != kZuccApply ||
              static_cast<uint32_t>(status) <= kMaxZuccStatus);
        conduit::Message reply =
            conduit::MakeReplyMessage(name, state, kReplySize);
        uint8_t* record = reply.GetMutablePayload();
        const ci::StructHeader header = {kReplySize, 0};
        std::memcpy(record, &header, sizeof(header));
        std::memcpy(record + 8, &status, sizeof(status));
        conduit::SendMessageTraced(state.responder.get(), &reply);
      },
      name, std::move(state));
}

uint32_t PuffPatchHash() { return kPuffPatchTraceHash; }
uint32_t ZuccApplyHash() { return kZuccApplyTraceHash; }

}  // namespace

void FilePatcherProxy::PuffPatch(base::File input_file, base::File patch_file,
                                 base::File output_file,
                                 FilePatcherImpl::PatchCallback reply) {
  Send(client_, kPuffPatch, std::move(input_file), std::move(patch_file),
       std::move(output_file), std::move(reply));
}

void FilePatcherProxy::ZuccApply(base::File input_file, base::File patch_file,
                                 base::File output_file,
                                 FilePatcherImpl::PatchCallback reply) {
  Send(client_, kZuccApply, std::move(input_file), std::move(patch_file),
       std::move(output_file), std::move(reply));
}

bool FilePatcherStub::Accept(conduit::Message*) { return false; }

bool FilePatcherStub::AcceptWithResponder(
    conduit::Message* message,
    std::unique_ptr<conduit::MessageReceiver> responder) {
  const uint32_t name = message->name();
  if (name != kPuffPatch && name != kZuccApply) return false;
  const void* params = message->GetPayload();
  base::File files[3];
  for (int field = 1; field <= 3; ++field) {
    const uint64_t* pointer = wire::Field(params, 8 * field);
    if (*pointer) {
      files[field - 1] = ci::ReadFile(ci::PointerTarget(pointer), message);
    }
  }
  conduit::ResponderState state =
      conduit::MakeResponderState(*message, std::move(responder));
  FilePatcherImpl::PatchCallback reply = MakeReply(name, std::move(state));
  if (name == kPuffPatch) {
    impl_->PuffPatch(std::move(files[0]), std::move(files[1]),
                     std::move(files[2]), std::move(reply));
  } else {
    impl_->ZuccApply(std::move(files[0]), std::move(files[1]),
                     std::move(files[2]), std::move(reply));
  }
  return true;
}

bool ValidateFilePatcherRequest(conduit::Message* message) {
  return ci::ValidateRequestSparse(message, kFilePatcherInterfaceName, kTable);
}

bool ValidateFilePatcherReply(conduit::Message* message) {
  return ci::ValidateResponseSparse(message, kFilePatcherInterfaceName, kTable);
}

std::unique_ptr<conduit::MessageReceiver> MakeRequestValidator() {
  return std::make_unique<TableValidator<true>>();
}

std::unique_ptr<conduit::MessageReceiver> MakeReplyValidator() {
  return std::make_unique<TableValidator<false>>();
}

uint32_t (*FilePatcherMethodInfo(conduit::Message& message))() {
  switch (message.name()) {
    case kPuffPatch:
      return PuffPatchHash;
    case kZuccApply:
      return ZuccApplyHash;
  }
  return nullptr;
}

FilePatcherRemote::FilePatcherRemote(conduit::PendingInterfaceRemote pending) {
  Bind(std::move(pending));
}

void FilePatcherRemote::Bind(conduit::PendingInterfaceRemote pending) {
  Reset();
  state_.Bind(std::move(pending), nullptr);
}

void FilePatcherRemote::Reset() {
  proxy_.reset();
  state_.Reset();
}

FilePatcherProxy* FilePatcherRemote::get() {
  if (state_.ConfigureEndpointClient(
          /*multiple_interfaces=*/false, /*associated_interfaces=*/false,
          /*has_sync_methods=*/false, MakeReplyValidator(),
          kFilePatcherInterfaceName, FilePatcherMethodInfo)) {
    proxy_ = std::make_unique<FilePatcherProxy>(state_.endpoint_client());
  }
  return proxy_.get();
}

void FilePatcherRemote::set_disconnect_handler(base::OnceClosure handler) {
  get();
  state_.endpoint_client()->set_disconnect_handler(std::move(handler));
}

void FilePatcherReceiver::Bind(conduit::PendingInterfaceReceiver pending) {
  state_.Bind(std::move(pending), nullptr, kFilePatcherInterfaceName,
              MakeRequestValidator(), /*multiple_interfaces=*/false,
              /*sync_method_ordinals=*/{}, &stub_, /*interface_version=*/0,
              FilePatcherMethodInfo);
}

void FilePatcherReceiver::set_disconnect_handler(base::OnceClosure handler) {
  state_.endpoint_client()->set_disconnect_handler(std::move(handler));
}

}  // namespace patch::ipcdef
