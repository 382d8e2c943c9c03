#ifndef BASE_OBSERVER_LIST_TYPES_H_
#define BASE_OBSERVER_LIST_TYPES_H_

// `TrackedObserver` is the base of observers that observer lists hold by
// weak pointer, so that an observer destroyed while still listed is seen as
// gone instead of being called. Its weak pointers die before any derived
// part is destroyed.

#include "base/memory/weak_pointer.h"

namespace base {

class TrackedObserver {
 public:
  TrackedObserver(const TrackedObserver&) = delete;
  TrackedObserver& operator=(const TrackedObserver&) = delete;

  WeakPointer<TrackedObserver> GetWeakPointer() const {
    return factory_.GetWeakPointer();
  }

 protected:
  TrackedObserver() : factory_(this) {}
  virtual ~TrackedObserver() = default;

 private:
  WeakPointerFactory<TrackedObserver> factory_;
};

}  // namespace base

#endif  // BASE_OBSERVER_LIST_TYPES_H_
