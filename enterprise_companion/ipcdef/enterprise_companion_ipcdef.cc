/*
 * Encodes, validates and dispatches the companion interface's messages. Validators check each
 * message's struct headers and pointers against a table indexed by ordinal. The stub then reads a
 * validated request and calls the implementation, and the proxy encodes FetchPolicies and reads
 * the status reply back. A reply is laid out in one buffer: the reply struct, the status struct,
 * then the description array, with each pointer stored as an offset relative to its own field. The
 * remote installs the reply validator and the receiver installs the request validator, so the
 * decoding code reads only messages that passed validation.
 */
#include "enterprise_companion/ipcdef/enterprise_companion_ipcdef.h"

#include <cstring>
#include <utility>

#include "base/functional/bind.h"
#include "conduit/public/cpp/bindings/interface_endpoint_client.h"
#include "conduit/public/cpp/bindings/lib/validation_context.h"
#include "conduit/public/cpp/bindings/lib/validation_errors.h"
#include "conduit/public/cpp/bindings/lib/validation_util.h"
#include "conduit/public/cpp/bindings/message.h"

namespace enterprise_companion::ipcdef {
namespace {

namespace ci = conduit::internal;

// Sizes in bytes, each including the 8-byte struct header: the FetchPolicies parameters hold the
// int32 reason, the reply holds one pointer, and the status holds two int32 values and one
// pointer.
constexpr uint32_t kFetchParamsSize = 16;
constexpr uint32_t kReplySize = 16;
constexpr uint32_t kStatusSize = 24;
// A description longer than this is cut by the sender.
constexpr size_t kMaxDescription = 4096;

// Copies through memcpy so the offset need not be 4-byte aligned.
int32_t Read32(const void* data, size_t offset) {
  int32_t value;
  std::memcpy(&value, static_cast<const uint8_t*>(data) + offset,
              sizeof(value));
  return value;
}

// The address of an 8-byte pointer field inside a struct, in the form the validation helpers take.
const uint64_t* Field(const void* data, size_t offset) {
  return reinterpret_cast<const uint64_t*>(static_cast<const uint8_t*>(data) +
                                           offset);
}

// Follows a required pointer one level down.
template <typename Validate>
bool Required(const uint64_t* field, int field_number,
              ci::ValidationContext* context, Validate validate) {
  // A failure at any step rejects the message. LeaveNested runs only after EnterNested has
  // succeeded, so the nesting depth stays balanced.
  if (!ci::ValidatePointer(field, context) ||
      !ci::ValidatePointerNotNull(field, field_number, context) ||
      !context->EnterNested()) {
    return false;
  }
  const bool valid = validate(ci::PointerTarget(field));
  context->LeaveNested();
  return valid;
}

bool ValidateShutdownParams(const void* params,
                            ci::ValidationContext* context) {
  // Shutdown has no parameters: only the 8-byte header.
  return ci::ValidateStructHeader(params, 8, context);
}

bool ValidateFetchParams(const void* params, ci::ValidationContext* context) {
  // Version 0 is 8 bytes with no reason and version 1 is 16 bytes with one. The stub tells them
  // apart by num_bytes.
  static constexpr ci::StructVersionSize kVersions[] = {{0, 8}, {1, 16}};
  return ci::ValidateVersionedStructHeader(params, kVersions, context);
}

bool ValidateStatusReply(const void* params, ci::ValidationContext* context) {
  // Checks two levels: the reply struct must hold a non-null status pointer, and that status
  // struct must hold a non-null pointer to the description array.
  return ci::ValidateStructHeader(params, kReplySize, context) &&
         Required(Field(params, 8), 1, context, [context](const void* status) {
           return ci::ValidateStructHeader(status, kStatusSize, context) &&
                  Required(Field(status, 16), 3, context,
                           [context](const void* array) {
                             return ci::ValidateArrayHeader(array, 1, 0,
                                                            context);
                           });
         });
}

// Rows are indexed by ordinal: row 0 is Shutdown and row 1 is FetchPolicies. Each row pairs a
// request validator with a reply validator, and both replies share one layout.
constexpr ci::DenseValidationRow kTable[] = {
    {ValidateShutdownParams, ValidateStatusReply},
    {ValidateFetchParams, ValidateStatusReply},
};

// One class serves both directions: true validates requests on the receiver, and false validates
// replies on the remote.
template <bool kRequests>
class TableValidator : public conduit::MessageReceiver {
 public:
  bool Accept(conduit::Message* message) override {
    return kRequests ? ValidateEnterpriseCompanionRequest(message)
                     : ValidateEnterpriseCompanionReply(message);
  }
};

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
size_t Align8(size_t size) { return (size + 7) & ~size_t{7}; }

// Writes the reply's parameters into the zeroed `payload` of
// ReplyPayloadSize(status) bytes.
size_t ReplyPayloadSize(const EnterpriseCompanionStatus& status) {
  // For a 5-byte description: 16 + 24 + Align8(8 + 5) = 56 bytes. A longer description is counted
  // at the cut length, which matches what WriteReply writes.
  return kReplySize + kStatusSize +
         Align8(8 + std::min(status.description.size(), kMaxDescription));
}

void WriteReply(const EnterpriseCompanionStatus& status, uint8_t* payload) {
  // Uses the same cut as ReplyPayloadSize, so every write stays inside the buffer sized by it.
  const size_t length = std::min(status.description.size(), kMaxDescription);
  const ci::StructHeader reply_header = {kReplySize, 0};
  std::memcpy(payload, &reply_header, sizeof(reply_header));
  // A relative pointer: 8, counted from the field at offset 8, reaches offset 16, where the status
  // record begins.
  const uint64_t to_status = kReplySize - 8;
  std::memcpy(payload + 8, &to_status, sizeof(to_status));
  uint8_t* record = payload + kReplySize;
  const ci::StructHeader status_header = {kStatusSize, 0};
  std::memcpy(record, &status_header, sizeof(status_header));
  std::memcpy(record + 8, &status.space, sizeof(status.space));
  std::memcpy(record + 12, &status.code, sizeof(status.code));
  // Likewise, 8 counted from record + 16 reaches record + 24, the array directly after the status
  // struct.
  const uint64_t to_array = kStatusSize - 16;
  std::memcpy(record + 16, &to_array, sizeof(to_array));
  uint8_t* array = record + kStatusSize;
  // The array header holds the total bytes, its own 8-byte header included, and then the element
  // count.
  const uint32_t array_header[2] = {static_cast<uint32_t>(8 + length),
                                    static_cast<uint32_t>(length)};
  std::memcpy(array, array_header, sizeof(array_header));
  std::memcpy(array + 8, status.description.data(), length);
}

// Reads the status of a validated reply into the caller's callback.
class StatusReader : public conduit::MessageReceiver {
 public:
  explicit StatusReader(StatusCallback callback)
      : callback_(std::move(callback)) {}
  bool Accept(conduit::Message* message) override {
    // Reads without bounds checks, relying on the reply validator that get() installs ahead of
    // this receiver.
    const void* status = ci::PointerTarget(Field(message->GetPayload(), 8));
    const auto* array =
        static_cast<const uint8_t*>(ci::PointerTarget(Field(status, 16)));
    uint32_t length;
    // The element count follows the 4-byte size in the array header.
    std::memcpy(&length, array + 4, sizeof(length));
    EnterpriseCompanionStatus result;
    result.space = Read32(status, 8);
    result.code = Read32(status, 12);
    result.description.assign(reinterpret_cast<const char*>(array + 8), length);
    // Moving the callback runs it once and leaves the reader spent.
    std::move(callback_).Run(std::move(result));
    return true;
  }

