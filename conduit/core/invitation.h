#ifndef CONDUIT_CORE_INVITATION_H_
#define CONDUIT_CORE_INVITATION_H_

// `Invitation`: joins this process's node to another process's node over
// one end of a pipe and hands over up to seven message pipes with the
// connection. The inviter attaches pipes by name and sends the invitation;
// the other side accepts it on the other end of the pipe and extracts the
// pipes by the same names. Both sides reserve initial portal 0 and close
// it; attachment slot i travels as initial portal i + 1.
//
// Every node of this system is a broker, so invitations join two brokers
// ("isolated"). Used by one caller at a time; holds no lock.

#include <windows.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/memory/ref_ptr.h"
#include "base/win/scoped_handle.h"
#include "conduit/core/driver_object.h"
#include "conduit/core/transport.h"
#include "conduit/core/transport_init.h"
#include "portalnet/api.h"

namespace conduit::core {

// Records of the message-pipe API that invitations read.
struct ProcessHandleRecord {
  uint32_t size;  // >= 16
  uint32_t reserved;
  uint64_t process;  // 0: none
};
struct TransportEndpointRecord {
  uint32_t size;  // >= 24
  uint32_t type;
  uint32_t num_platform_handles;
  uint32_t reserved;
  const PlatformHandleRecord* platform_handles;
};
static_assert(sizeof(TransportEndpointRecord) == 24);
struct InvitationOptions {
  uint32_t size;  // send: >= 24, accept: >= 8
  uint32_t flags;
};

// Send flags.
inline constexpr uint32_t kSendIsolated = 1;
inline constexpr uint32_t kSendCheckHandleTypes = 2;
inline constexpr uint32_t kSendTrustPeer = 4;
inline constexpr uint32_t kSendShareBroker = 8;
// Accept flags.
inline constexpr uint32_t kAcceptIsolated = 1;
inline constexpr uint32_t kAcceptLeakPipe = 2;
inline constexpr uint32_t kAcceptTrustedByPeer = 4;
inline constexpr uint32_t kAcceptViaReferrer = 8;

inline constexpr size_t kMaxAttachments = 7;

class Invitation final : public DriverObject {
 public:
  static base::RefPtr<Invitation> Create();

  // The slot a name selects: its first 4 bytes, little-endian, when the
  // name is 4 or 8 bytes long and that number is below 7; else slot 0.
  static size_t SlotForName(std::span<const uint8_t> name);

  // Opens a pipe, keeps one end in the named slot and gives the caller the
  // other; 6 when the slot is used.
  portalnet::ResultCode Attach(std::span<const uint8_t> name,
                               portalnet::ApiHandle* pipe);
  // Moves the pipe out of the named slot; 5 when it is empty.
  portalnet::ResultCode Extract(std::span<const uint8_t> name,
                                portalnet::ApiHandle* pipe);

  // Connects this node to the process at the other end of the endpoint's
  // pipe and hands the attachments over; on success they are consumed.
  // `options` may be null, `process` too (the peer is then found through
  // the pipe). `error_handler` hears of the connection's troubles.
  portalnet::ResultCode Send(const ProcessHandleRecord* process,
                             const TransportEndpointRecord* endpoint,
                             ProcessErrorHandler error_handler,
                             uintptr_t error_handler_context,
                             const InvitationOptions* options);

  // Accepts an invitation sent to the endpoint's pipe; the boxed invitation
  // whose seven slots hold the pipes, or 0.
  static portalnet::ApiHandle Accept(const TransportEndpointRecord* endpoint,
                                     const InvitationOptions* options);

  size_t attachment_count() const { return attachment_count_; }
  size_t max_attachment_index() const { return max_attachment_index_; }

 private:
  Invitation();
  ~Invitation() override;

  std::array<OwnedApiHandle, kMaxAttachments> attachments_;
  size_t attachment_count_ = 0;
  size_t max_attachment_index_ = 0;
};

// The process at the other end of `pipe`, opened to duplicate handles, or
// an empty handle.
base::win::ScopedWinHandle FindPeerProcess(HANDLE pipe);

}  // namespace conduit::core

#endif  // CONDUIT_CORE_INVITATION_H_
