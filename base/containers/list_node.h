#ifndef BASE_CONTAINERS_LIST_NODE_H_
#define BASE_CONTAINERS_LIST_NODE_H_

// ListNode: a node of an intrusive doubly linked list, for lists whose
// members link themselves in. A free node has both pointers null. A list is
// a root node made with ListNode::Root(): its pointers point to itself while
// the list is empty, and appending is inserting before the root. Linking a
// node that is already linked stops the process. Not thread-safe.

#include "base/immediate_crash.h"

namespace base {

class ListNode {
 public:
  struct RootTag {};

  ListNode() = default;
  // An empty list.
  explicit ListNode(RootTag) : previous_(this), next_(this) {}
  ListNode(const ListNode&) = delete;
  ListNode& operator=(const ListNode&) = delete;

  static RootTag Root() { return RootTag(); }

  // Links this free node in front of `position`.
  void InsertBefore(ListNode* position) {
    if (previous_ || next_) IMMEDIATE_CRASH();
    next_ = position;
    previous_ = position->previous_;
    position->previous_->next_ = this;
    position->previous_ = this;
  }

  // Joins the neighbours and leaves this node free.
  void Unlink() {
    if (!previous_ || !next_) return;
    previous_->next_ = next_;
    next_->previous_ = previous_;
    previous_ = next_ = nullptr;
  }

  bool IsLinked() const { return next_ != nullptr; }
  // For a root: whether the list is empty.
  bool IsEmptyRoot() const { return next_ == this; }
  ListNode* previous() const { return previous_; }
  ListNode* next() const { return next_; }

 private:
  ListNode* previous_ = nullptr;
  ListNode* next_ = nullptr;
};

}  // namespace base

#endif  // BASE_CONTAINERS_LIST_NODE_H_
