#ifndef CONDUIT_PUBLIC_CPP_PLATFORM_NAMED_PLATFORM_CHANNEL_H_
#define CONDUIT_PUBLIC_CPP_PLATFORM_NAMED_PLATFORM_CHANNEL_H_

// `NamedPlatformChannel`: a named pipe that a server creates and unrelated
// processes on this machine connect to by name ("\\.\pipe\conduit." and
// the server name). Connecting may block for up to 5 seconds, so clients
// call `ConnectToServer` only on threads that may block.

#include <cstdint>
#include <string>

#include "conduit/public/cpp/platform/platform_channel_endpoint.h"

namespace conduit {

struct NamedPlatformChannelOptions {
  // The name after "\conduit."; a server makes one up when it is empty.
  std::wstring server_name;
  // SDDL text of a server pipe; empty means `kDefaultSecurityDescriptor`.
  std::wstring security_descriptor;
  // Server: the pipe must be the first instance of its name.
  bool enforce_uniqueness = true;
  // Client: the server may impersonate the client.
  bool allow_impersonation = false;
  // Server: the pipe's instance limit, 1 … 255.
  uint64_t max_instances = 1;
  // Client: refuse a server running below the client's integrity level.
  bool check_server_integrity = false;
};

class NamedPlatformChannel {
 public:
  // Full access for the local system, administrators and the owner.
  static constexpr wchar_t kDefaultSecurityDescriptor[] =
      L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;OW)";

  explicit NamedPlatformChannel(const NamedPlatformChannelOptions& options);
  NamedPlatformChannel(NamedPlatformChannel&&) = default;
  NamedPlatformChannel& operator=(NamedPlatformChannel&&) = default;
  ~NamedPlatformChannel();

  const std::wstring& server_name() const { return server_name_; }
  PlatformChannelEndpoint& server_endpoint() { return server_endpoint_; }
  [[nodiscard]] PlatformChannelEndpoint TakeServerEndpoint() {
    return std::move(server_endpoint_);
  }

  // Creates the server pipe; `server_name` gets the name used. Without a
  // usable handle when the pipe cannot be created (the caller retries on
  // its own schedule). A bad SDDL text or instance limit stops the process.
  static PlatformChannelEndpoint CreateServerEndpoint(
      const NamedPlatformChannelOptions& options, std::wstring* server_name);

  // Connects to the server pipe named by `options`; empty when no
  // connection was made or the server failed the integrity check.
  static PlatformChannelEndpoint ConnectToServer(
      const NamedPlatformChannelOptions& options);

 private:
  std::wstring server_name_;
  PlatformChannelEndpoint server_endpoint_;
};

// Process id, thread id and 64 random bits, in decimal, joined by dots.
std::wstring MakeRandomPipeServerName();

// "\\.\pipe" + "\LOCAL" (only when `local`) + "\conduit." + `server_name`.
std::wstring BuildPipePath(const std::wstring& server_name, bool local);

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_PLATFORM_NAMED_PLATFORM_CHANNEL_H_
