/*
 * Keeps repeating closures in a std::list so that each Subscription can hold a stable iterator to
 * its own node. Add appends a closure and returns a Subscription holding a weak pointer to the
 * list. Subscription::Reset, which the destructor and move-assignment call, reaches Cancel only
 * while the list is still alive. Notify tracks its nesting depth: during a notification Cancel
 * only nulls a node, and the outermost Notify erases the nulled nodes after every closure has run.
 */
#include "base/functional/closure_list.h"

#include <iterator>
#include <utility>

#include "base/check.h"

namespace base {

ClosureList::Subscription::Subscription(Subscription&& other) noexcept
    : list_(std::move(other.list_)), node_(other.node_) {
  // The moved-from subscription must not cancel the node it has handed over.
  other.list_ = nullptr;
}

ClosureList::Subscription& ClosureList::Subscription::operator=(
    Subscription&& other) noexcept {
  if (this != &other) {
    Reset();
    list_ = std::move(other.list_);
    node_ = other.node_;
    other.list_ = nullptr;
  }
  return *this;
}

ClosureList::Subscription::~Subscription() { Reset(); }

void ClosureList::Subscription::Reset() {
  // The weak pointer is taken out first, so a later Reset or the destructor finds nothing to
  // cancel. If the list is already gone, Get gives null and no node is touched.
  WeakPointer<ClosureList> list = std::move(list_);
  list_ = nullptr;
  if (ClosureList* owner = list.Get()) owner->Cancel(node_);
}

ClosureList::ClosureList() = default;

ClosureList::~ClosureList() { CHECK(notify_depth_ == 0); }

ClosureList::Subscription ClosureList::Add(RepeatingClosure closure) {
  nodes_.push_back(std::move(closure));
  return Subscription(weak_factory_.GetWeakPointer(), std::prev(nodes_.end()));
}

void ClosureList::Notify() {
  ++notify_depth_;
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    // The next node is taken first, and the closure copied: it may end its
    // own subscription, which clears the node.
    auto current = it++;
    if (current->is_null()) continue;
    RepeatingClosure closure = *current;
    closure.Run();
  }
  // Nested Notify calls leave pruning to the outermost call, whose loop may still hold iterators
  // to nulled nodes.
  if (--notify_depth_ > 0) return;
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    it = it->is_null() ? nodes_.erase(it) : std::next(it);
  }
}

bool ClosureList::HasClosures() const {
  for (const RepeatingClosure& closure : nodes_) {
    if (!closure.is_null()) return true;
  }
  return false;
}

void ClosureList::Cancel(Nodes::iterator node) {
  if (notify_depth_ > 0) {
    node->Reset();
    return;
  }
  // Outside a notification no loop holds an iterator into the list, so the node can be erased at
  // once.
  nodes_.erase(node);
}

}  // namespace base
