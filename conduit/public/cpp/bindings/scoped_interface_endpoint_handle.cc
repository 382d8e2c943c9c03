#include "conduit/public/cpp/bindings/scoped_interface_endpoint_handle.h"

#include <utility>

namespace conduit {

ScopedInterfaceEndpointHandle::ScopedInterfaceEndpointHandle() = default;

ScopedInterfaceEndpointHandle::ScopedInterfaceEndpointHandle(
    InterfaceId id, base::RefPtr<EndpointGroupController> router)
    : id_(id), router_(std::move(router)) {}

ScopedInterfaceEndpointHandle::ScopedInterfaceEndpointHandle(
    ScopedInterfaceEndpointHandle&& other) noexcept
    : id_(std::exchange(other.id_, kInvalidInterfaceId)),
      router_(std::move(other.router_)) {}

ScopedInterfaceEndpointHandle& ScopedInterfaceEndpointHandle::operator=(
    ScopedInterfaceEndpointHandle&& other) noexcept {
  if (this == &other) return *this;
  reset();
  id_ = std::exchange(other.id_, kInvalidInterfaceId);
  router_ = std::move(other.router_);
  return *this;
}

ScopedInterfaceEndpointHandle::~ScopedInterfaceEndpointHandle() {
  Close(std::nullopt);
}

void ScopedInterfaceEndpointHandle::reset() {
  Close(std::nullopt);
  router_.reset();
}

void ScopedInterfaceEndpointHandle::ResetWithReason(
    uint32_t custom_reason, const std::string& description) {
  Close(DisconnectReason{custom_reason, description});
  router_.reset();
}

// The id goes before the router is called, so that a router re-entering
// this handle sees it closed.
void ScopedInterfaceEndpointHandle::Close(
    const std::optional<DisconnectReason>& reason) {
  if (!IsValidInterfaceId(id_)) return;
  const InterfaceId id = std::exchange(id_, kInvalidInterfaceId);
  if (router_) router_->CloseEndpoint(id, reason);
}

}  // namespace conduit
