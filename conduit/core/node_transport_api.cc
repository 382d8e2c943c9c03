// The process's copy of the node transport's entry points.

#include "portalnet/node_transport_api.h"
#include "base/check.h"
#include "conduit/core/transport_init.h"

namespace conduit::core {

const portalnet::NodeTransportApi& GetNodeTransportApi() {
  static const portalnet::NodeTransportApi* const api = [] {
    auto* table = new portalnet::NodeTransportApi();
    table->size = sizeof(portalnet::NodeTransportApi);
    CHECK(portalnet::FillNodeTransportApi(table) == portalnet::kResultOk);
    return table;
  }();
  return *api;
}

}  // namespace conduit::core
