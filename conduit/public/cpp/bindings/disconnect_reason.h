#ifndef CONDUIT_PUBLIC_CPP_BINDINGS_DISCONNECT_REASON_H_
#define CONDUIT_PUBLIC_CPP_BINDINGS_DISCONNECT_REASON_H_

// Why an endpoint was closed, as its owner chose to tell the peer: a
// custom number the interface defines and a UTF-8 description.

#include <cstdint>
#include <string>

namespace conduit {

struct DisconnectReason {
  uint32_t custom_reason = 0;
  std::string description;

  friend bool operator==(const DisconnectReason&,
                         const DisconnectReason&) = default;
};

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_BINDINGS_DISCONNECT_REASON_H_
