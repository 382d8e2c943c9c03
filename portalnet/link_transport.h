#ifndef PORTALNET_LINK_TRANSPORT_H_
#define PORTALNET_LINK_TRANSPORT_H_

// `LinkTransport`: a driver transport and the listener that receives its
// node messages. Created inactive; the node link or connector that owns it
// sets itself as the listener and activates it, after which the driver
// delivers activity on its own thread. Activation holds a reference to the
// transport until the driver's deactivated notice, and the listener is
// referenced while a message or an error is delivered, so delivery is safe
// against a concurrent release by the owner.

#include <utility>

#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "portalnet/api.h"
#include "portalnet/api_object.h"
#include "portalnet/driver_handles.h"
#include "portalnet/node_messages.h"

namespace portalnet {

class LinkTransport : public ApiObject {
 public:
  static constexpr ApiObjectKind kKind = ApiObjectKind::kTransport;

  explicit LinkTransport(OwnedDriverHandle transport);

  // Two connected transports; the hints are passed to the driver. Both
  // null when the driver cannot make them.
  static std::pair<base::RefPtr<LinkTransport>, base::RefPtr<LinkTransport>>
  CreatePair(const TransportDriver& driver, const LinkTransport* first_hint,
             const LinkTransport* second_hint);

  // A transport is never closed through the API and never travels.
  ResultCode Close() override { return kResultInvalidArgument; }
  bool CanTravelFrom(const Router*) const override { return false; }

  const TransportDriver& driver() const { return *transport_.driver(); }
  DriverHandle driver_handle() const { return transport_.handle(); }

  void set_listener(base::RefPtr<NodeMessageHandler> listener);
  ResultCode Activate();
  // 9 when there is no driver transport.
  ResultCode Deactivate();
  // 9, sending nothing, when the message's objects cannot be serialised.
  ResultCode Transmit(NodeMessage& message);

  // Gives the driver transport away, so that it can travel to another
  // node; this object is left without one.
  OwnedDriverHandle TakeDriverTransport() { return std::move(transport_); }

  // The activity handler given to the driver.
  static ResultCode OnActivity(ApiHandle listener, const void* data,
                               size_t num_bytes, const DriverHandle* handles,
                               size_t num_handles, uint32_t flags,
                               const void* options);

 private:
  ~LinkTransport() override;

  base::RefPtr<NodeMessageHandler> GetListener();

  OwnedDriverHandle transport_;
  base::Lock lock_;
  base::RefPtr<NodeMessageHandler> listener_;
};

}  // namespace portalnet

#endif  // PORTALNET_LINK_TRANSPORT_H_
