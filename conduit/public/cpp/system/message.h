#ifndef CONDUIT_PUBLIC_CPP_SYSTEM_MESSAGE_H_
#define CONDUIT_PUBLIC_CPP_SYSTEM_MESSAGE_H_

// Message objects of the system and their owner, which frees an object it
// still holds with `DestroyMessageObject` (a message written to a pipe
// belongs to the pipe, so the owner gives it up first).

#include "conduit/public/c/system/types.h"
#include "conduit/public/cpp/system/handle.h"

namespace conduit {

class MessageHandle {
 public:
  MessageHandle() = default;
  explicit MessageHandle(SystemHandle value) : value_(value) {}

  bool is_valid() const { return value_ != kInvalidSystemHandle; }
  SystemHandle value() const { return value_; }
  SystemHandle* mutable_value() { return &value_; }

 private:
  SystemHandle value_ = kInvalidSystemHandle;
};

// Frees the message object when it is not 0 and clears the handle.
void CloseOwnedConduitHandle(MessageHandle& handle);

using ScopedMessageHandle = ScopedHandleBase<MessageHandle>;

// A new empty message object; invalid when the system refuses.
ScopedMessageHandle CreateMessageObject();

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_SYSTEM_MESSAGE_H_
