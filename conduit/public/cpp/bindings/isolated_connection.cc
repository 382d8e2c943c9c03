/*
 * Turns the typed handles of the C++ layer into the raw records that the system's invitation calls
 * take. Each call builds its handle, endpoint, target and option records on the stack just before
 * the system call that reads them. Isolated sends and accepts agree on one fixed pipe name.
 * InvitationBuilder keeps an invitation open across several attaches and gives it up on Send, and
 * IsolatedPipeConnection sends isolated invitations named by its random token. When a send
 * succeeds the system owns the invitation; otherwise the scoped handle closes it here.
 */
#include "conduit/public/cpp/bindings/isolated_connection.h"

#include <cstring>
#include <string>

#include "base/check.h"
#include "base/check_op.h"
#include "conduit/public/c/system/thunks.h"

namespace conduit {
namespace {

// The one pipe of an isolated invitation is attached and found under
// these four zero bytes.
constexpr uint8_t kIsolatedPipeName[4] = {0, 0, 0, 0};

// Takes the endpoint's handle into `record` and points `endpoint_record`
// at it. An endpoint without a handle is a caller's broken invariant.
void FillEndpointRecords(PlatformChannelEndpoint endpoint,
                         PlatformHandleRecord* record,
                         TransportEndpointRecord* endpoint_record) {
  // Ownership of the handle moves into the raw record. An endpoint with no handle leaves the
  // record typed invalid, and the CHECK stops the process. The endpoint record then points at
  // `record`, so both must stay alive until the system call that reads them returns.
  PlatformHandle::ReleaseToRawStruct(endpoint.TakePlatformHandle(), record);
  CHECK_NE(record->type, kPlatformHandleRecordTypeInvalid);
  *endpoint_record = {sizeof(TransportEndpointRecord), 0, 1, 0, record};
}

// Sends `invitation` (consumed) over `endpoint`; the system's result.
SystemResult SendInvitationOver(ScopedHandle invitation,
                                PlatformChannelEndpoint endpoint,
                                HANDLE target_process, uint32_t flags,
                                std::string_view connection_name) {
  PlatformHandleRecord handle_record;
  TransportEndpointRecord endpoint_record;
  FillEndpointRecords(std::move(endpoint), &handle_record, &endpoint_record);

  // The target process travels as an integer, and only when one was given; a null handle sends no
  // target record at all.
  TargetProcessRecord process_record = {
      sizeof(TargetProcessRecord), 0,
      static_cast<uint64_t>(reinterpret_cast<uintptr_t>(target_process))};
  // Only isolated sends carry the connection name; any other send gets a null name of length 0,
  // whatever `connection_name` holds.
  const bool isolated = (flags & kSendInvitationIsolated) != 0;
  const SendInvitationOptions options = {
      sizeof(SendInvitationOptions), flags,
      isolated ? connection_name.data() : nullptr,
      isolated ? static_cast<uint32_t>(connection_name.size()) : 0u, 0};
  const SystemResult result = SendInvitation(
      invitation.get().value(), target_process ? &process_record : nullptr,
      &endpoint_record, nullptr, 0, &options);
  // On success the system consumed the invitation; otherwise it is closed
  // here and the attached pipe's peer goes with it.
  if (result == kSystemResultOk) (void)invitation.release();
  return result;
}

// Returns an invalid handle when the system refuses to create an invitation.
ScopedHandle NewInvitation() {
  SystemHandle invitation = kInvalidSystemHandle;
  if (CreateInvitation(nullptr, &invitation) != kSystemResultOk) return {};
  return ScopedHandle(Handle(invitation));
}

// Returns the local end of a pipe attached under the `length` bytes at `name`, or an invalid
// handle when the attach fails.
ScopedMessagePipeHandle AttachPipe(const ScopedHandle& invitation,
                                   const void* name, uint32_t length) {
  SystemHandle pipe = kInvalidSystemHandle;
  if (AttachPipeToInvitation(invitation.get().value(), name, length, nullptr,
                             &pipe) != kSystemResultOk) {
    return {};
  }
  return ScopedMessagePipeHandle(MessagePipeHandle(pipe));
}

}  // namespace

ScopedMessagePipeHandle SendIsolatedInvitation(PlatformChannelEndpoint endpoint,
                                               std::string_view connection_name,
                                               HANDLE target_process) {
  ScopedHandle invitation = NewInvitation();
  // The pipe is attached before the send, so its local end is returned whatever the send's result
  // is; after a refused send, SendInvitationOver closes the invitation.
  ScopedMessagePipeHandle pipe =
      AttachPipe(invitation, kIsolatedPipeName, sizeof(kIsolatedPipeName));
  SendInvitationOver(std::move(invitation), std::move(endpoint), target_process,
                     kSendInvitationIsolated, connection_name);
  return pipe;
}

ScopedMessagePipeHandle AcceptIsolatedInvitation(
    PlatformChannelEndpoint endpoint) {
  PlatformHandleRecord handle_record;
  TransportEndpointRecord endpoint_record;
  // Uses the same record layout as the sending side.
  FillEndpointRecords(std::move(endpoint), &handle_record, &endpoint_record);
  const AcceptInvitationOptions options = {sizeof(AcceptInvitationOptions),
                                           kAcceptInvitationIsolated};
  SystemHandle accepted = kInvalidSystemHandle;
  if (AcceptInvitation(&endpoint_record, &options, &accepted) !=
      kSystemResultOk) {
    return {};
  }
  // Scoped so that the invitation is closed on both returns below, and only the extracted pipe is
  // kept.
  const ScopedHandle invitation{Handle(accepted)};
  SystemHandle pipe = kInvalidSystemHandle;
  if (ExtractPipeFromInvitation(invitation.get().value(), kIsolatedPipeName,
                                sizeof(kIsolatedPipeName), nullptr,
                                &pipe) != kSystemResultOk) {
    return {};
  }
  return ScopedMessagePipeHandle(MessagePipeHandle(pipe));
}

InvitationBuilder::InvitationBuilder() : invitation_(NewInvitation()) {}

InvitationBuilder::~InvitationBuilder() = default;

ScopedMessagePipeHandle InvitationBuilder::AttachMessagePipe(
    std::string_view name) {
  return AttachPipe(invitation_, name.data(),
                    static_cast<uint32_t>(name.size()));
}

// Little-endian: byte i holds bits 8i to 8i+7 of the number. For example, 0x0807060504030201
// becomes the bytes 1, 2, 3, 4, 5, 6, 7, 8.
ScopedMessagePipeHandle InvitationBuilder::AttachMessagePipe(uint64_t name) {
  uint8_t bytes[sizeof(name)];
  for (size_t i = 0; i < sizeof(name); ++i)
    bytes[i] = static_cast<uint8_t>(name >> (8 * i));
  return AttachPipe(invitation_, bytes, sizeof(bytes));
}

SystemResult InvitationBuilder::Send(HANDLE target_process,
                                     PlatformChannelEndpoint endpoint) {
  // Moves the invitation out, so the builder holds none afterwards; a builder send never carries a
  // connection name.
  return SendInvitationOver(std::move(invitation_), std::move(endpoint),
                            target_process, extra_flags_, {});
}

// Each connection draws a fresh random token, so separate connections get different names.
IsolatedPipeConnection::IsolatedPipeConnection()
    : token_(base::RandomToken::Create()) {}

IsolatedPipeConnection::~IsolatedPipeConnection() = default;

std::string IsolatedPipeConnection::name() const { return token_.ToString(); }

ScopedMessagePipeHandle IsolatedPipeConnection::Connect(
    PlatformChannelEndpoint endpoint) {
  return ConnectToProcess(std::move(endpoint), base::Process());
}

// A `process` without a valid handle sends no target record; Connect takes that path.
ScopedMessagePipeHandle IsolatedPipeConnection::ConnectToProcess(
    PlatformChannelEndpoint endpoint, base::Process process) {
  const std::string connection_name = name();
  ScopedMessagePipeHandle pipe = SendIsolatedInvitation(
      std::move(endpoint), connection_name,
      process.HasValidHandle() ? process.GetHandle() : nullptr);
  return pipe;  // `process` is closed on the way out.
}

}  // namespace conduit
