#include "portalnet/node.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

namespace portalnet {
namespace {

bool Contains(const uint32_t* ids, uint64_t count, uint32_t id) {
  if (!ids || count == 0) return false;
  const std::span<const uint32_t> list(ids, static_cast<size_t>(count));
  return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

LinkFeatures FeaturesFromOptions(const NodeOptions& options) {
  LinkFeatures features = 0;
  if (Contains(options.enabled_features, options.num_enabled_features,
               kLocalIdAllocationFeatureId) &&
      !Contains(options.disabled_features, options.num_disabled_features,
                kLocalIdAllocationFeatureId)) {
    features |= kFeatureLocalIdAllocation;
  }
  return features;
}

Node::Node(NodeType type, const TransportDriver& driver,
           const NodeOptions* options)
    : ApiObject(kKind), type_(type), driver_(driver) {
  if (options) {
    std::memcpy(&options_, options,
                std::min<uint64_t>(options->size, sizeof(NodeOptions)));
  }
  options_.size = sizeof(NodeOptions);
  features_ = FeaturesFromOptions(options_);
}

void Node::AllocateSharedMemory(
    size_t size, base::OnceCallback<void(SharedMemoryObject)> callback) {
  std::move(callback).Run(SharedMemoryObject::Create(driver_, size));
}

}  // namespace portalnet
