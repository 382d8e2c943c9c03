#ifndef CONDUIT_PUBLIC_CPP_PLATFORM_PLATFORM_CHANNEL_ENDPOINT_H_
#define CONDUIT_PUBLIC_CPP_PLATFORM_PLATFORM_CHANNEL_ENDPOINT_H_

// `PlatformChannelEndpoint`: one end of an operating-system pipe that an
// invitation turns into a message pipe. Usable when its handle is real.
// Movable, not copyable.

#include <utility>

#include "conduit/public/cpp/platform/platform_handle.h"

namespace conduit {

class PlatformChannelEndpoint {
 public:
  PlatformChannelEndpoint() = default;
  explicit PlatformChannelEndpoint(PlatformHandle handle)
      : handle_(std::move(handle)) {}
  PlatformChannelEndpoint(PlatformChannelEndpoint&&) = default;
  PlatformChannelEndpoint& operator=(PlatformChannelEndpoint&&) = default;
  PlatformChannelEndpoint(const PlatformChannelEndpoint&) = delete;
  PlatformChannelEndpoint& operator=(const PlatformChannelEndpoint&) = delete;
  ~PlatformChannelEndpoint() = default;

  bool is_valid() const { return handle_.is_valid(); }
  const PlatformHandle& platform_handle() const { return handle_; }
  [[nodiscard]] PlatformHandle TakePlatformHandle() {
    return std::move(handle_);
  }
  // Closes the handle; the endpoint becomes empty.
  void Reset() { handle_.Reset(); }

 private:
  PlatformHandle handle_;
};

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_PLATFORM_PLATFORM_CHANNEL_ENDPOINT_H_
