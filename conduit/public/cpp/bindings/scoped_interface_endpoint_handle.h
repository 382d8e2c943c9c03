#ifndef CONDUIT_PUBLIC_CPP_BINDINGS_SCOPED_INTERFACE_ENDPOINT_HANDLE_H_
#define CONDUIT_PUBLIC_CPP_BINDINGS_SCOPED_INTERFACE_ENDPOINT_HANDLE_H_

// `ScopedInterfaceEndpointHandle` names one interface endpoint: an id on one
// pipe and the router that owns the pipe. Destroying or resetting a valid
// handle tells the router that the local side of the endpoint is gone.
// Movable, not copyable; a moved-from handle is empty.
//
// Handles here are either empty or associated from the start; a handle is
// valid while its id is not kInvalidInterfaceId.

#include <optional>
#include <string>

#include "base/memory/ref_ptr.h"
#include "conduit/public/cpp/bindings/disconnect_reason.h"
#include "conduit/public/cpp/bindings/endpoint_group_controller.h"
#include "conduit/public/cpp/bindings/interface_id.h"

namespace conduit {

class ScopedInterfaceEndpointHandle {
 public:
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

  bool is_valid() const { return IsValidInterfaceId(id_); }
  InterfaceId id() const { return id_; }
  // Kept after the handle was closed.
  EndpointGroupController* router() const { return router_.get(); }

  // Closes the endpoint without a reason and leaves the handle empty.
  void reset();
  // Closes the endpoint with {custom_reason, description}.
  void ResetWithReason(uint32_t custom_reason, const std::string& description);

 private:
  void Close(const std::optional<DisconnectReason>& reason);

  InterfaceId id_ = kInvalidInterfaceId;
  base::RefPtr<EndpointGroupController> router_;
};

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_BINDINGS_SCOPED_INTERFACE_ENDPOINT_HANDLE_H_
