#ifndef CONDUIT_PUBLIC_CPP_SYSTEM_MESSAGE_PIPE_H_
#define CONDUIT_PUBLIC_CPP_SYSTEM_MESSAGE_PIPE_H_

// Message pipe ends and their owners. A message pipe is a pair of connected
// ends; a message written to one end is read from the other. Ends may move
// between threads and, inside messages or invitations, between processes.

#include "conduit/public/c/system/types.h"
#include "conduit/public/cpp/system/handle.h"

namespace conduit {

class MessagePipeHandle : public Handle {
 public:
  MessagePipeHandle() = default;
  explicit MessagePipeHandle(SystemHandle value) : Handle(value) {}
};
static_assert(sizeof(MessagePipeHandle) == sizeof(SystemHandle));

using ScopedMessagePipeHandle = ScopedHandleBase<MessagePipeHandle>;

// Two connected ends, made at construction. The system refusing to make a
// pipe is a broken invariant of this process and stops it.
class MessagePipe {
 public:
  MessagePipe();
  MessagePipe(MessagePipe&&) = default;
  MessagePipe& operator=(MessagePipe&&) = default;
  ~MessagePipe();

  ScopedMessagePipeHandle handle0;
  ScopedMessagePipeHandle handle1;
};

// Makes two connected ends; on failure both stay invalid and the system's
// result is returned.
SystemResult CreateMessagePipe(ScopedMessagePipeHandle* handle0,
                               ScopedMessagePipeHandle* handle1);

// Joins the peer of `handle0` to the peer of `handle1`, consuming both ends:
// what one peer writes, the other reads. 3 when either end is invalid (both
// are closed then too); 9 when the system could not join them.
SystemResult FuseMessagePipes(ScopedMessagePipeHandle handle0,
                              ScopedMessagePipeHandle handle1);

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_SYSTEM_MESSAGE_PIPE_H_
