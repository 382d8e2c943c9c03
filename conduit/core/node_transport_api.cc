// The process's copy of the node transport's entry points. The node
// transport does not yet offer its own table; until it does, the entries
// this core needs are bound here to its objects, and the others answer
// unimplemented. `ConnectNode` waits for the node's connection handshake.

#include <mutex>

#include "base/check.h"
#include "portalnet/api_object.h"
#include "portalnet/node.h"
#include "portalnet/router.h"
#include "conduit/core/transport_init.h"

namespace conduit::core {
namespace {

using portalnet::ApiHandle;
using portalnet::ApiObject;
using portalnet::ResultCode;

ResultCode Close(ApiHandle handle, uint32_t, const void*) {
  auto* object = reinterpret_cast<ApiObject*>(handle);
  if (!object) return portalnet::kResultInvalidArgument;
  const ResultCode result = object->Close();
  ApiObject::ReleaseHandle(handle);
  return result;
}

ResultCode CreateNode(const portalnet::TransportDriver* driver, uint32_t flags,
                      const portalnet::NodeOptions* options, ApiHandle* node) {
  if (!portalnet::IsCompleteDriverTable(driver) || !node)
    return portalnet::kResultInvalidArgument;
  const portalnet::NodeType type = (flags & portalnet::kCreateAsBroker)
                                       ? portalnet::NodeType::kBroker
                                       : portalnet::NodeType::kNonBroker;
  *node = ApiObject::ToHandle(
      base::RefPtr<ApiObject>(new portalnet::Node(type, *driver, options)));
  return portalnet::kResultOk;
}

ResultCode ConnectNode(ApiHandle node, portalnet::DriverHandle transport,
                       size_t num_initial_portals, uint32_t, const void*,
                       ApiHandle* portals) {
  if (!ApiObject::As<portalnet::Node>(node) || !transport ||
      num_initial_portals == 0 || !portals) {
    return portalnet::kResultInvalidArgument;
  }
  return portalnet::kResultUnimplemented;
}

ResultCode OpenPortals(ApiHandle node, uint32_t, const void*,
                       ApiHandle* portal0, ApiHandle* portal1) {
  if (!ApiObject::As<portalnet::Node>(node) || !portal0 || !portal1)
    return portalnet::kResultInvalidArgument;
  auto [a, b] = portalnet::Router::CreatePortalPair();
  *portal0 = ApiObject::ToHandle(std::move(a));
  *portal1 = ApiObject::ToHandle(std::move(b));
  return portalnet::kResultOk;
}

ResultCode MergePortals(ApiHandle portal0, ApiHandle portal1, uint32_t,
                        const void*) {
  auto* a = ApiObject::As<portalnet::Router>(portal0);
  auto* b = ApiObject::As<portalnet::Router>(portal1);
  if (!a || !b) return portalnet::kResultInvalidArgument;
  const ResultCode result = a->JoinRoutes(b);
  if (result != portalnet::kResultOk) return result;
  // The routers live on through their bridge; the handles are consumed.
  ApiObject::ReleaseHandle(portal0);
  ApiObject::ReleaseHandle(portal1);
  return portalnet::kResultOk;
}

ResultCode Box(ApiHandle node, const portalnet::BoxContents* contents,
               uint32_t, const void*, ApiHandle* box) {
  auto* owner = ApiObject::As<portalnet::Node>(node);
  if (!owner || !contents || contents->size < sizeof(portalnet::BoxContents) ||
      !box || contents->type != portalnet::kBoxContentsDriverObject ||
      !contents->object) {
    return portalnet::kResultInvalidArgument;
  }
  *box = ApiObject::ToHandle(base::RefPtr<ApiObject>(new portalnet::Box(
      portalnet::OwnedDriverHandle(&owner->driver(), contents->object))));
  return portalnet::kResultOk;
}

ResultCode Unbox(ApiHandle box_handle, uint32_t flags, const void*,
                 portalnet::BoxContents* contents) {
  auto* box = ApiObject::As<portalnet::Box>(box_handle);
  if (!box || !contents || contents->size < sizeof(portalnet::BoxContents))
    return portalnet::kResultInvalidArgument;
  if (box->type() != portalnet::Box::Type::kDriverObject)
    return portalnet::kResultUnimplemented;
  contents->type = portalnet::kBoxContentsDriverObject;
  if (flags & portalnet::kUnboxPeek) {
    contents->object = box->driver_object().handle();
    return portalnet::kResultOk;
  }
  contents->object = box->TakeDriverObject().Release();
  ApiObject::ReleaseHandle(box_handle);
  return portalnet::kResultOk;
}

template <typename... Args>
ResultCode Unimplemented(Args...) {
  return portalnet::kResultUnimplemented;
}

portalnet::NodeTransportApi MakeTable() {
  portalnet::NodeTransportApi api = {};
  api.size = sizeof(api);
  api.Close = &Close;
  api.CreateNode = &CreateNode;
  api.ConnectNode = &ConnectNode;
  api.OpenPortals = &OpenPortals;
  api.MergePortals = &MergePortals;
  api.QueryPortalStatus = &Unimplemented<ApiHandle, uint32_t, const void*,
                                         portalnet::PortalStatus*>;
  api.Put = &Unimplemented<ApiHandle, const void*, size_t, const ApiHandle*,
                           size_t, uint32_t, const void*>;
  api.BeginPut = &Unimplemented<ApiHandle, uint32_t, const void*, void**,
                                size_t*, uintptr_t*>;
  api.EndPut = &Unimplemented<ApiHandle, uintptr_t, size_t, const ApiHandle*,
                              size_t, uint32_t, const void*>;
  api.Get = &Unimplemented<ApiHandle, uint32_t, const void*, void*, size_t*,
                           ApiHandle*, size_t*, ApiHandle*>;
  api.BeginGet = &Unimplemented<ApiHandle, uint32_t, const void*, const void**,
                                size_t*, ApiHandle*, size_t*, uintptr_t*>;
  api.EndGet = &Unimplemented<ApiHandle, uintptr_t, uint32_t, const void*,
                              ApiHandle*>;
  api.Trap = &Unimplemented<ApiHandle, const portalnet::TrapConditions*,
                            portalnet::TrapEventHandler, uintptr_t, uint32_t,
                            const void*, uint32_t*, portalnet::PortalStatus*>;
  api.Reject = &Unimplemented<ApiHandle, uintptr_t, uint32_t, const void*>;
  api.Box = &Box;
  api.Unbox = &Unbox;
  return api;
}

}  // namespace

const portalnet::NodeTransportApi& GetNodeTransportApi() {
  static const portalnet::NodeTransportApi* const api =
      new portalnet::NodeTransportApi(MakeTable());
  CHECK(api->size >= sizeof(portalnet::NodeTransportApi));
  return *api;
}

}  // namespace conduit::core
