#ifndef CONDUIT_PUBLIC_CPP_BINDINGS_SCOPED_INTERFACE_ENDPOINT_HANDLE_H_
#define CONDUIT_PUBLIC_CPP_BINDINGS_SCOPED_INTERFACE_ENDPOINT_HANDLE_H_

// `ScopedInterfaceEndpointHandle` names one interface endpoint: an id on one
// pipe and the router that owns the pipe. Destroying or resetting a valid
// handle tells the router that the local side of the endpoint is gone.
// Movable, not copyable; a moved-from handle is empty.
//
// A handle is empty, associated (an id and a router), or one of a pair
// pending association: two ends made before either is bound to a pipe.
// When one end is sent in a message, its router assigns an id and the
// other end becomes associated with that id and router; when one end
// closes first, the other learns that its peer is gone. Either is reported
// to the handle's association-event handler on the sequence that set it.

#include <cstdint>
#include <optional>
#include <string>

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "conduit/public/cpp/bindings/disconnect_reason.h"
#include "conduit/public/cpp/bindings/endpoint_group_controller.h"
#include "conduit/public/cpp/bindings/interface_id.h"

namespace conduit {

enum class AssociationEvent : uint32_t {
  kAssociated = 0,
  kPeerClosedBeforeAssociation = 1,
};

class ScopedInterfaceEndpointHandle {
 public:
  using AssociationEventCallback = base::OnceCallback<void(AssociationEvent)>;

  ScopedInterfaceEndpointHandle();
  // Made by the router for one of its endpoints.
  ScopedInterfaceEndpointHandle(InterfaceId id,
                                base::RefPtr<EndpointGroupController> router);
  ScopedInterfaceEndpointHandle(ScopedInterfaceEndpointHandle&& other) noexcept;
  ScopedInterfaceEndpointHandle& operator=(
      ScopedInterfaceEndpointHandle&& other) noexcept;
  ScopedInterfaceEndpointHandle(const ScopedInterfaceEndpointHandle&) = delete;
  ScopedInterfaceEndpointHandle& operator=(
      const ScopedInterfaceEndpointHandle&) = delete;
  ~ScopedInterfaceEndpointHandle();

  // Two ends, each pending association until one is sent.
  static void CreatePairPendingAssociation(ScopedInterfaceEndpointHandle* a,
                                           ScopedInterfaceEndpointHandle* b);

  bool is_valid() const;
  bool pending_association() const;
  InterfaceId id() const;
  // Kept after the handle was closed.
  EndpointGroupController* router() const;
  // Set when the peer of a pending end closed first, with its reason.
  std::optional<DisconnectReason> disconnect_reason() const;

  // Runs `handler` once, on the calling sequence, when this end becomes
  // associated (at once, posted, when it already is) or its pending peer
  // closes. A new handler replaces the old one; null clears it. Ignored on
  // an empty or closed handle.
  void SetAssociationEventHandler(AssociationEventCallback handler);

  // Called by a router sending this pending end: the other end becomes
  // associated with `id` on `router`. False when the other end is gone.
  // This end is left empty either way.
  bool NotifyAssociation(InterfaceId id,
                         base::RefPtr<EndpointGroupController> router);

  // Closes the endpoint without a reason and leaves the handle empty.
  void reset();
  // Closes the endpoint with {custom_reason, description}.
  void ResetWithReason(uint32_t custom_reason, const std::string& description);

 private:
  class State;

  explicit ScopedInterfaceEndpointHandle(base::RefPtr<State> state);

  base::RefPtr<State> state_;
};

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_BINDINGS_SCOPED_INTERFACE_ENDPOINT_HANDLE_H_
