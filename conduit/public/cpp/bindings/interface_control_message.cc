/*
 * Builds, checks and answers interface control messages. Each payload is a 24-byte parameter
 * struct holding one inline union, followed by the union's variant struct, which is 8 or 16 bytes
 * depending on the tag. `InterfaceControlHandler` checks incoming `RunOrClosePipe` and `Run`
 * requests and acts on or replies to them. `SendRunMessage` pairs an outgoing `Run` request with a
 * `RunResponseForwarder`, which checks the reply and hands its decoded output to the caller's
 * callback. `ControlMessageProxy` holds at most one pending flush closure. The closure runs when
 * the flush reply arrives, when the connection fails or when the proxy is destroyed, whichever
 * comes first; later ones find it empty.
 */
#include "conduit/public/cpp/bindings/interface_control_message.h"

#include <cstring>
#include <utility>

#include "base/functional/bind.h"
#include "base/task/run_loop.h"
#include "base/task/sequenced_task_runner.h"
#include "conduit/public/cpp/bindings/interface_endpoint_client.h"
#include "conduit/public/cpp/bindings/lib/validation_context.h"
#include "conduit/public/cpp/bindings/lib/validation_errors.h"
#include "conduit/public/cpp/bindings/lib/validation_util.h"

namespace conduit {
namespace {

using internal::ValidationContext;

// The parameters of all three payloads: a struct header and one inline
// union whose data word points at the variant struct that follows.
struct ControlParams {
  internal::StructHeader header;
  // Zero means a null union; `Run` replies to a flush use this.
  uint32_t union_size;
  uint32_t union_tag;
  // An offset relative to this data word, not an absolute address.
  uint64_t variant;
};
// An 8-byte header, then size, tag and data word: 8 + 4 + 4 + 8.
static_assert(sizeof(ControlParams) == 24);

// The 8-byte header plus a 4-byte value, padded so the struct is 16 bytes.
struct VariantWithU32 {
  internal::StructHeader header;
  uint32_t value;
  uint32_t padding;
};
struct VariantWithI64 {
  internal::StructHeader header;
  int64_t value;
};
static_assert(sizeof(VariantWithU32) == 16 && sizeof(VariantWithI64) == 16);

enum class UnionKind { kRunInput, kRunOutput, kRunOrClosePipeInput };

// Struct size of each known tag; 0 for an unknown one.
uint32_t VariantSize(UnionKind kind, uint32_t tag) {
  switch (kind) {
    case UnionKind::kRunInput:
      return tag <= 1 ? 8 : 0;
    case UnionKind::kRunOutput:
      return tag == 0 ? 16 : 0;
    case UnionKind::kRunOrClosePipeInput:
      if (tag <= 1) return 16;
      return tag <= 3 ? 8 : 0;
  }
  // Reached only for a `kind` outside the enum's three values.
  return 0;
}

const char* UnknownTagText(UnionKind kind) {
  switch (kind) {
    case UnionKind::kRunInput:
      return "unknown tag in RunInput";
    case UnionKind::kRunOutput:
      return "unknown tag in RunOutput";
    case UnionKind::kRunOrClosePipeInput:
      return "unknown tag in RunOrClosePipeInput";
  }
  return "";
}

// Checks the parameters and their union; on success `*params` points at
// them and `*variant` at the variant struct (null for a null union).
bool ValidateControlParams(Message* message, UnionKind kind, bool nullable,
                           ValidationContext* context,
                           const ControlParams** params,
                           const uint8_t** variant) {
  const void* data = message->GetPayload();
  if (!internal::ValidateStructHeader(data, sizeof(ControlParams), context)) {
    return false;
  }
  const auto* p = static_cast<const ControlParams*>(data);
  *params = p;
  *variant = nullptr;
  // Null is accepted only where the caller allows it; then `*variant` stays null.
  if (p->union_size == 0) {
    if (nullable) return true;
    internal::ReportValidationError(
        context, internal::VALIDATION_ERROR_UNEXPECTED_NULL_POINTER,
        "null field 1");
    return false;
  }
  // Checked before entering the nested struct, so a payload cannot push validation past the depth
  // limit.
  if (context->stack_depth() >= internal::kMaxRecursionDepth) {
    internal::ReportValidationError(
        context, internal::VALIDATION_ERROR_MAX_RECURSION_DEPTH);
    return false;
  }
  const uint32_t size = VariantSize(kind, p->union_tag);
  if (size == 0) {
    internal::ReportValidationError(
        context, internal::VALIDATION_ERROR_UNKNOWN_UNION_TAG,
        UnknownTagText(kind));
    return false;
  }
  if (!internal::ValidatePointerNotNull(
          &p->variant, static_cast<int>(p->union_tag) + 1, context)) {
    return false;
  }
  // `LeaveNested` runs before `ok` is tested, so the depth is restored whether the inner checks
  // pass or fail.
  if (!context->EnterNested()) return false;
  const bool ok = internal::ValidatePointer(&p->variant, context) &&
                  internal::ValidateStructHeader(
                      internal::PointerTarget(&p->variant), size, context);
  context->LeaveNested();
  if (!ok) return false;
  *variant = static_cast<const uint8_t*>(internal::PointerTarget(&p->variant));
  return true;
}

// A control message with parameters and a variant of `variant_size` bytes
// (0 for a null union).
Message MakeControlMessage(uint32_t name, uint32_t flags, uint32_t tag,
                           uint32_t variant_size, ControlParams** params) {
  // For example, a version-query reply is 24 + 16 = 40 bytes; a flush reply is 24 bytes.
  const size_t size = sizeof(ControlParams) + variant_size;
  Message message(name, flags, size, 0, nullptr, 0);
  // The whole payload is allocated in one step, so `GetMutablePayload` covers both structs.
  message.payload_buffer()->Allocate(size);
  auto* p = reinterpret_cast<ControlParams*>(message.GetMutablePayload());
  p->header = {sizeof(ControlParams), 0};
  if (variant_size != 0) {
    // The union's inline size, written only when a variant follows.
    p->union_size = 16;
    p->union_tag = tag;
    // From the data word (offset 16) to the variant (offset 24).
    p->variant = 8;
    // The variant header starts at offset 24, directly after the parameters. Callers write its
    // value through `params + 1`.
    auto* header = reinterpret_cast<internal::StructHeader*>(p + 1);
    *header = {variant_size, 0};
  }
  *params = p;
  return message;
}

// Holds the callback of one `Run` request until its reply.
class RunResponseForwarder : public MessageReceiver {
 public:
  explicit RunResponseForwarder(
      base::OnceCallback<void(std::optional<interface_control::RunOutput>)>
          callback)
      : callback_(std::move(callback)) {}

