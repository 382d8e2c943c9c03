#ifndef CONDUIT_PUBLIC_CPP_BINDINGS_SYNC_HANDLE_WAITER_H_
#define CONDUIT_PUBLIC_CPP_BINDINGS_SYNC_HANDLE_WAITER_H_

// `SyncHandleWaiter` puts one handle into the calling sequence's
// `SyncWaitRegistry`, so that synchronous waits on the sequence also serve
// it, from the first registration request until the waiter dies. A request
// the registry refuses is tried again by the next one. Lives on its
// sequence.

#include <cstdint>

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "conduit/public/c/system/types.h"
#include "conduit/public/cpp/bindings/sync_wait_registry.h"

namespace conduit {

class SyncHandleWaiter {
 public:
  SyncHandleWaiter(SystemHandle handle, uint32_t signals,
                   SyncWaitRegistry::HandleCallback callback);
  SyncHandleWaiter(const SyncHandleWaiter&) = delete;
  SyncHandleWaiter& operator=(const SyncHandleWaiter&) = delete;
  ~SyncHandleWaiter();

  void AddRegistrationRequest();

  bool registered() const { return registered_; }

 private:
  const SystemHandle handle_;
  const uint32_t signals_;
  const SyncWaitRegistry::HandleCallback callback_;
  bool registered_ = false;
  uint64_t registration_requests_ = 0;
  const base::RefPtr<SyncWaitRegistry> registry_;
};

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_BINDINGS_SYNC_HANDLE_WAITER_H_
