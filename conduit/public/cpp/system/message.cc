/*
 * Frees and creates message objects for ScopedMessageHandle owners.
 */
#include "conduit/public/cpp/system/message.h"

#include <utility>

#include "conduit/public/c/system/thunks.h"

namespace conduit {

void CloseOwnedConduitHandle(MessageHandle& handle) {
  if (!handle.is_valid()) return;
  // Clears the handle before freeing the object, so a later owner reset does not free it again.
  DestroyMessageObject(std::exchange(handle, MessageHandle()).value());
}

ScopedMessageHandle CreateMessageObject() {
  SystemHandle message = kInvalidSystemHandle;
  if (CreateMessageObject(nullptr, &message) != kSystemResultOk) return {};
  return ScopedMessageHandle(MessageHandle(message));
}

}  // namespace conduit
