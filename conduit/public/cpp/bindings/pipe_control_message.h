#ifndef CONDUIT_PUBLIC_CPP_BINDINGS_PIPE_CONTROL_MESSAGE_H_
#define CONDUIT_PUBLIC_CPP_BINDINGS_PIPE_CONTROL_MESSAGE_H_

// The messages that the two routers of a pipe exchange on the reserved
// interface id 0xFFFFFFFF: one kind, RunOrClosePipe, whose parameter is a
// union telling the peer that an endpoint closed (with an optional reason),
// asking it to pause until a flush completes, or announcing a flush.
//
// Payload layout: a 24-byte parameters struct holding the 16-byte inline
// union {size 16, tag, pointer to the variant}; the variant struct follows
// (24 bytes for the closed event, 16 for the other two), then an optional
// 24-byte reason struct and its description byte array.

#include <cstdint>
#include <optional>

#include "conduit/public/cpp/bindings/disconnect_reason.h"
#include "conduit/public/cpp/bindings/interface_id.h"
#include "conduit/public/cpp/bindings/lib/validation_context.h"
#include "conduit/public/cpp/bindings/message.h"
#include "conduit/public/cpp/system/message_pipe.h"

namespace conduit {

inline constexpr uint32_t kPipeControlMessageName = 0xFFFFFFFE;

// The union of a RunOrClosePipe message, as read or to be written.
struct RunOrClosePipeInput {
  enum class Tag : uint32_t {
    kPeerEndpointClosedEvent = 0,
    kPauseUntilFlushDone = 1,
    kAsyncFlushRequest = 2,
  };

  Tag tag = Tag::kPeerEndpointClosedEvent;
  // The closed event.
  InterfaceId id = kInvalidInterfaceId;
  std::optional<DisconnectReason> reason;
  // The flush pipe (tag 1) or flusher pipe (tag 2).
  ScopedMessagePipeHandle pipe;
};

namespace internal {

// A RunOrClosePipe message on interface 0xFFFFFFFF carrying `input`.
Message BuildRunOrClosePipeMessage(RunOrClosePipeInput input);

// Checks the parameters at `params` (the payload) and claims what they
// use; reports the first error against `context`.
bool ValidateRunOrClosePipeParams(const void* params,
                                  ValidationContext* context);

// Reads parameters that passed validation. Handles are taken out of
// `message` (none are read when it is null).
RunOrClosePipeInput ReadRunOrClosePipeParams(const void* params,
                                             Message* message);

}  // namespace internal
}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_BINDINGS_PIPE_CONTROL_MESSAGE_H_
