/*
 * Wraps a driver transport handle as a reference-counted API object with a listener guarded by
 * `lock_`. `Activate` registers `OnActivity` with the driver, using this object as the callback
 * value, and holds a reference until the deactivated notice releases it. `OnActivity` routes
 * deactivation, errors and incoming data to the current listener. `Transmit` serialises a node
 * message for this transport and passes its bytes and handles to the driver.
 */
#include "portalnet/link_transport.h"

#include <cstring>
#include <span>

namespace portalnet {

LinkTransport::LinkTransport(OwnedDriverHandle transport)
    : ApiObject(kKind), transport_(std::move(transport)) {}

LinkTransport::~LinkTransport() {
  base::RefPtr<NodeMessageHandler> listener;
  {
    base::AutoLock hold(lock_);
    // The listener is moved out under the lock, so its reference is dropped only after the lock is
    // released.
    listener = std::move(listener_);
  }
  // `transport_` closes through the driver as it goes.
}

std::pair<base::RefPtr<LinkTransport>, base::RefPtr<LinkTransport>>
LinkTransport::CreatePair(const TransportDriver& driver,
                          const LinkTransport* first_hint,
                          const LinkTransport* second_hint) {
  DriverHandle first = 0;
  DriverHandle second = 0;
  const ResultCode result =
      driver.CreateTransports(first_hint ? first_hint->driver_handle() : 0,
                              second_hint ? second_hint->driver_handle() : 0, 0,
                              nullptr, &first, &second);
  // Both results are wrapped before the check, so a handle returned by a partly failed call is
  // closed. For example, an `kResultOk` result with `second == 0` closes `first` and returns a
  // pair of nulls.
  OwnedDriverHandle owned_first(&driver, first);
  OwnedDriverHandle owned_second(&driver, second);
  if (result != kResultOk || !first || !second) return {};
  return {base::MakeRefCounted<LinkTransport>(std::move(owned_first)),
          base::MakeRefCounted<LinkTransport>(std::move(owned_second))};
}

void LinkTransport::set_listener(base::RefPtr<NodeMessageHandler> listener) {
  base::AutoLock hold(lock_);
  listener_ = std::move(listener);
}

base::RefPtr<NodeMessageHandler> LinkTransport::GetListener() {
  base::AutoLock hold(lock_);
  return listener_;
}

ResultCode LinkTransport::Activate() {
  // Held until the deactivated notice.
  AddRef();
  const ResultCode result = driver().ActivateTransport(
      driver_handle(),
      reinterpret_cast<ApiHandle>(static_cast<ApiObject*>(this)),
      &LinkTransport::OnActivity, 0, nullptr);
  if (result != kResultOk) Release();  // No notice will come.
  return result;
}

ResultCode LinkTransport::Deactivate() {
  if (!transport_) return kResultFailedPrecondition;
  return driver().DeactivateTransport(driver_handle(), 0, nullptr);
}

ResultCode LinkTransport::Transmit(NodeMessage& message) {
  // The message must serialise for this transport before its data and transport handles can be
  // sent.
  if (!message.SerializeForTransport(*this)) return kResultFailedPrecondition;
  const std::span<const uint8_t> data = message.data();
  const std::span<const DriverHandle> handles = message.transport_handles();
  return driver().Transmit(driver_handle(), data.data(), data.size(),
                           handles.empty() ? nullptr : handles.data(),
                           handles.size(), 0, nullptr);
}

ResultCode LinkTransport::OnActivity(ApiHandle listener, const void* data,
                                     size_t num_bytes,
                                     const DriverHandle* handles,
                                     size_t num_handles, uint32_t flags,
                                     const void* options) {
  // Gives null for a handle whose object is not a `LinkTransport`.
  LinkTransport* transport = ApiObject::As<LinkTransport>(listener);
  if (!transport) return kResultInvalidArgument;

  // The listener is taken out under the lock, notified and dropped before the activation's
  // reference is released. Releasing that reference last can destroy the transport and close its
  // driver handle.
  if (flags & kTransportActivityDeactivated) {
    base::RefPtr<NodeMessageHandler> old;
    {
      base::AutoLock hold(transport->lock_);
      old = std::move(transport->listener_);
    }
    if (old) old->HandleTransportDeactivated();
    old.reset();
    transport->Release();  // The activation's reference.
    return kResultOk;
  }

  base::RefPtr<NodeMessageHandler> handler = transport->GetListener();
  if (flags & kTransportActivityError) {
    if (handler) handler->HandleTransportError();
    return kResultOk;
  }
  // A null `handles` pointer counts as zero handles, whatever `num_handles` says.
  const std::span<const DriverHandle> received(handles,
                                               handles ? num_handles : 0);
  if (!handler) {
    // Nobody to own what arrived.
    for (DriverHandle handle : received) {
      transport->driver().Close(handle, 0, nullptr);
    }
    return kResultOk;
  }
  DriverHandle envelope = 0;
  // When `options` is given, a `DriverHandle` is read from byte offset 8; otherwise `envelope`
  // stays 0.
  if (options) {
    std::memcpy(&envelope, static_cast<const uint8_t*>(options) + 8,
                sizeof(envelope));
  }
  const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(data),
                                       data ? num_bytes : 0);
  // A handler that returns false makes the callback report `kResultInvalidArgument` to the driver.
  return handler->HandleTransportMessage(bytes, received, *transport, envelope)
             ? kResultOk
             : kResultInvalidArgument;
}

}  // namespace portalnet
