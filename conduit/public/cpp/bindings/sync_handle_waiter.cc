/*
 * Registers one handle with the sequence's registry on request and unregisters it on destruction
 * if the registration succeeded.
 */
#include "conduit/public/cpp/bindings/sync_handle_waiter.h"

#include <utility>

namespace conduit {

SyncHandleWaiter::SyncHandleWaiter(SystemHandle handle, uint32_t signals,
                                   SyncWaitRegistry::HandleCallback callback)
    : handle_(handle),
      signals_(signals),
      callback_(std::move(callback)),
      registry_(SyncWaitRegistry::Current()) {}

SyncHandleWaiter::~SyncHandleWaiter() {
  if (registered_) registry_->UnregisterHandle(handle_);
}

void SyncHandleWaiter::AddRegistrationRequest() {
  ++registration_requests_;
  // A refused registration leaves registered_ false, so the next request tries again.
  if (!registered_) {
    registered_ = registry_->RegisterHandle(handle_, signals_, callback_);
  }
}

}  // namespace conduit
