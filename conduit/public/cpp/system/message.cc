#include "conduit/public/cpp/system/message.h"

#include "conduit/public/c/system/thunks.h"

namespace conduit {

void ScopedMessageHandle::reset(MessageHandle handle) {
  const MessageHandle old = std::exchange(handle_, handle);
  if (old.is_valid()) DestroyMessageObject(old.value());
}

ScopedMessageHandle CreateMessageObject() {
  SystemHandle message = kInvalidSystemHandle;
  if (CreateMessageObject(nullptr, &message) != kSystemResultOk) return {};
  return ScopedMessageHandle(MessageHandle(message));
}

}  // namespace conduit
