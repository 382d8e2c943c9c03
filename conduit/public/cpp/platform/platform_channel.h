#ifndef CONDUIT_PUBLIC_CPP_PLATFORM_PLATFORM_CHANNEL_H_
#define CONDUIT_PUBLIC_CPP_PLATFORM_PLATFORM_CHANNEL_H_

// `PlatformChannel`: an anonymous connected pipe pair made for a child
// process about to be launched. The creating process keeps the local
// (server) end; the remote (client) end is inheritable and reaches the
// child as a handle value on its command line, under
// `kHandleSwitch`. Making the pair cannot fail short of a broken system:
// every failure stops the process.

#include <string>

#include "base/command_line.h"
#include "base/process/launch.h"
#include "conduit/public/cpp/platform/platform_channel_endpoint.h"

namespace conduit {

class PlatformChannel {
 public:
  static constexpr char kHandleSwitch[] = "conduit-platform-channel-handle";

  PlatformChannel();
  PlatformChannel(PlatformChannel&&) = default;
  PlatformChannel& operator=(PlatformChannel&&) = default;
  PlatformChannel(const PlatformChannel&) = delete;
  PlatformChannel& operator=(const PlatformChannel&) = delete;
  // Closes the remote end, then the local one.
  ~PlatformChannel();

  PlatformChannelEndpoint& local_endpoint() { return local_endpoint_; }
  PlatformChannelEndpoint& remote_endpoint() { return remote_endpoint_; }
  [[nodiscard]] PlatformChannelEndpoint TakeLocalEndpoint() {
    return std::move(local_endpoint_);
  }
  [[nodiscard]] PlatformChannelEndpoint TakeRemoteEndpoint() {
    return std::move(remote_endpoint_);
  }

  // Lets the child inherit the remote end and names it on the child's
  // command line. The remote end stays here until
  // `OnRemoteProcessLaunched`.
  void PassRemoteEndpointOnCommandLine(base::ProcessLaunchOptions* options,
                                       base::CommandLine* command_line);

  // Closes this process's copy of the remote end once the child has it.
  void OnRemoteProcessLaunched();

  // The end a parent passed on `command_line`; without a usable handle when
  // the switch is missing or malformed.
  static PlatformChannelEndpoint RecoverEndpointFromCommandLine(
      const base::CommandLine& command_line);

 private:
  PlatformChannelEndpoint local_endpoint_;
  PlatformChannelEndpoint remote_endpoint_;
};

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_PLATFORM_PLATFORM_CHANNEL_H_
