#ifndef COMPONENTS_NAMED_CONDUIT_IPC_SERVER_SERVER_ENDPOINT_OPTIONS_H_
#define COMPONENTS_NAMED_CONDUIT_IPC_SERVER_SERVER_ENDPOINT_OPTIONS_H_

// What a named server is told about its endpoint, and what it learns about
// each peer that connects to it.

#include <cstdint>
#include <string>
#include <variant>

#include "base/process/process.h"

namespace named_conduit {

struct ServerEndpointOptions {
  // Which pipe a connected peer gets: none means an isolated connection; a
  // number or a byte string names the one pipe of a plain invitation.
  using MessagePipeId = std::variant<std::monostate, uint64_t, std::string>;

  // The name after "\\.\pipe\conduit."; never empty.
  std::wstring server_name;
  MessagePipeId message_pipe_id;
  // Send flags of the plain invitation (unused for isolated connections).
  uint32_t extra_send_flags = 0;
  // SDDL text of the named pipe; empty means the named channel's default
  // (full access for the local system, administrators and the owner).
  std::wstring security_descriptor;
  // Open each peer's process (PROCESS_QUERY_LIMITED_INFORMATION) before it
  // is handed on; a peer whose process cannot be opened is dropped.
  bool open_peer_process = false;
};

// One accepted peer. Movable, not copyable (it may own the peer's process).
struct ConnectionInfo {
  static constexpr uint32_t kUnknownSessionId = 0xFFFFFFFF;

  uint32_t pid = 0;
  // Empty unless the options asked for it.
  base::Process process;
  uint32_t session_id = kUnknownSessionId;
};

}  // namespace named_conduit

#endif  // COMPONENTS_NAMED_CONDUIT_IPC_SERVER_SERVER_ENDPOINT_OPTIONS_H_