  // Checks run in order: response flags, message name, then the parameters with a nullable union.
  // Returning false leaves the callback unrun.
  bool Accept(Message* message) override {
    ValidationContext context(message->GetPayload(), message->PayloadSize(), 0,
                              0, message, "ControlResponseValidator");
    if (!internal::ValidateResponseFlags(message, &context)) return false;
    if (message->name() != kRunMessageName) return false;
    const ControlParams* params = nullptr;
    const uint8_t* variant = nullptr;
    if (!ValidateControlParams(message, UnionKind::kRunOutput,
                               /*nullable=*/true, &context, &params,
                               &variant)) {
      return false;
    }
    std::optional<interface_control::RunOutput> output;
    // A null union, as sent for a flush reply, gives `nullopt`. Only tag 0 passes validation, so
    // reading the 32-bit version stays inside the checked 16 bytes.
    if (variant) {
      output = interface_control::RunOutput{
          reinterpret_cast<const VariantWithU32*>(variant)->value};
    }
    // The callback is consumed here, so it runs at most once.
    std::move(callback_).Run(output);
    return true;
  }

 private:
  base::OnceCallback<void(std::optional<interface_control::RunOutput>)>
      callback_;
};

}  // namespace

// A one-way request must not expect a reply. The union may not be null, so `variant` is non-null
// in every case below.
bool InterfaceControlHandler::Accept(Message* message) {
  ValidationContext context(message->GetPayload(), message->PayloadSize(), 0, 0,
                            message, "ControlRequestValidator");
  if (!internal::ValidateRequestFlagsNoResponse(message, &context)) {
    return false;
  }
  if (message->name() != kRunOrClosePipeMessageName) return false;
  const ControlParams* params = nullptr;
  const uint8_t* variant = nullptr;
  if (!ValidateControlParams(message, UnionKind::kRunOrClosePipeInput,
                             /*nullable=*/false, &context, &params, &variant)) {
    return false;
  }
  switch (params->union_tag) {
    // For example, with version 3 and a required version of 4 this returns false, which closes the
    // connection.
    case interface_control::RunOrClosePipeInput::kVersionRequirement:
      return interface_version_ >=
             reinterpret_cast<const VariantWithU32*>(variant)->value;
    case interface_control::RunOrClosePipeInput::kIdleTrackingRequest:
      return owner_->EnableIdleTrackingFromPeer(
          reinterpret_cast<const VariantWithI64*>(variant)->value);
    case interface_control::RunOrClosePipeInput::kAckNotice:
      return owner_->OnMessageAckFromPeer();
    case interface_control::RunOrClosePipeInput::kIdleNotice:
      return owner_->OnIdleNoticeFromPeer();
  }
  // No tag that passed validation reaches this line: `VariantSize` accepts exactly tags 0 to 3,
  // and each has a case.
  return false;
}

bool InterfaceControlHandler::AcceptWithResponder(
    Message* message, std::unique_ptr<MessageReceiver> responder) {
  ValidationContext context(message->GetPayload(), message->PayloadSize(), 0, 0,
                            message, "ControlRequestValidator");
  if (!internal::ValidateRequestFlagsExpectsResponse(message, &context)) {
    return false;
  }
  if (message->name() != kRunMessageName) return false;
  const ControlParams* params = nullptr;
  const uint8_t* variant = nullptr;
  if (!ValidateControlParams(message, UnionKind::kRunInput,
                             /*nullable=*/false, &context, &params, &variant)) {
    return false;
  }
  // Every other tag that passes validation here is a flush request.
  const bool version_query =
      params->union_tag == interface_control::RunInput::kVersionQuery;
  ControlParams* reply_params = nullptr;
  // Only a version query gets a variant. A flush is answered with a null union, which
  // `RunResponseForwarder` accepts as `nullopt`.
  Message reply = MakeControlMessage(kRunMessageName, kMessageIsResponse, 0,
                                     version_query ? 16 : 0, &reply_params);
  // The reply carries the request's id so the peer can match it to its pending callback.
  reply.set_request_id(message->request_id());
  if (version_query) {
    reinterpret_cast<VariantWithU32*>(reply_params + 1)->value =
        interface_version_;
  }
  // The responder's result is ignored; a valid request is always reported as handled.
  responder->Accept(&reply);
  return true;
}

ControlMessageProxy::~ControlMessageProxy() {
  // Runs a flush that never got its reply.
  if (pending_flush_callback_) std::move(pending_flush_callback_).Run();
}

void ControlMessageProxy::FlushForTesting() {
  // Nestable tasks are allowed so the reply can be dispatched while this loop blocks.
  base::RunLoop loop(base::RunLoopType::kNestableTasksAllowed);
  FlushAsyncForTesting(loop.MakeQuitClosure());
  loop.Run(FROM_HERE);
}

void ControlMessageProxy::FlushAsyncForTesting(base::OnceClosure done) {
  // No reply can come after an error, so `done` is posted rather than run inside this call.
  if (encountered_error_) {
    base::GetCurrentSequencedTaskRunner()->PostTask(FROM_HERE, std::move(done));
    return;
  }
  // Stored before sending, so the reply, an error or destruction can each find it.
  pending_flush_callback_ = std::move(done);
  SendRunMessage(
      owner_,
      interface_control::RunInput{interface_control::RunInput::kFlushRequest},
      base::BindOnce(
          [](ControlMessageProxy* proxy,
             std::optional<interface_control::RunOutput>) {
            proxy->RunPendingFlushCallback();
          },
          this));
}

void ControlMessageProxy::RunPendingFlushCallback() {
  if (pending_flush_callback_) std::move(pending_flush_callback_).Run();
}

void ControlMessageProxy::SendAck() {
  SendRunOrClosePipeMessage(
      owner_, interface_control::RunOrClosePipeInput{
                  interface_control::RunOrClosePipeInput::kAckNotice});
}

void ControlMessageProxy::SendIdleNotice() {
  SendRunOrClosePipeMessage(
      owner_, interface_control::RunOrClosePipeInput{
                  interface_control::RunOrClosePipeInput::kIdleNotice});
}

void ControlMessageProxy::OnConnectionError() {
  // Marks the proxy so that later flushes complete without sending.
  encountered_error_ = true;
  RunPendingFlushCallback();
}

void SendRunMessage(
    InterfaceEndpointClient* owner, interface_control::RunInput input,
    base::OnceCallback<void(std::optional<interface_control::RunOutput>)>
        done) {
  ControlParams* params = nullptr;
  // Both `RunInput` tags are header-only, so the variant is always 8 bytes, matching
  // `VariantSize`.
  Message message = MakeControlMessage(kRunMessageName, kMessageExpectsResponse,
                                       input.tag, 8, &params);
  owner->SendControlMessageWithResponder(
      &message, std::make_unique<RunResponseForwarder>(std::move(done)));
}

void SendRunOrClosePipeMessage(
    InterfaceEndpointClient* owner,
    const interface_control::RunOrClosePipeInput& input) {
  // Tags 0 and 1 get 16 bytes and tags 2 and 3 get 8. An unknown tag gets 0, so the message
  // carries no union.
  const uint32_t size = VariantSize(UnionKind::kRunOrClosePipeInput, input.tag);
  ControlParams* params = nullptr;
  Message message = MakeControlMessage(kRunOrClosePipeMessageName, 0, input.tag,
                                       size, &params);
  // Only the two tags with a field write a value; acknowledgements and idle notices send the bare
  // header.
  if (input.tag ==
      interface_control::RunOrClosePipeInput::kVersionRequirement) {
    reinterpret_cast<VariantWithU32*>(params + 1)->value = input.version;
  } else if (input.tag ==
             interface_control::RunOrClosePipeInput::kIdleTrackingRequest) {
    reinterpret_cast<VariantWithI64*>(params + 1)->value = input.timeout_us;
  }
  owner->SendControlMessage(&message);
}

}  // namespace conduit
