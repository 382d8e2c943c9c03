/*
 * Keeps the table of this node's links to other nodes, indexed by remote name, along with its
 * broker link, the other brokers it knows, the link that serves memory requests, and the
 * introductions still pending. All of these are guarded by `lock_`. Methods copy or swap what they
 * need under the lock and then make calls, run callbacks and release references with the lock
 * dropped. Links come from `ConnectNode` through the connector, which ends up in
 * `RegisterConnection`, or from broker introductions: `ObtainLink` asks brokers, a broker answers
 * in `HandleIntroductionRequest` and `IntroducePair`, and the receiving node completes things in
 * `AdoptIntroduction` or `RecordIntroductionFailure`. Losing the broker link tears down every
 * link.
 */
#include "portalnet/node.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "base/functional/bind.h"
#include "portalnet/link_transport.h"
#include "portalnet/node_connector.h"
#include "portalnet/node_link.h"
#include "portalnet/node_link_memory.h"
#include "portalnet/router.h"

namespace portalnet {
namespace {

bool Contains(const uint32_t* ids, uint64_t count, uint32_t id) {
  // A null list or a zero count contains nothing.
  if (!ids || count == 0) return false;
  const std::span<const uint32_t> list(ids, static_cast<size_t>(count));
  return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

LinkFeatures FeaturesFromOptions(const NodeOptions& options) {
  LinkFeatures features = 0;
  // A disabled entry wins. Example: when the feature id is listed in both arrays, the result is 0.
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
    // Copies at most the size the caller declares, so a caller with a shorter struct supplies only
    // the fields it knows and the rest keep their defaults. `size` is then set to this build's
    // struct size.
    std::memcpy(&options_, options,
                std::min<uint64_t>(options->size, sizeof(NodeOptions)));
  }
  options_.size = sizeof(NodeOptions);
  features_ = FeaturesFromOptions(options_);
  // A broker names itself. A non-broker gets its name from its broker link in
  // `RegisterConnection`.
  if (type_ == NodeType::kBroker) own_name_ = MakeRandomName();
}

Node::~Node() = default;

ResultCode Node::Close() {
  DisconnectAll();
  return kResultOk;
}

ResultCode Node::ConnectNode(DriverHandle transport, uint32_t flags,
                             std::span<ApiHandle> portals) {
  std::vector<base::RefPtr<Router>> routers;
  routers.reserve(portals.size());
  // Each portal slot receives a handle to a new router before the connection starts, and the
  // connector takes those routers.
  for (ApiHandle& slot : portals) {
    auto router = base::MakeRefCounted<Router>();
    routers.push_back(router);
    slot = ApiObject::ToHandle(std::move(router));
  }
  auto link_transport = base::MakeRefCounted<LinkTransport>(
      OwnedDriverHandle(&driver_, transport));
  auto on_done = base::BindOnce(
      [](base::RefPtr<Node> node, uint32_t flags, base::RefPtr<NodeLink> link) {
        // A non-broker that cannot reach its broker is cut off.
        if (!link && (flags & kConnectToBroker) &&
            node->type() == NodeType::kNonBroker) {
          node->DisconnectAll();
        }
      },
      base::RefPtr<Node>(this), flags);
  const ResultCode result =
      NodeConnector::Start(base::RefPtr<Node>(this), std::move(link_transport),
                           flags, std::move(routers), std::move(on_done));
  if (result != kResultOk) {
    // If the connection cannot start, the handles given out above are released and the slots
    // zeroed, so the caller holds no portal for a failed connection.
    for (ApiHandle& slot : portals) {
      ApiObject::ReleaseHandle(slot);
      slot = 0;
    }
  }
  return result;
}

NodeName Node::OwnName() {
  base::AutoLock hold(lock_);
  return own_name_;
}

NodeName Node::MakeRandomName() const {
  NodeName name;
  // Fills all 16 bytes of the name with random bytes from the driver.
  driver_.GenerateRandomBytes(sizeof(name), 0, nullptr, &name);
  return name;
}

base::RefPtr<NodeLink> Node::CurrentBrokerLink() {
  base::AutoLock hold(lock_);
  return broker_link_;
}

bool Node::RegisterConnection(const NodeName& name, ConnectionEntry entry) {
  lock_.Acquire();
  // An existing link under this name is forgotten first, with the lock dropped during
  // `ForgetLink`. After the lock is taken again the lookup is repeated, because another entry may
  // have been added in the meantime.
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
  // Only a non-broker's link to a broker becomes its broker link; a broker records such a link
  // among its other brokers instead. This always returns true.
  if (type_ == NodeType::kBroker || !remote_is_broker) {
    if (remote_is_broker) other_brokers_.try_emplace(name, link);
    lock_.Release();
    return true;
  }

  broker_link_ = link;
  // The broker link decides this node's name. Waiters queued by `WhenBrokerLinkReady` are taken
  // out and run after the lock is released.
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
  std::vector<NodeName> pending;
  {
    base::AutoLock hold(lock_);
    auto it = connections_.find(link->remote_name());
    // Nothing happens if the name now belongs to a different link, for example one that has
    // already replaced this one.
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
    for (const auto& [name, wait] : pending_introductions_) {
      pending.push_back(name);
    }
  }
  forgotten->Deactivate();
  if (broker_lost) {
    // Without its broker link the node drops every link and fails every pending introduction.
    DisconnectAll();
    return;
  }
  // A broker that is gone will not answer.
  for (const NodeName& name : pending) RecordIntroductionFailure(link, name);
}

std::optional<Node::ConnectionEntry> Node::LookUpConnection(
    const NodeName& name) {
  base::AutoLock hold(lock_);
  auto it = connections_.find(name);
  if (it == connections_.end()) return std::nullopt;
  // Returns a copy, so the caller can use the entry after the lock is released.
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
  // The delegate is used only for sizes from 1 to UINT32_MAX that fit its 32-bit request. Example:
  // size 0, or 2^32, is created directly through the driver.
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
    // Queued until `RegisterConnection` installs a broker link; `DisconnectAll` drops the queue.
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
    // Everything is swapped out under the lock, so the `Deactivate` calls and the releases of the
    // old references happen unlocked. The name is reset to the invalid all-zero value.
    std::swap(connections, connections_);
    std::swap(waiters, broker_link_waiters_);
    std::swap(broker, broker_link_);
    std::swap(delegate, memory_delegate_);
    std::swap(brokers, other_brokers_);
    own_name_ = NodeName();
  }
  for (auto& [name, entry] : connections) entry.link->Deactivate();
  FailPendingIntroductions();
  // Waiters are dropped uncalled.
}

void Node::ObtainLink(const NodeName& name, LinkCallback callback) {
  base::RefPtr<NodeLink> link;
  std::vector<base::RefPtr<NodeLink>> brokers;
  {
    base::AutoLock hold(lock_);
    auto connection = connections_.find(name);
    if (connection != connections_.end()) {
      link = connection->second.link;
    } else {
      // A non-broker asks only its broker. A broker asks every other broker it knows. A node with
      // neither has nobody to ask.
      if (type_ == NodeType::kNonBroker && broker_link_) {
        brokers.push_back(broker_link_);
      } else if (type_ == NodeType::kBroker) {
        for (const auto& [broker_name, broker] : other_brokers_) {
          brokers.push_back(broker);
        }
      }
      auto pending = pending_introductions_.find(name);
      if (brokers.empty()) {
        // Nobody to ask: no link.
      } else if (pending != pending_introductions_.end()) {
        // At most `kMaxIntroductionWaiters` callers wait on one name. Any caller beyond that gets
        // null at once rather than a second request.
        if (pending->second->callbacks.size() < kMaxIntroductionWaiters) {
          // The request is on its way already.
          pending->second->callbacks.push_back(std::move(callback));
          return;
        }
        brokers.clear();
      } else if (pending_introductions_.size() < kMaxPendingIntroductions) {
        // Records each broker asked, so that the name is given up only after all of them have
        // reported failure.
        auto wait = std::make_unique<IntroductionWait>();
        for (const base::RefPtr<NodeLink>& broker : brokers) {
          wait->brokers_awaited.insert(broker->remote_name());
        }
        wait->callbacks.push_back(std::move(callback));
        pending_introductions_.emplace(name, std::move(wait));
      } else {
        brokers.clear();
      }
    }
  }
  if (link) {
    std::move(callback).Run(std::move(link));
    return;
  }
  if (brokers.empty()) {
    std::move(callback).Run(nullptr);
    return;
  }
  // Requests go out after the lock is released, and only for a newly created pending entry.
  for (const base::RefPtr<NodeLink>& broker : brokers) {
    broker->SendIntroductionRequest(name);
  }
}

void Node::HandleIntroductionRequest(base::RefPtr<NodeLink> from,
                                     const NodeName& for_node) {
  std::optional<ConnectionEntry> target = LookUpConnection(for_node);
  if (!target) {
    // The target is not linked yet: obtain it first and retry, so the retry finds it in the
    // connection table. If that fails, the requester is told.
    ObtainLink(for_node,
               base::BindOnce(
                   [](base::RefPtr<Node> self, base::RefPtr<NodeLink> from,
                      NodeName for_node, base::RefPtr<NodeLink> link) {
                     if (link) {
                       self->HandleIntroductionRequest(std::move(from),
                                                       for_node);
                     } else {
                       from->SendIntroductionFailed(for_node);
                     }
                   },
                   base::RefPtr<Node>(this), from, for_node));
    return;
  }
  // The target counts as a broker when its entry's link is the same as its broker link.
  const bool target_is_broker = target->link == target->broker;
  const bool requestor_is_broker = from->remote_type() == NodeType::kBroker;
  // Brokers do not introduce brokers; say so, or the requestor would
  // wait for ever.
  if (target_is_broker && requestor_is_broker) {
    from->SendIntroductionFailed(for_node);
    return;
  }
  if (!target_is_broker && target->broker && !requestor_is_broker &&
      target->broker->link_side() == LinkSide::kB) {
    // The target belongs to another broker, and of the two brokers the
    // one on side A introduces.
    msg::IndirectIntroductionRequest request;
    request.params().source_name = from->remote_name();
    request.params().target_name = target->link->remote_name();
    target->broker->SendMessage(request);
    return;
  }
  // The target is a direct client of this broker, or this broker is the side-A end toward the
  // target's broker, so this node makes the introduction itself.
  IntroducePair(std::move(from), std::move(target->link));
}

bool Node::HandleIndirectIntroductionRequest(base::RefPtr<NodeLink> from,
                                             const NodeName& our_node,
                                             const NodeName& their_node) {
  std::optional<ConnectionEntry> theirs = LookUpConnection(their_node);
  if (!theirs) {
    // Like `HandleIntroductionRequest`, this obtains the missing node and retries. On failure it
    // notifies `our_node`, if that node is still linked. Every path returns true.
    ObtainLink(
        their_node,
        base::BindOnce(
            [](base::RefPtr<Node> self, base::RefPtr<NodeLink> from,
               NodeName our_node, NodeName their_node,
               base::RefPtr<NodeLink> link) {
              if (link) {
                self->HandleIndirectIntroductionRequest(std::move(from),
                                                        our_node, their_node);
                return;
              }
              if (base::RefPtr<NodeLink> ours = self->FindLink(our_node)) {
                ours->SendIntroductionFailed(their_node);
              }
            },
            base::RefPtr<Node>(this), from, our_node, their_node));
    return true;
  }
  std::optional<ConnectionEntry> ours = LookUpConnection(our_node);
  if (!ours) {
    // Our node is gone, so the other side is told that its introduction failed.
    theirs->link->SendIntroductionFailed(our_node);
    return true;
  }
  IntroducePair(std::move(ours->link), std::move(theirs->link));
  return true;
}

void Node::IntroducePair(base::RefPtr<NodeLink> first,
                         base::RefPtr<NodeLink> second) {
  const NodeName a = first->remote_name();
  const NodeName b = second->remote_name();
  // The pair is ordered so that (a, b) and (b, a) give one key, and a second request for the same
  // pair is ignored while the first is in progress.
  const std::pair<NodeName, NodeName> key =
      a < b ? std::pair(a, b) : std::pair(b, a);
  {
    base::AutoLock hold(lock_);
    if (!introductions_in_progress_.insert(key).second) return;
  }
  MappedSharedMemory buffer = NodeLinkMemory::AllocatePrimaryBuffer(driver_);
  SharedMemoryObject duplicate;
  if (buffer.is_valid()) duplicate = buffer.memory.Clone();
  // Without a buffer or a transport for both nodes nothing is sent: the
  // requestors keep waiting until their broker link fails.
  auto [for_first, for_second] =
      duplicate.is_valid()
          ? LinkTransport::CreatePair(driver_, &first->transport(),
                                      &second->transport())
          : std::pair<base::RefPtr<LinkTransport>,
                      base::RefPtr<LinkTransport>>();
  if (for_first) {
    // The first node takes side A and a copy of the buffer handle; the second takes side B and the
    // original. Each learns the other's type, version and features.
    first->SendIntroduce(b, LinkSide::kA, second->remote_type(),
                         second->remote_protocol_version(),
                         second->remote_features(), std::move(for_first),
                         std::move(duplicate));
    second->SendIntroduce(a, LinkSide::kB, first->remote_type(),
                          first->remote_protocol_version(),
                          first->remote_features(), std::move(for_second),
                          std::move(buffer.memory));
  }
  // Drops this node's own mapping of the buffer that both nodes now share, then clears the key so
  // that the pair can be introduced again later.
  buffer.mapping.Reset();
  base::AutoLock hold(lock_);
  introductions_in_progress_.erase(key);
}

void Node::AdoptIntroduction(base::RefPtr<NodeLink> from_broker,
                             const NodeName& name, LinkSide side,
                             NodeType remote_type, uint32_t remote_version,
                             LinkFeatures remote_features,
                             base::RefPtr<LinkTransport> transport,
                             base::RefPtr<NodeLinkMemory> memory) {
  // The link is created deferred and activated only after it is registered, so any message it
  // delivers finds its entry in the table.
  base::RefPtr<NodeLink> link =
      NodeLink::CreateDeferred({.node = base::RefPtr<Node>(this),
                                .link_side = side,
                                .local_name = from_broker->local_name(),
                                .remote_name = name,
                                .remote_type = remote_type,
                                .remote_protocol_version = remote_version,
                                .remote_features = remote_features,
                                .transport = std::move(transport),
                                .memory = std::move(memory)});
  std::unique_ptr<IntroductionWait> wait;
  {
    base::AutoLock hold(lock_);
    // Too late (the broker is gone) or a duplicate: the new link is
    // dropped, which closes its transport.
    if (type_ == NodeType::kNonBroker && !broker_link_) return;
    // An existing entry for the name wins, and the new link is dropped.
    if (!connections_.try_emplace(name, ConnectionEntry{link, from_broker})
             .second) {
      return;
    }
    auto pending = pending_introductions_.find(name);
    if (pending != pending_introductions_.end()) {
      wait = std::move(pending->second);
      pending_introductions_.erase(pending);
    }
  }
  link->Activate();
  if (!wait) return;
  // Every caller waiting on this name receives the new link.
  for (LinkCallback& callback : wait->callbacks) std::move(callback).Run(link);
}

void Node::RecordIntroductionFailure(NodeLink* from_broker,
                                     const NodeName& name) {
  std::unique_ptr<IntroductionWait> wait;
  {
    base::AutoLock hold(lock_);
    auto pending = pending_introductions_.find(name);
    if (pending == pending_introductions_.end()) return;
    // Example: brokers X and Y were asked. A failure from X leaves the wait open; a later failure
    // from Y fails all its callbacks with null.
    pending->second->brokers_awaited.erase(from_broker->remote_name());
    if (!pending->second->brokers_awaited.empty()) return;
    wait = std::move(pending->second);
    pending_introductions_.erase(pending);
  }
  for (LinkCallback& callback : wait->callbacks) {
    std::move(callback).Run(nullptr);
  }
}

void Node::FailPendingIntroductions() {
  absl::flat_hash_map<NodeName, std::unique_ptr<IntroductionWait>> pending;
  {
    base::AutoLock hold(lock_);
    // Swapped out so that the callbacks run unlocked. Each of them receives null.
    std::swap(pending, pending_introductions_);
  }
  for (auto& [name, wait] : pending) {
    for (LinkCallback& callback : wait->callbacks) {
      std::move(callback).Run(nullptr);
    }
  }
}

bool Node::ForwardRelay(const NodeName& from_node, msg::RelayToNode& relay) {
  base::RefPtr<NodeLink> destination = FindLink(relay.params().destination);
  // When the destination is unknown the relay is dropped, yet the message still counts as handled.
  if (!destination) return true;
  const std::span<uint8_t> inner =
      relay.GetArrayView<uint8_t>(relay.params().data);
  std::vector<OwnedDriverHandle> objects =
      relay.TakeDriverObjects(relay.params().driver_objects);
  // Rebuilds the message for the destination, stamped with the sender's name. The bytes are copied
  // and the driver objects are moved over.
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
  // When the source is unknown the message is dropped. Otherwise the source's link dispatches it
  // as if it had arrived directly from that node.
  if (!source) return true;
  return source->DispatchRelayed(relayed);
}

}  // namespace portalnet
