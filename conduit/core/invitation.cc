/*
 * Keeps a fixed array of portal slots for an invitation, plus a count and the highest filled
 * index. `Attach` opens a portal pair, keeps one end in a slot and gives the other to the caller.
 * `Extract` hands a slot's portal out. `Send` builds a broker-side `Transport` over the endpoint's
 * pipe, connects the node with one portal more than the attachment count, closes the first portal
 * and merges each attached slot with its counterpart. `Accept` does the reverse between two
 * brokers: it asks for every slot, rebuilds the invitation from the received portals and returns
 * it boxed.
 */
#include "conduit/core/invitation.h"

#include <cstring>
#include <vector>

#include "base/logging.h"

namespace conduit::core {
namespace {

// The pipe end an endpoint record carries; empty unless it names exactly
// one valid Windows handle.
base::win::ScopedWinHandle TakeEndpointPipe(
    const TransportEndpointRecord& endpoint) {
  // Exactly one handle record is accepted. `HandleFromRecord` further yields an empty handle for a
  // short record, another handle type, or a null or pseudo-handle value.
  if (endpoint.num_platform_handles != 1) return base::win::ScopedWinHandle();
  return HandleFromRecord(&endpoint.platform_handles[0]);
}

// Checks that the record is large enough and has a non-null handle array with a nonzero count.
// `TakeEndpointPipe` later insists on exactly one handle.
bool IsEndpointRecordSound(const TransportEndpointRecord* endpoint) {
  return endpoint && endpoint->size >= sizeof(TransportEndpointRecord) &&
         endpoint->num_platform_handles != 0 && endpoint->platform_handles;
}

}  // namespace

Invitation::Invitation() : DriverObject(Kind::kInvitation) {}

Invitation::~Invitation() = default;  // The slots close their portals.

base::RefPtr<Invitation> Invitation::Create() {
  return base::RefPtr<Invitation>(new Invitation());
}

// Reads the first 4 bytes of a 4- or 8-byte name as a native-order `uint32_t`. An 8-byte name uses
// only its first half. Any other length, or a number of `kMaxAttachments` or more, falls to slot
// 0, so such names all share slot 0. For example, bytes 02 00 00 00 give slot 2 on little-endian
// Windows.
size_t Invitation::SlotForName(std::span<const uint8_t> name) {
  if (name.size() != 4 && name.size() != 8) return 0;
  uint32_t number = 0;
  std::memcpy(&number, name.data(), sizeof(number));
  return number < kMaxAttachments ? number : 0;
}

portalnet::ResultCode Invitation::Attach(std::span<const uint8_t> name,
                                         portalnet::ApiHandle* pipe) {
  if (!pipe) return portalnet::kResultInvalidArgument;
  const size_t slot = SlotForName(name);
  // A slot holds at most one portal; it must be extracted or sent before the name can be attached
  // again.
  if (attachments_[slot].is_valid()) return portalnet::kResultAlreadyExists;
  portalnet::ApiHandle kept = 0;
  portalnet::ApiHandle given = 0;
  const portalnet::ResultCode result =
      GetNodeTransportApi().OpenPortals(GetNode(), 0, nullptr, &kept, &given);
  if (result != portalnet::kResultOk) return result;
  attachments_[slot].reset(kept);
  *pipe = given;
  // The highest index and the count together let `Send` check that the filled slots run from 0
  // with no gap.
  if (slot > max_attachment_index_) max_attachment_index_ = slot;
  ++attachment_count_;
  return portalnet::kResultOk;
}

portalnet::ResultCode Invitation::Extract(std::span<const uint8_t> name,
                                          portalnet::ApiHandle* pipe) {
  if (!pipe) return portalnet::kResultInvalidArgument;
  // Extracting empties the slot but leaves the count and highest index as they were.
  OwnedApiHandle& slot = attachments_[SlotForName(name)];
  if (!slot.is_valid()) return portalnet::kResultNotFound;
  *pipe = slot.release();
  return portalnet::kResultOk;
}

portalnet::ResultCode Invitation::Send(const ProcessHandleRecord* process,
                                       const TransportEndpointRecord* endpoint,
                                       ProcessErrorHandler error_handler,
                                       uintptr_t error_handler_context,
                                       const InvitationOptions* options) {
  // Options shorter than 24 bytes are refused.
  if (!IsEndpointRecordSound(endpoint) || (options && options->size < 24))
    return portalnet::kResultInvalidArgument;

  RemoteProcess remote;
  // The caller's process handle is duplicated into this process, so the transport owns its own
  // copy and the caller's handle stays open.
  if (process) {
    if (process->size < sizeof(ProcessHandleRecord))
      return portalnet::kResultInvalidArgument;
    HANDLE duplicate = nullptr;
    if (!::DuplicateHandle(
            ::GetCurrentProcess(),
            reinterpret_cast<HANDLE>(static_cast<uintptr_t>(process->process)),
            ::GetCurrentProcess(), &duplicate, 0, FALSE,
            DUPLICATE_SAME_ACCESS)) {
      return portalnet::kResultInvalidArgument;
    }
    remote.handle.Set(duplicate);
  }

  const uint32_t flags = options ? options->flags : 0;
  // A request to share the broker is always refused.
  if (flags & kSendShareBroker) return portalnet::kResultInvalidArgument;
  // An isolated send connects as a broker to another broker; otherwise the destination is a
  // non-broker.
  const bool isolated = (flags & kSendIsolated) != 0;
  const uint32_t connect_flags = isolated ? portalnet::kConnectToBroker : 0;
  const EndpointType destination =
      isolated ? EndpointType::kBroker : EndpointType::kNonBroker;

  base::win::ScopedWinHandle pipe = TakeEndpointPipe(*endpoint);
  if (!pipe.IsValid()) return portalnet::kResultInvalidArgument;
  // Without a process record, the peer process is found from the pipe's two endpoint process IDs.
  if (!process) remote.handle = FindPeerProcess(pipe.Get());

  base::RefPtr<Transport> transport = Transport::Create(
      {EndpointType::kBroker, destination}, std::move(pipe), std::move(remote),
      (flags & kSendCheckHandleTypes) != 0);
  transport->set_error_handler(error_handler, error_handler_context);
  transport->set_peer_is_trusted((flags & kSendTrustPeer) != 0);
  // This side is always trusted by its peer, while trust in the peer comes from `kSendTrustPeer`.
  transport->set_trusted_by_peer(true);

  // The slots must be exactly 0 through count − 1. For example, slots 0 and 2 give count 2 and
  // highest index 2, and 2 is not 3, so the send fails.
  if (attachment_count_ == 0 ||
      attachment_count_ != max_attachment_index_ + 1) {
    // Releasing the transport tells the error handler the connection is
    // gone.
    return portalnet::kResultFailedPrecondition;
  }

  const portalnet::NodeTransportApi& api = GetNodeTransportApi();
  // One portal more than the attachments is requested: portal 0 is closed right away and portal i
  // + 1 pairs with slot i.
  const size_t num_portals = attachment_count_ + 1;
  std::vector<portalnet::ApiHandle> portals(num_portals, 0);
  const portalnet::DriverHandle transport_handle =
      DriverObject::ReleaseAsHandle(transport);
  const portalnet::ResultCode result =
      api.ConnectNode(GetNode(), transport_handle, num_portals, connect_flags,
                      nullptr, portals.data());
  // Past its argument checks, which these arguments pass, the node
  // transport owns the transport whatever it answers.
  if (result != portalnet::kResultOk) return result;

  OwnedApiHandle(portals[0]).reset();
  // Each slot is emptied before merging. If a merge fails, both ends are closed and that
  // attachment is dropped without failing the send.
  for (size_t i = 0; i < attachment_count_; ++i) {
    const portalnet::ApiHandle attached = attachments_[i].release();
    if (api.MergePortals(attached, portals[i + 1], 0, nullptr) !=
        portalnet::kResultOk) {
      OwnedApiHandle(attached).reset();
      OwnedApiHandle(portals[i + 1]).reset();
    }
  }
  // The slots are now empty, so the counters are reset and a later `Attach` starts from slot 0
  // again.
  attachment_count_ = 0;
  max_attachment_index_ = 0;
  return portalnet::kResultOk;
}

// Returns a box holding the new invitation, or 0 for a bad record, bad options, a missing pipe or
// a failed connection.
portalnet::ApiHandle Invitation::Accept(const TransportEndpointRecord* endpoint,
                                        const InvitationOptions* options) {
  if (!IsEndpointRecordSound(endpoint) || (options && options->size < 8))
    return 0;
  const uint32_t flags = options ? options->flags : 0;
  // A broker joins only other brokers, and never through a referrer.
  if (!(flags & kAcceptIsolated) || (flags & kAcceptViaReferrer)) return 0;

  base::win::ScopedWinHandle pipe = TakeEndpointPipe(*endpoint);
  if (!pipe.IsValid()) return 0;
  RemoteProcess remote;
  // The peer's process is looked up only when this side is trusted by the peer.
  if (flags & kAcceptTrustedByPeer) remote.handle = FindPeerProcess(pipe.Get());

  base::RefPtr<Transport> transport =
      Transport::Create({EndpointType::kBroker, EndpointType::kBroker},
                        std::move(pipe), std::move(remote), false);
  transport->set_peer_is_trusted(true);
  transport->set_trusted_by_peer((flags & kAcceptTrustedByPeer) != 0);
  transport->set_leak_pipe_on_shutdown((flags & kAcceptLeakPipe) != 0);

  const portalnet::NodeTransportApi& api = GetNodeTransportApi();
  // The acceptor cannot know how many slots the sender filled, so it always asks for every slot
  // plus the portal that is closed.
  constexpr size_t kNumPortals = kMaxAttachments + 1;
  portalnet::ApiHandle portals[kNumPortals] = {};
  const portalnet::DriverHandle transport_handle =
      DriverObject::ReleaseAsHandle(transport);
  if (api.ConnectNode(GetNode(), transport_handle, kNumPortals,
                      portalnet::kConnectToBroker, nullptr,
                      portals) != portalnet::kResultOk) {
    return 0;
  }

  base::RefPtr<Invitation> invitation = Create();
  OwnedApiHandle(portals[0]).reset();
  // For each received portal, a fresh pair is opened and the received portal is merged into one
  // end; the other end is kept in slot i − 1. If the open or the merge fails, all three handles
  // are closed and that slot stays empty.
  for (size_t i = 1; i < kNumPortals; ++i) {
    portalnet::ApiHandle kept = 0;
    portalnet::ApiHandle joined = 0;
    if (api.OpenPortals(GetNode(), 0, nullptr, &kept, &joined) !=
            portalnet::kResultOk ||
        api.MergePortals(portals[i], joined, 0, nullptr) !=
            portalnet::kResultOk) {
      OwnedApiHandle(portals[i]).reset();
      OwnedApiHandle(joined).reset();
      OwnedApiHandle(kept).reset();
      continue;
    }
    invitation->attachments_[i - 1].reset(kept);
  }
  // The counters are set to full so that any slot can be extracted by name.
  invitation->attachment_count_ = kMaxAttachments;
  invitation->max_attachment_index_ = kMaxAttachments - 1;
  return BoxDriverObject(std::move(invitation));
}

// Takes the endpoint at either end of the pipe that is not this process: when the client ID is
// this process, the server ID is used. A zero or own ID, or a failed query, yields an empty
// handle. The process is opened with duplicate-handle access only.
base::win::ScopedWinHandle FindPeerProcess(HANDLE pipe) {
  ULONG client = 0;
  ULONG server = 0;
  if (!::GetNamedPipeClientProcessId(pipe, &client)) {
    PLOG(ERROR) << "GetNamedPipeClientProcessId failed";
    return base::win::ScopedWinHandle();
  }
  if (!::GetNamedPipeServerProcessId(pipe, &server)) {
    PLOG(ERROR) << "GetNamedPipeServerProcessId failed";
    return base::win::ScopedWinHandle();
  }
  const DWORD self = ::GetCurrentProcessId();
  const DWORD peer = client == self ? server : client;
  if (peer == 0 || peer == self) return base::win::ScopedWinHandle();
  return base::win::ScopedWinHandle(
      ::OpenProcess(PROCESS_DUP_HANDLE, FALSE, peer));
}

}  // namespace conduit::core
