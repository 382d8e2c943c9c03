#ifndef BASE_OBSERVER_LIST_H_
#define BASE_OBSERVER_LIST_H_

// `ObserverList<T>`: an unowned list of observer pointers, walked in
// insertion order, that tolerates additions and removals while it is being
// walked (an observer commonly removes itself from inside its notification).
//
//   ObserverList<Observer> observers;
//   observers.AddObserver(&a);
//   for (Observer& observer : observers) observer.OnChange();
//
// A removal during a walk leaves a null slot, skipped by every walk and
// compacted away when the last walk ends. Under the `kAll` policy a walk
// also reaches observers added during it; under `kExistingOnly` it reaches
// only those present when it began. Adding an observer twice and starting a
// walk while another walk of the same list is live are reported as errors
// and otherwise harmless. An observer must be removed before it is
// destroyed. A list belongs to one sequence and has no lock.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/check.h"
#include "base/containers/list_node.h"
#include "base/notreached.h"

namespace base {

enum class ObserverListPolicy : int32_t {
  kAll = 0,
  kExistingOnly = 1,
};

template <typename ObserverType>
class ObserverList {
 public:
  class Iterator {
   public:
    // The end of every walk.
    Iterator() = default;

    // Starts a walk at the first observer.
    explicit Iterator(ObserverList* list)
        : list_(list),
          limit_(list->policy_ == ObserverListPolicy::kExistingOnly
                     ? list->observers_.size()
                     : std::numeric_limits<size_t>::max()) {
      node_.InsertBefore(&list->live_iterators_);
      if (list->live_iterators_.next() != &node_) {
        // A walk inside a walk of the same list: reported, then allowed.
        ::logging::CheckError::DumpWillBeCheckFailed(
            "!check_reentrancy || reentrancy != "
            "ObserverListReentrancyPolicy::kDisallowReentrancy || "
            "list_.IsOnlyRemainingNode()",
            FROM_HERE);
      }
      SkipNullSlots();
    }

    Iterator(const Iterator&) = delete;
    Iterator& operator=(const Iterator&) = delete;

    ~Iterator() {
      if (!list_) {
        return;
      }
      const ListNode& root = list_->live_iterators_;
      if (root.next() == &node_ && node_.next() == &root) {
        list_->Compact();
      }
      node_.Unlink();
    }

    Iterator& operator++() {
      ++index_;
      SkipNullSlots();
      return *this;
    }

    ObserverType& operator*() const { return *list_->observers_[index_]; }
    ObserverType* operator->() const { return list_->observers_[index_]; }

    // Any iterator compares equal to the end once its walk is over.
    bool operator==(const Iterator& other) const {
      return IsAtEnd() == other.IsAtEnd() &&
             (IsAtEnd() || index_ == other.index_);
    }

   private:
    size_t End() const { return std::min(list_->observers_.size(), limit_); }
    bool IsAtEnd() const { return !list_ || index_ >= End(); }
    void SkipNullSlots() {
      while (index_ < End() && !list_->observers_[index_]) {
        ++index_;
      }
    }

    ListNode node_;
    ObserverList* list_ = nullptr;
    size_t index_ = 0;
    size_t limit_ = 0;
  };

  explicit ObserverList(ObserverListPolicy policy = ObserverListPolicy::kAll)
      : policy_(policy) {}
  ObserverList(const ObserverList&) = delete;
  ObserverList& operator=(const ObserverList&) = delete;
  ~ObserverList() = default;

  void AddObserver(ObserverType* observer) {
    if (!observer) {
      return;
    }
    if (HasObserver(observer)) {
      DUMP_WILL_BE_NOTREACHED() << "Observers can only be added once!";
      return;
    }
    ++observer_count_;
    observers_.push_back(observer);
  }

  void RemoveObserver(const ObserverType* observer) {
    auto it = std::find(observers_.begin(), observers_.end(), observer);
    if (it == observers_.end()) {
      return;
    }
    if (*it) {
      --observer_count_;
    }
    if (!live_iterators_.IsEmptyRoot()) {
      // Walks in progress keep their indexes.
      *it = nullptr;
      return;
    }
    observers_.erase(it);
  }

  bool HasObserver(const ObserverType* observer) const {
    return observer && std::find(observers_.begin(), observers_.end(),
                                 observer) != observers_.end();
  }

  bool empty() const { return observer_count_ == 0; }

  // Removes every null slot, keeping the order of the rest; returns how
  // many were removed.
  size_t Compact() {
    const size_t before = observers_.size();
    std::erase(observers_, nullptr);
    return before - observers_.size();
  }

  Iterator begin() { return Iterator(this); }
  Iterator end() { return Iterator(); }

 private:
  std::vector<ObserverType*> observers_;
  ListNode live_iterators_{ListNode::Root()};
  size_t observer_count_ = 0;
  const ObserverListPolicy policy_;
};

}  // namespace base

#endif  // BASE_OBSERVER_LIST_H_
