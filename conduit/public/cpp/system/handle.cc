/*
 * Out-of-line members of Handle, and the closer that ScopedHandleBase calls for it.
 */
#include "conduit/public/cpp/system/handle.h"

#include "conduit/public/c/system/thunks.h"

namespace conduit {

SystemResult Handle::Close() {
  // The handle is cleared before closing, so it is invalid whatever the close returns.
  return CloseConduitHandle(std::exchange(value_, kInvalidSystemHandle));
}

SystemSignalsState Handle::QuerySignalsState() const {
  SystemSignalsState state = {};
  if (QueryHandleSignals(value_, &state) != kSystemResultOk) return {};
  return state;
}

void CloseOwnedConduitHandle(Handle& handle) {
  if (!handle.is_valid()) return;
  handle.Close();
}

}  // namespace conduit
