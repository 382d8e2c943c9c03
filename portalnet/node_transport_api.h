#ifndef PORTALNET_NODE_TRANSPORT_API_H_
#define PORTALNET_NODE_TRANSPORT_API_H_

// The node transport's 16 entry points (`NodeTransportApi`, api.h): the
// only way into nodes, portals, parcels and boxes from outside this
// library. Every entry checks its arguments first and answers 3 (or 11 for
// too many initial portals) without side effects; then it marks the
// calling thread as inside an API call and hands the work to the node, the
// router, the parcel wrapper or the box, whose result passes through.

#include "portalnet/api.h"

namespace portalnet {

// Copies the 136-byte table into `table`, whose size field the caller has
// set; 3 when that size is below 136 or `table` is null.
ResultCode FillNodeTransportApi(NodeTransportApi* table);

}  // namespace portalnet

#endif  // PORTALNET_NODE_TRANSPORT_API_H_
