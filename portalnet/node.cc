#include "portalnet/node.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "portalnet/node_link.h"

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
  if (type_ == NodeType::kBroker) own_name_ = MakeRandomName();
}

Node::~Node() = default;

ResultCode Node::Close() {
  DisconnectAll();
  return kResultOk;
}

NodeName Node::OwnName() {
  base::AutoLock hold(lock_);
  return own_name_;
}

NodeName Node::MakeRandomName() const {
  NodeName name;
  driver_.GenerateRandomBytes(sizeof(name), 0, nullptr, &name);
  return name;
}

base::RefPtr<NodeLink> Node::CurrentBrokerLink() {
  base::AutoLock hold(lock_);
  return broker_link_;
}

bool Node::RegisterConnection(const NodeName& name, ConnectionEntry entry) {
  lock_.Acquire();
  for (auto it = connections_.find(name); it != connections_.end();
       it = connections_.find(name)) {
    base::RefPtr<NodeLink> old = it->second.link;
    lock_.Release();
    ForgetLink(old.get());
    lock_.Acquire();
  }
  base::RefPtr<NodeLink> link = entry.link;
  connections_.emplace(name, std::move(entry));
  const bool remote_is_broker = link->remote_type() == NodeType::kBroker;
  if (type_ == NodeType::kBroker || !remote_is_broker) {
    if (remote_is_broker) other_brokers_.try_emplace(name, link);
    lock_.Release();
    return true;
  }

  broker_link_ = link;
  own_name_ = link->local_name();
  auto waiters = std::move(broker_link_waiters_);
  broker_link_waiters_.clear();
  lock_.Release();
  for (auto& waiter : waiters) std::move(waiter).Run(link);
  return true;
}

void Node::ForgetLink(NodeLink* link) {
  bool broker_lost = false;
  base::RefPtr<NodeLink> forgotten;
  {
    base::AutoLock hold(lock_);
    auto it = connections_.find(link->remote_name());
    if (it == connections_.end() || it->second.link.get() != link) return;
    forgotten = std::move(it->second.link);
    connections_.erase(it);
    if (broker_link_.get() == link) {
      broker_link_ = nullptr;
      broker_lost = true;
    } else if (link->remote_type() == NodeType::kBroker) {
      other_brokers_.erase(link->remote_name());
    }
    if (memory_delegate_.get() == link) memory_delegate_ = nullptr;
  }
  forgotten->Deactivate();
  if (broker_lost) DisconnectAll();
}

std::optional<Node::ConnectionEntry> Node::LookUpConnection(
    const NodeName& name) {
  base::AutoLock hold(lock_);
  auto it = connections_.find(name);
  if (it == connections_.end()) return std::nullopt;
  return it->second;
}

base::RefPtr<NodeLink> Node::FindLink(const NodeName& name) {
  base::AutoLock hold(lock_);
  auto it = connections_.find(name);
  return it == connections_.end() ? nullptr : it->second.link;
}

void Node::SetMemoryDelegate(base::RefPtr<NodeLink> link) {
  {
    base::AutoLock hold(lock_);
    std::swap(memory_delegate_, link);
  }
  // The old delegate, if any, is released here, outside the lock.
}

void Node::AllocateSharedBuffer(
    size_t size, base::OnceCallback<void(SharedMemoryObject)> callback) {
  base::RefPtr<NodeLink> delegate;
  {
    base::AutoLock hold(lock_);
    delegate = memory_delegate_;
  }
  if (delegate && size > 0 && size <= UINT32_MAX) {
    delegate->RequestMemory(static_cast<uint32_t>(size), std::move(callback));
    return;
  }
  std::move(callback).Run(SharedMemoryObject::Create(driver_, size));
}

void Node::WhenBrokerLinkReady(
    base::OnceCallback<void(base::RefPtr<NodeLink>)> callback) {
  base::RefPtr<NodeLink> link;
  {
    base::AutoLock hold(lock_);
    if (!broker_link_) {
      broker_link_waiters_.push_back(std::move(callback));
      return;
    }
    link = broker_link_;
  }
  std::move(callback).Run(std::move(link));
}

void Node::DisconnectAll() {
  absl::flat_hash_map<NodeName, ConnectionEntry> connections;
  std::vector<base::OnceCallback<void(base::RefPtr<NodeLink>)>> waiters;
  base::RefPtr<NodeLink> broker;
  base::RefPtr<NodeLink> delegate;
  absl::flat_hash_map<NodeName, base::RefPtr<NodeLink>> brokers;
  {
    base::AutoLock hold(lock_);
    std::swap(connections, connections_);
    std::swap(waiters, broker_link_waiters_);
    std::swap(broker, broker_link_);
    std::swap(delegate, memory_delegate_);
    std::swap(brokers, other_brokers_);
    own_name_ = NodeName();
  }
  for (auto& [name, entry] : connections) entry.link->Deactivate();
  // Waiters are dropped uncalled.
}

bool Node::ForwardRelay(const NodeName& from_node, msg::RelayToNode& relay) {
  base::RefPtr<NodeLink> destination = FindLink(relay.params().destination);
  if (!destination) return true;
  const std::span<uint8_t> inner =
      relay.GetArrayView<uint8_t>(relay.params().data);
  std::vector<OwnedDriverHandle> objects =
      relay.TakeDriverObjects(relay.params().driver_objects);
  msg::RelayedFromNode relayed;
  relayed.params().source = from_node;
  const uint32_t data = relayed.AllocateArray(1, inner.size());
  relayed.params().data = data;
  std::span<uint8_t> copy = relayed.GetArrayView<uint8_t>(data);
  std::copy(inner.begin(), inner.end(), copy.begin());
  relayed.params().driver_objects = relayed.AppendDriverObjects(objects);
  destination->SendMessage(relayed);
  return true;
}

bool Node::ReceiveRelay(msg::RelayedFromNode& relayed) {
  base::RefPtr<NodeLink> source = FindLink(relayed.params().source);
  if (!source) return true;
  return source->DispatchRelayed(relayed);
}

}  // namespace portalnet
