#ifndef CONDUIT_PUBLIC_CPP_BINDINGS_ENDPOINT_GROUP_CONTROLLER_H_
#define CONDUIT_PUBLIC_CPP_BINDINGS_ENDPOINT_GROUP_CONTROLLER_H_

// `EndpointGroupController`: the face through which endpoint handles,
// messages and endpoint clients reach the router that owns a pipe's group
// of interface endpoints. The router is shared: handles, clients and posted
// tasks keep references, and the last one destroys it on whatever thread
// drops it.

#include <optional>

#include "base/atomic_ref_count.h"
#include "base/memory/ref_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "conduit/public/cpp/bindings/disconnect_reason.h"
#include "conduit/public/cpp/bindings/interface_id.h"

namespace conduit {

class EndpointController;
class RouterClient;
class ScopedInterfaceEndpointHandle;

class EndpointGroupController {
 public:
  EndpointGroupController(const EndpointGroupController&) = delete;
  EndpointGroupController& operator=(const EndpointGroupController&) = delete;

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

  // The id under which `handle`'s endpoint travels in an outgoing message.
  virtual InterfaceId AssociateOutgoingHandle(
      ScopedInterfaceEndpointHandle handle) = 0;
  // The local handle of endpoint `id`; an invalid handle when `id` cannot
  // name a local endpoint.
  virtual ScopedInterfaceEndpointHandle MakeLocalEndpointHandle(
      InterfaceId id) = 0;
  virtual void CloseEndpoint(InterfaceId id,
                             const std::optional<DisconnectReason>& reason) = 0;
  // The ids packed into a message that could not be sent will never reach
  // the peer: their local endpoints learn that the peer is gone.
  virtual void NotifyLocalEndpointOfPeerClosure(InterfaceId id) = 0;
  // Attaches `client`, which runs on `runner`, to the endpoint of `handle`
  // and returns the controller through which it sends and waits (owned by
  // the router, valid until `DetachClient`).
  virtual EndpointController* AttachClient(
      const ScopedInterfaceEndpointHandle& handle, RouterClient* client,
      base::RefPtr<base::SequencedTaskRunner> runner) = 0;
  virtual void DetachClient(const ScopedInterfaceEndpointHandle& handle) = 0;
  virtual void RaiseError() = 0;
  virtual bool WantsSerializedMessages() = 0;

 protected:
  EndpointGroupController() = default;
  virtual ~EndpointGroupController() = default;

 private:
  mutable base::AtomicRefCount ref_count_;
};

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_BINDINGS_ENDPOINT_GROUP_CONTROLLER_H_
