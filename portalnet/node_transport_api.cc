/*
 * Implements the node transport table's entry points and hands out a copy of the table through
 * FillNodeTransportApi. Every entry turns its handles back into objects with ApiObject::As, which
 * gives null for a handle of another kind, so a wrong-kind handle is refused just like a null one.
 * Refusals return before the ScopedApiCall is opened, so a refused call creates nothing and
 * touches no object. Close, a successful MergePortals and an Unbox without kUnboxPeek each consume
 * the handles they are given; every other entry leaves the caller's handles alive.
 */
#include "portalnet/node_transport_api.h"

#include <cstring>
#include <span>

#include "base/memory/ref_ptr.h"
#include "portalnet/api_object.h"
#include "portalnet/driver_handles.h"
#include "portalnet/link_types.h"
#include "portalnet/node.h"
#include "portalnet/parcel_wrapper.h"
#include "portalnet/portal_traps.h"
#include "portalnet/router.h"

namespace portalnet {
namespace {

// Typed lookup used by every entry; the tests rely on it returning null when the handle is a
// different kind of object, for example a portal passed where a node is expected.
template <typename T>
T* As(ApiHandle handle) {
  return ApiObject::As<T>(handle);
}

// Closes any kind of object. The handle's reference is dropped even when the object's own Close
// fails: a transport answers kResultInvalidArgument but is still released.
ResultCode Close(ApiHandle handle, uint32_t, const void*) {
  // A plain cast rather than As, so any non-null handle is accepted whatever its kind.
  auto* object = reinterpret_cast<ApiObject*>(handle);
  if (!object) return kResultInvalidArgument;
  ScopedApiCall in_call;
  const ResultCode result = object->Close();
  ApiObject::ReleaseHandle(handle);
  return result;
}

// A null `options` means defaults. A given record must be at least sizeof(NodeOptions), and larger
// records from newer callers pass. The test refuses a driver table of 104 bytes and one whose
// Transmit is null.
ResultCode CreateNode(const TransportDriver* driver, uint32_t flags,
                      const NodeOptions* options, ApiHandle* node) {
  if (!node || !IsCompleteDriverTable(driver) ||
      (options && options->size < sizeof(NodeOptions))) {
    return kResultInvalidArgument;
  }
  ScopedApiCall in_call;
  // kCreateAsBroker is the only flag read here; every other bit is ignored.
  const NodeType type =
      (flags & kCreateAsBroker) ? NodeType::kBroker : NodeType::kNonBroker;
  *node = ApiObject::ToHandle(
      base::RefPtr<ApiObject>(new Node(type, *driver, options)));
  return kResultOk;
}

// Fills `portals[0..num_initial_portals)` with the new handles. The test shows 12 accepted and 13
// refused with kResultOutOfRange, which is checked only after the null and zero checks.
ResultCode ConnectNode(ApiHandle node, DriverHandle transport,
                       size_t num_initial_portals, uint32_t flags, const void*,
                       ApiHandle* portals) {
  Node* target = As<Node>(node);
  if (!target || !transport || num_initial_portals == 0 || !portals)
    return kResultInvalidArgument;
  if (num_initial_portals > kMaxInitialPortals) return kResultOutOfRange;
  ScopedApiCall in_call;
  return target->ConnectNode(
      transport, flags, std::span<ApiHandle>(portals, num_initial_portals));
}

// The node handle is only validated here; Router::CreatePortalPair is called without it.
ResultCode OpenPortals(ApiHandle node, uint32_t, const void*,
                       ApiHandle* portal0, ApiHandle* portal1) {
  if (!As<Node>(node) || !portal0 || !portal1) return kResultInvalidArgument;
  ScopedApiCall in_call;
  // Creates two linked routers, and each one's reference becomes one of the caller's handles.
  auto [a, b] = Router::CreatePortalPair();
  *portal0 = ApiObject::ToHandle(std::move(a));
  *portal1 = ApiObject::ToHandle(std::move(b));
  return kResultOk;
}

// On failure both handles stay with the caller, unchanged.
ResultCode MergePortals(ApiHandle portal0, ApiHandle portal1, uint32_t,
                        const void*) {
  Router* a = As<Router>(portal0);
  Router* b = As<Router>(portal1);
  if (!a || !b) return kResultInvalidArgument;
  ScopedApiCall in_call;
  const ResultCode result = a->JoinRoutes(b);
  if (result != kResultOk) return result;
  // The routers live on through their bridge; the handles are consumed.
  ApiObject::ReleaseHandle(portal0);
  ApiObject::ReleaseHandle(portal1);
  return kResultOk;
}

// The caller sets `status->size`; a record shorter than PortalStatus is refused before the router
// writes anything.
ResultCode QueryPortalStatus(ApiHandle portal, uint32_t, const void*,
                             PortalStatus* status) {
  Router* router = As<Router>(portal);
  if (!router || !status || status->size < sizeof(PortalStatus))
    return kResultInvalidArgument;
  ScopedApiCall in_call;
  router->GetPortalStatus(*status);
  return kResultOk;
}

// Copies nothing here; the spans alias the caller's buffers for the length of the router's Put.
ResultCode Put(ApiHandle portal, const void* data, size_t num_bytes,
               const ApiHandle* handles, size_t num_handles, uint32_t,
               const void*) {
  Router* router = As<Router>(portal);
  // A count without its buffer would be read from address 0.
  if (!router || (num_bytes > 0 && !data) || (num_handles > 0 && !handles))
    return kResultInvalidArgument;
  ScopedApiCall in_call;
  return router->Put(
      std::span<const uint8_t>(static_cast<const uint8_t*>(data), num_bytes),
      std::span<const ApiHandle>(handles, num_handles));
}

// Only the kBeginPutAllowPartial bit reaches the router, as a bool. `data` and `num_bytes` are
// passed on unchecked, so their null handling is the router's.
ResultCode BeginPut(ApiHandle portal, uint32_t flags, const void*, void** data,
                    size_t* num_bytes, uintptr_t* transaction) {
  Router* router = As<Router>(portal);
  if (!router || !transaction) return kResultInvalidArgument;
  ScopedApiCall in_call;
  return router->BeginPut(flags & kBeginPutAllowPartial, data, num_bytes,
                          transaction);
}

// Transaction 0 is refused here, so 0 never names an open put. All of `flags` is passed on, unlike
// in BeginPut.
ResultCode EndPut(ApiHandle portal, uintptr_t transaction,
                  size_t num_bytes_produced, const ApiHandle* handles,
                  size_t num_handles, uint32_t flags, const void*) {
  Router* router = As<Router>(portal);
  if (!router || !transaction || (num_handles > 0 && !handles))
    return kResultInvalidArgument;
  ScopedApiCall in_call;
  return router->EndPut(transaction, num_bytes_produced,
                        std::span<const ApiHandle>(handles, num_handles),
                        flags);
}

// A source can be a parcel read earlier or a portal. The parcel is tried first, and anything else,
// including 0, a box, a node or a transport, is refused.
ResultCode Get(ApiHandle source, uint32_t flags, const void*, void* data,
               size_t* num_bytes, ApiHandle* handles, size_t* num_handles,
               ApiHandle* parcel) {
  if (ParcelWrapper* wrapper = As<ParcelWrapper>(source)) {
    ScopedApiCall in_call;
    return wrapper->Get(flags, data, num_bytes, handles, num_handles, parcel);
  }
  if (Router* router = As<Router>(source)) {
    ScopedApiCall in_call;
    return router->Get(flags, data, num_bytes, handles, num_handles, parcel);
  }
  return kResultInvalidArgument;
}

// Checked before dispatch, so a missing out-pointer is refused for parcels and portals alike.
ResultCode BeginGet(ApiHandle source, uint32_t flags, const void*,
                    const void** data, size_t* num_bytes, ApiHandle* handles,
                    size_t* num_handles, uintptr_t* transaction) {
  if (!transaction) return kResultInvalidArgument;
  if (ParcelWrapper* wrapper = As<ParcelWrapper>(source)) {
    ScopedApiCall in_call;
    return wrapper->BeginGet(flags, data, num_bytes, handles, num_handles,
                             transaction);
  }
  if (Router* router = As<Router>(source)) {
    ScopedApiCall in_call;
    return router->BeginGet(flags, data, num_bytes, handles, num_handles,
                            transaction);
  }
  return kResultInvalidArgument;
}

// The source must be the same kind of object that began the transaction, since dispatch is chosen
// again from the handle.
ResultCode EndGet(ApiHandle source, uintptr_t transaction, uint32_t flags,
                  const void*, ApiHandle* parcel) {
  if (ParcelWrapper* wrapper = As<ParcelWrapper>(source)) {
    ScopedApiCall in_call;
    return wrapper->EndGet(transaction, flags, parcel);
  }
  if (Router* router = As<Router>(source)) {
    ScopedApiCall in_call;
    return router->EndGet(transaction, flags, parcel);
  }
  return kResultInvalidArgument;
}

// `satisfied_conditions` and `status` are optional. A status record, when given, must be full
// size, just like `conditions`.
ResultCode Trap(ApiHandle portal, const TrapConditions* conditions,
                TrapEventHandler handler, uintptr_t context, uint32_t,
                const void*, uint32_t* satisfied_conditions,
                PortalStatus* status) {
  Router* router = As<Router>(portal);
  if (!router || !handler || !conditions ||
      conditions->size < sizeof(TrapConditions) ||
      (status && status->size < sizeof(PortalStatus))) {
    return kResultInvalidArgument;
  }
  ScopedApiCall in_call;
  return router->AddTrap(*conditions, handler, context, satisfied_conditions,
                         status);
}

// Only parcels can be rejected. A parcel read on this node answers kResultFailedPrecondition and
// files no bad-activity report.
ResultCode Reject(ApiHandle parcel, uintptr_t context, uint32_t, const void*) {
  ParcelWrapper* wrapper = As<ParcelWrapper>(parcel);
  if (!wrapper) return kResultInvalidArgument;
  ScopedApiCall in_call;
  return wrapper->Reject(context);
}

// Builds a Box from a caller-described object. The node supplies the driver that takes ownership
// of a boxed driver handle.
ResultCode BoxEntry(ApiHandle node, const BoxContents* contents, uint32_t,
                    const void*, ApiHandle* box) {
  Node* owner = As<Node>(node);
  if (!owner || !box || !contents || contents->size < sizeof(BoxContents))
    return kResultInvalidArgument;
  // Validation comes first, so an unknown type such as a subparcel answers kResultUnimplemented
  // without allocating anything.
  switch (contents->type) {
    case kBoxContentsDriverObject:
      // Driver handle 0 cannot be boxed; an application object's value is not checked.
      if (!contents->object) return kResultInvalidArgument;
      break;
    case kBoxContentsApplicationObject:
      break;
    default:
      return kResultUnimplemented;
  }
  ScopedApiCall in_call;
  base::RefPtr<ApiObject> made;
  if (contents->type == kBoxContentsDriverObject) {
    made = base::MakeRefCounted<portalnet::Box>(
        OwnedDriverHandle(&owner->driver(), contents->object));
  } else {
    // The serializer and destructor travel as integers in BoxContents and are cast back to
    // function pointers. The box calls the destructor if it is closed still holding the object.
    ApplicationObject object;
    object.object = contents->object;
    object.serializer =
        reinterpret_cast<ApplicationObjectSerializer>(contents->serializer);
    object.destructor =
        reinterpret_cast<ApplicationObjectDestructor>(contents->destructor);
    made = base::MakeRefCounted<portalnet::Box>(object);
  }
  *box = ApiObject::ToHandle(std::move(made));
  return kResultOk;
}

// Describes what `box` holds in `contents`, taking it out unless `peek`.
ResultCode DescribeBox(portalnet::Box& box, bool peek, BoxContents& contents) {
  // A box emptied by an earlier take answers kResultInvalidArgument.
  switch (box.type()) {
    case portalnet::Box::Type::kEmpty:
      return kResultInvalidArgument;
    case portalnet::Box::Type::kDriverObject:
      contents.type = kBoxContentsDriverObject;
      // A peek reports the handle while the box keeps owning it. A take releases ownership, so the
      // caller must close the driver handle.
      contents.object = peek ? box.driver_object().handle()
                             : box.TakeDriverObject().Release();
      contents.serializer = 0;
      contents.destructor = 0;
      return kResultOk;
    case portalnet::Box::Type::kApplicationObject: {
      // A taken application object leaves the box, and so does the duty to call its destructor.
      const ApplicationObject object =
          peek ? box.application_object() : box.TakeApplicationObject();
      contents.type = kBoxContentsApplicationObject;
      contents.object = object.object;
      contents.serializer = reinterpret_cast<uint64_t>(object.serializer);
      contents.destructor = reinterpret_cast<uint64_t>(object.destructor);
      return kResultOk;
    }
    case portalnet::Box::Type::kSubparcel:
      contents.type = kBoxContentsSubparcel;
      // Taken, the subparcel's reference becomes the caller's parcel
      // handle.
      contents.object = peek ? reinterpret_cast<uint64_t>(box.subparcel())
                             : ApiObject::ToHandle(box.TakeSubparcel());
      contents.serializer = 0;
      contents.destructor = 0;
      return kResultOk;
  }
  // Reached only if the box reports a type outside the cases above.
  return kResultInvalidArgument;
}

// Without kUnboxPeek the box handle is released even when DescribeBox fails, so an empty box is
// gone after a non-peek Unbox.
ResultCode Unbox(ApiHandle box_handle, uint32_t flags, const void*,
                 BoxContents* contents) {
  // Checked before the box lookup, so a short record is refused without touching the box.
  if (!contents || contents->size < sizeof(BoxContents))
    return kResultInvalidArgument;
  portalnet::Box* box = As<portalnet::Box>(box_handle);
  if (!box) return kResultInvalidArgument;
  ScopedApiCall in_call;
  const bool peek = flags & kUnboxPeek;
  const ResultCode result = DescribeBox(*box, peek, *contents);
  if (!peek) ApiObject::ReleaseHandle(box_handle);
  return result;
}

// Field order must match NodeTransportApi: the size first, then the entries in declaration order.
// Its size field is what FillNodeTransportApi writes back into the caller's table.
constexpr NodeTransportApi kTable = {
    sizeof(NodeTransportApi),
    &Close,
    &CreateNode,
    &ConnectNode,
    &OpenPortals,
    &MergePortals,
    &QueryPortalStatus,
    &Put,
    &BeginPut,
    &EndPut,
    &Get,
    &BeginGet,
    &EndGet,
    &Trap,
    &Reject,
    &BoxEntry,
    &Unbox,
};

}  // namespace

// The caller's size is only a lower bound, and a larger table is accepted. On refusal the table is
// left as it was.
ResultCode FillNodeTransportApi(NodeTransportApi* table) {
  if (!table || table->size < sizeof(NodeTransportApi))
    return kResultInvalidArgument;
  // Copies exactly sizeof(kTable) bytes, so bytes past that in a larger caller table keep their
  // values and the caller's size field is overwritten.
  std::memcpy(table, &kTable, sizeof(kTable));
  return kResultOk;
}

}  // namespace portalnet
