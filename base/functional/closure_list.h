#ifndef BASE_FUNCTIONAL_CLOSURE_LIST_H_
#define BASE_FUNCTIONAL_CLOSURE_LIST_H_

// ClosureList: repeating closures that one owner runs together, each added
// with a subscription that takes it out again when destroyed.
//
//   ClosureList list;
//   ClosureList::Subscription sub = list.Add(BindRepeating(&OnEvent));
//   list.Notify();  // Runs OnEvent.
//
// Closures run in the order they were added. A closure may add closures
// (they run in the same notification when reached) and end subscriptions,
// its own included; ending one during a notification only clears its
// closure, and the node goes after the outermost notification. A
// subscription may outlive its list. Destroying a list while it notifies is
// a fatal check. Not thread-safe.

#include <list>

#include "base/functional/callback.h"
#include "base/memory/weak_pointer.h"

namespace base {

class ClosureList {
 private:
  using Nodes = std::list<RepeatingClosure>;

 public:
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

    // Ends the subscription now.
    void Reset();

   private:
    friend class ClosureList;
    Subscription(WeakPointer<ClosureList> list, Nodes::iterator node)
        : list_(std::move(list)), node_(node) {}

    WeakPointer<ClosureList> list_;
    Nodes::iterator node_;
  };

  ClosureList();
  ClosureList(const ClosureList&) = delete;
  ClosureList& operator=(const ClosureList&) = delete;
  ~ClosureList();

  [[nodiscard]] Subscription Add(RepeatingClosure closure);

  // Runs every closure still subscribed.
  void Notify();

  // Whether any subscribed closure is left.
  bool HasClosures() const;

 private:
  void Cancel(Nodes::iterator node);

  Nodes nodes_;
  int notify_depth_ = 0;
  WeakPointerFactory<ClosureList> weak_factory_{this};
};

}  // namespace base

#endif  // BASE_FUNCTIONAL_CLOSURE_LIST_H_
