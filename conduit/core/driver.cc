// The message-pipe core's `TransportDriver`: the operations through which
// the node transport reaches transports and driver objects.

#include <memory>
#include <string>

#include "conduit/core/driver_object.h"
#include "conduit/core/transport.h"
#include "conduit/core/transport_init.h"

namespace conduit::core {
namespace {

using portalnet::DriverHandle;
using portalnet::ResultCode;

// Yields null both for an unknown handle and for a driver object of any other kind, so callers
// treat either one as a bad handle.
Transport* AsTransport(DriverHandle handle) {
  DriverObject* object = DriverObject::FromHandle(handle);
  if (!object || object->kind() != DriverObject::Kind::kTransport)
    return nullptr;
  return static_cast<Transport*>(object);
}

// The flags and options are ignored; closing is left entirely to DriverClose.
ResultCode Close(DriverHandle handle, uint32_t, const void*) {
  return DriverClose(handle);
}

// `data` may be null for a size query. The transport then fills in `num_bytes` and `num_handles`
// and answers ResourceExhausted, as data_pipe_unittest.cc shows. A handle that names no transport
// gives Aborted rather than InvalidArgument.
ResultCode Serialize(DriverHandle object_handle, DriverHandle transport_handle,
                     uint32_t, const void*, void* data, size_t* num_bytes,
                     DriverHandle*, size_t* num_handles) {
  DriverObject* object = DriverObject::FromHandle(object_handle);
  if (!object || !object->IsSerializable() || !num_bytes || !num_handles)
    return portalnet::kResultInvalidArgument;
  Transport* transport = AsTransport(transport_handle);
  if (!transport) return portalnet::kResultAborted;
  const ResultCode result =
      transport->SerializeObject(*object, data, num_bytes, num_handles);
  if (result == portalnet::kResultOk)
    DriverObject::TakeFromHandle(object_handle);  // Consumed.
  return result;
}

// Passes the bytes to the transport as a span; a null `data` is accepted only for zero bytes. On
// success the new object comes back as a handle that holds one reference.
ResultCode Deserialize(const void* data, size_t num_bytes, const DriverHandle*,
                       size_t, DriverHandle transport_handle, uint32_t,
                       const void*, DriverHandle* object) {
  Transport* transport = AsTransport(transport_handle);
  if (!transport || !object || (!data && num_bytes > 0))
    return portalnet::kResultInvalidArgument;
  base::RefPtr<DriverObject> made;
  const ResultCode result = transport->DeserializeObject(
      {static_cast<const uint8_t*>(data), num_bytes}, &made);
  if (result != portalnet::kResultOk) return result;
  *object = DriverObject::ReleaseAsHandle(std::move(made));
  return portalnet::kResultOk;
}

// Builds a new transport pair from two existing transports; both hints must be transports.
ResultCode CreateTransports(DriverHandle first_hint, DriverHandle second_hint,
                            uint32_t, const void*, DriverHandle* first,
                            DriverHandle* second) {
  Transport* t0 = AsTransport(first_hint);
  Transport* t1 = AsTransport(second_hint);
  if (!t0 || !t1 || !first || !second) return portalnet::kResultInvalidArgument;
  auto [a, b] =
      Transport::CreatePair(t0->destination_type(), t1->destination_type());
  // `a` goes to t0's peer and `b` to t1's: each learns how far it may
  // trust the other and, from a broker, where the other lives.
  a->set_peer_is_trusted(t1->peer_is_trusted());
  a->set_trusted_by_peer(t0->trusted_by_peer());
  // Only a transport whose destination is a broker learns the other side's process. That process
  // is duplicated, so each transport keeps its own copy and the hint keeps its original.
  if (t0->destination_type() == EndpointType::kBroker)
    a->set_remote_process(t1->remote_process().Duplicate());
  b->set_peer_is_trusted(t0->peer_is_trusted());
  b->set_trusted_by_peer(t1->trusted_by_peer());
  if (t1->destination_type() == EndpointType::kBroker)
    b->set_remote_process(t0->remote_process().Duplicate());
  *first = DriverObject::ReleaseAsHandle(std::move(a));
  *second = DriverObject::ReleaseAsHandle(std::move(b));
  return portalnet::kResultOk;
}

ResultCode ActivateTransport(DriverHandle handle, portalnet::ApiHandle listener,
                             portalnet::TransportActivityHandler handler,
                             uint32_t, const void*) {
  Transport* transport = AsTransport(handle);
  if (!transport) return portalnet::kResultInvalidArgument;
  transport->Activate(listener, handler);
  return portalnet::kResultOk;
}

ResultCode DeactivateTransport(DriverHandle handle, uint32_t, const void*) {
  Transport* transport = AsTransport(handle);
  if (!transport) return portalnet::kResultInvalidArgument;
  transport->Deactivate();
  return portalnet::kResultOk;
}

// An empty transmission may pass null data; any other size must come with a buffer.
ResultCode Transmit(DriverHandle handle, const void* data, size_t num_bytes,
                    const DriverHandle*, size_t, uint32_t, const void*) {
  Transport* transport = AsTransport(handle);
  if (!transport || (!data && num_bytes > 0))
    return portalnet::kResultInvalidArgument;
  transport->Transmit({static_cast<const uint8_t*>(data), num_bytes});
  return portalnet::kResultOk;
}

ResultCode ReportBadActivity(DriverHandle handle, uintptr_t context, uint32_t,
                             const void*) {
  // `context` is a heap string made by the message-pipe API; it is ours to
  // free.
  std::unique_ptr<std::string> text(reinterpret_cast<std::string*>(context));
  Transport* transport = AsTransport(handle);
  if (!transport) return portalnet::kResultInvalidArgument;
  transport->ReportBadActivity(text ? *text : std::string());
  return portalnet::kResultOk;
}

ResultCode AllocateSharedMemory(uint64_t num_bytes, uint32_t, const void*,
                                DriverHandle* memory) {
  return DriverAllocateSharedMemory(num_bytes, memory);
}

ResultCode GetSharedMemoryInfo(DriverHandle memory, uint32_t, const void*,
                               portalnet::SharedMemoryInfo* info) {
  return DriverGetSharedMemoryInfo(memory, info);
}

ResultCode DuplicateSharedMemory(DriverHandle memory, uint32_t, const void*,
                                 DriverHandle* new_memory) {
  return DriverDuplicateSharedMemory(memory, new_memory);
}

ResultCode MapSharedMemory(DriverHandle memory, uint32_t, const void*,
                           void** address, DriverHandle* mapping) {
  return DriverMapSharedMemory(memory, address, mapping);
}

ResultCode GenerateRandomBytes(size_t num_bytes, uint32_t, const void*,
                               void* buffer) {
  return DriverGenerateRandomBytes(num_bytes, buffer);
}

// The function pointers are listed in the order of TransportDriver's fields, after its size field;
// reordering them would call the wrong functions.
constexpr portalnet::TransportDriver kDriver = {
    sizeof(portalnet::TransportDriver),
    &Close,
    &Serialize,
    &Deserialize,
    &CreateTransports,
    &ActivateTransport,
    &DeactivateTransport,
    &Transmit,
    &ReportBadActivity,
    &AllocateSharedMemory,
    &GetSharedMemoryInfo,
    &DuplicateSharedMemory,
    &MapSharedMemory,
    &GenerateRandomBytes,
};

}  // namespace

const portalnet::TransportDriver& GetTransportDriver() { return kDriver; }

}  // namespace conduit::core