 private:
  StatusCallback callback_;
};

EnterpriseCompanion::ReplyCallback MakeReplyCallback(
    uint32_t ordinal, conduit::ResponderState state) {
  // Binds the ordinal and the responder state taken from the request, so the implementation can
  // answer later. The reply is sized and written the same way MakeStatusReply does it.
  return base::BindOnce(
      [](uint32_t ordinal, conduit::ResponderState state,
         EnterpriseCompanionStatus status) {
        conduit::Message reply =
            conduit::MakeReplyMessage(ordinal, state, ReplyPayloadSize(status));
        WriteReply(status, reply.GetMutablePayload());
        conduit::SendMessageTraced(state.responder.get(), &reply);
      },
      ordinal, std::move(state));
}

}  // namespace

void EnterpriseCompanionProxy::FetchPolicies(int32_t reason,
                                             StatusCallback reply) {
  // The message expects a response, and the StatusReader handed over with it receives the reply.
  conduit::Message message(kFetchPoliciesOrdinal,
                           conduit::kMessageExpectsResponse, kFetchParamsSize);
  const size_t params = message.payload_buffer()->Allocate(kFetchParamsSize);
  uint8_t* data = message.mutable_data() + params;
  // A version 1 header, so the receiver reads the reason at offset 8.
  const ci::StructHeader header = {kFetchParamsSize, 1};
  std::memcpy(data, &header, sizeof(header));
  std::memcpy(data + 8, &reason, sizeof(reason));
  conduit::SendMessageWithResponderTraced(
      client_, &message, std::make_unique<StatusReader>(std::move(reply)));
}

bool EnterpriseCompanionStub::Accept(conduit::Message*) { return false; }

bool EnterpriseCompanionStub::AcceptWithResponder(
    conduit::Message* message,
    std::unique_ptr<conduit::MessageReceiver> responder) {
  const uint32_t ordinal = message->name();
  // Only the two table ordinals are served.
  if (ordinal != kShutdownOrdinal && ordinal != kFetchPoliciesOrdinal) {
    return false;
  }
  const void* params = message->GetPayload();
  // A version-0 request carries no reason: the default, 0.
  const bool has_reason =
      ordinal == kFetchPoliciesOrdinal &&
      static_cast<const ci::StructHeader*>(params)->num_bytes >= 16;
  const int32_t reason = has_reason ? Read32(params, 8) : 0;
  EnterpriseCompanion::ReplyCallback reply = MakeReplyCallback(
      ordinal, conduit::MakeResponderState(*message, std::move(responder)));
  // The reply callback, which holds the responder, passes to the implementation. Running it is
  // what sends the answer.
  if (ordinal == kShutdownOrdinal) {
    impl_->Shutdown(std::move(reply));
  } else {
    impl_->FetchPolicies(reason, std::move(reply));
  }
  return true;
}

bool ValidateEnterpriseCompanionRequest(conduit::Message* message) {
  return ci::ValidateRequestDense(message, kEnterpriseCompanionInterfaceName,
                                  kTable);
}

bool ValidateEnterpriseCompanionReply(conduit::Message* message) {
  return ci::ValidateResponseDense(message, kEnterpriseCompanionInterfaceName,
                                   kTable);
}

// Produces the same bytes a stub sends, with only the request id set in the responder state.
conduit::Message MakeStatusReply(uint32_t ordinal, uint64_t request_id,
                                 const EnterpriseCompanionStatus& status) {
  conduit::ResponderState state;
  state.request_id = request_id;
  conduit::Message reply =
      conduit::MakeReplyMessage(ordinal, state, ReplyPayloadSize(status));
  WriteReply(status, reply.GetMutablePayload());
  return reply;
}

void EnterpriseCompanionRemote::Bind(conduit::PendingInterfaceRemote pending) {
  // Rebinding first drops any proxy tied to the old pipe.
  Reset();
  state_.Bind(std::move(pending), nullptr);
}

void EnterpriseCompanionRemote::Reset() {
  proxy_.reset();
  state_.Reset();
}

EnterpriseCompanionProxy* EnterpriseCompanionRemote::get() {
  // A new proxy is made only when ConfigureEndpointClient answers true, and that call installs the
  // reply validator. Otherwise the existing proxy is returned, which may be null.
  if (state_.ConfigureEndpointClient(
          /*multiple_interfaces=*/false, /*associated_interfaces=*/false,
          /*has_sync_methods=*/false, std::make_unique<TableValidator<false>>(),
          kEnterpriseCompanionInterfaceName)) {
    proxy_ =
        std::make_unique<EnterpriseCompanionProxy>(state_.endpoint_client());
  }
  return proxy_.get();
}

void EnterpriseCompanionReceiver::Bind(
    conduit::PendingInterfaceReceiver pending) {
  // The request validator runs ahead of the stub, so AcceptWithResponder sees only requests that
  // passed the table.
  state_.Bind(std::move(pending), nullptr, kEnterpriseCompanionInterfaceName,
              std::make_unique<TableValidator<true>>(),
              /*multiple_interfaces=*/false, /*sync_method_ordinals=*/{},
              &stub_, /*interface_version=*/0);
}

}  // namespace enterprise_companion::ipcdef

namespace enterprise_companion::ipcdef {

void EnterpriseCompanionReceiver::set_disconnect_handler(
    base::OnceClosure handler) {
  // Hands the handler to the endpoint client that Bind set up.
  state_.endpoint_client()->set_disconnect_handler(std::move(handler));
}

}  // namespace enterprise_companion::ipcdef
