#ifndef CONDUIT_PUBLIC_CPP_BINDINGS_ISOLATED_CONNECTION_H_
#define CONDUIT_PUBLIC_CPP_BINDINGS_ISOLATED_CONNECTION_H_

// How a message pipe first crosses into another process. The inviting side
// sends an invitation with one pipe attached over a platform channel
// endpoint and gets its local end of the pipe at once (messages queue until
// the peer accepts); the invited side accepts the invitation from the other
// end of the channel and extracts the pipe. Isolated invitations carry
// exactly one pipe under a fixed name and a connection name.

#include <windows.h>

#include <cstdint>
#include <string_view>

#include "base/process/process.h"
#include "base/random_token.h"
#include "conduit/public/cpp/platform/platform_channel_endpoint.h"
#include "conduit/public/cpp/system/handle.h"
#include "conduit/public/cpp/system/message_pipe.h"

namespace conduit {

// Sends an isolated invitation over `endpoint` (which must hold a handle;
// an empty one stops the process) and returns the local end of its pipe.
// When the system refuses the invitation the returned end's peer is
// already closed, which the caller learns as a disconnection.
ScopedMessagePipeHandle SendIsolatedInvitation(PlatformChannelEndpoint endpoint,
                                               std::string_view connection_name,
                                               HANDLE target_process = nullptr);

// Accepts an isolated invitation from `endpoint` (which must hold a handle)
// and returns its pipe; invalid when there is none.
ScopedMessagePipeHandle AcceptIsolatedInvitation(
    PlatformChannelEndpoint endpoint);

// A non-isolated invitation under construction: pipes are attached by name
// and the whole is sent once.
class InvitationBuilder {
 public:
  InvitationBuilder();
  InvitationBuilder(InvitationBuilder&&) = default;
  InvitationBuilder& operator=(InvitationBuilder&&) = default;
  ~InvitationBuilder();

  void set_extra_flags(uint32_t flags) { extra_flags_ = flags; }

  // The local end of a pipe attached under `name`; invalid when the system
  // refuses (a name already used, or no invitation left).
  ScopedMessagePipeHandle AttachMessagePipe(std::string_view name);
  // The same under the number's 8 little-endian bytes.
  ScopedMessagePipeHandle AttachMessagePipe(uint64_t name);

  // Sends the invitation over `endpoint` (which must hold a handle);
  // afterwards the builder holds none. The system's result.
  SystemResult Send(HANDLE target_process, PlatformChannelEndpoint endpoint);

 private:
  uint32_t extra_flags_ = 0;
  ScopedHandle invitation_;
};

// A connection named by a 128-bit random token, whose text form (32
// uppercase hexadecimal digits, high half first) is the connection name of
// the invitations it sends.
class IsolatedPipeConnection {
 public:
  IsolatedPipeConnection();
  IsolatedPipeConnection(const IsolatedPipeConnection&) = delete;
  IsolatedPipeConnection& operator=(const IsolatedPipeConnection&) = delete;
  ~IsolatedPipeConnection();

  const base::RandomToken& token() const { return token_; }
  std::string name() const;

  ScopedMessagePipeHandle Connect(PlatformChannelEndpoint endpoint);
  // As Connect, naming the peer process; `process` is closed afterwards.
  ScopedMessagePipeHandle ConnectToProcess(PlatformChannelEndpoint endpoint,
                                           base::Process process);

 private:
  const base::RandomToken token_;
};

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_BINDINGS_ISOLATED_CONNECTION_H_
