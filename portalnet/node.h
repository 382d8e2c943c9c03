#ifndef PORTALNET_NODE_H_
#define PORTALNET_NODE_H_

// `Node`: one process's place in the node transport, with its driver, its
// options and the features it offers on links. What it holds so far is what
// link memory needs of it; links, names and connections come with the
// nodes' own work.

#include <cstdint>

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "portalnet/api.h"
#include "portalnet/api_object.h"
#include "portalnet/driver_handles.h"
#include "portalnet/link_types.h"

namespace portalnet {

class Node : public ApiObject {
 public:
  static constexpr ApiObjectKind kKind = ApiObjectKind::kNode;

  // `driver` must outlive the node. A missing `options` means all zero.
  Node(NodeType type, const TransportDriver& driver,
       const NodeOptions* options);

  ResultCode Close() override { return kResultOk; }
  bool CanTravelFrom(const Router*) const override { return false; }

  NodeType type() const { return type_; }
  const TransportDriver& driver() const { return driver_; }
  const NodeOptions& options() const { return options_; }
  LinkFeatures features() const { return features_; }

  // Makes a shared-memory region for one of this node's links; an empty
  // object on failure. Runs `callback` before returning.
  void AllocateSharedMemory(size_t size,
                            base::OnceCallback<void(SharedMemoryObject)> callback);

 private:
  const NodeType type_;
  const TransportDriver& driver_;
  NodeOptions options_ = {};
  LinkFeatures features_ = 0;
};

// The features a node with `options` offers.
LinkFeatures FeaturesFromOptions(const NodeOptions& options);

}  // namespace portalnet

#endif  // PORTALNET_NODE_H_
