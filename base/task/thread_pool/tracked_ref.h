#ifndef BASE_TASK_THREAD_POOL_TRACKED_REF_H_
#define BASE_TASK_THREAD_POOL_TRACKED_REF_H_

// TrackedRef<T>: a counted reference to an owner whose destruction waits
// until every such reference is gone. The owner holds a
// TrackedRefFactory<T> (destroyed first, so it waits before any other
// member goes) and hands out references that other threads (workers)
// keep while they use it.
//
//   class Tracker {
//     TrackedRefFactory<Tracker> tracked_ref_factory_{this};  // last member
//   };
//   TrackedRef<Tracker> ref = tracker.tracked_ref_factory_.GetTrackedRef();

#include <atomic>
#include <cstdint>
#include <utility>

#include "base/check.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/thread_restrictions.h"

namespace base {

template <typename T>
class TrackedRefFactory;

template <typename T>
class TrackedRef {
 public:
  TrackedRef() = default;
  TrackedRef(const TrackedRef& other) : TrackedRef(other.factory_) {}
  TrackedRef(TrackedRef&& other) noexcept
      : factory_(std::exchange(other.factory_, nullptr)) {}
  TrackedRef& operator=(TrackedRef other) noexcept {
    std::swap(factory_, other.factory_);
    return *this;
  }
  ~TrackedRef() {
    if (factory_) factory_->ReleaseRef();
  }

  T* get() const { return factory_ ? factory_->owner_ : nullptr; }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }
  explicit operator bool() const { return factory_ != nullptr; }

 private:
  friend class TrackedRefFactory<T>;
  explicit TrackedRef(TrackedRefFactory<T>* factory) : factory_(factory) {
    if (factory_) factory_->AddRef();
  }

  TrackedRefFactory<T>* factory_ = nullptr;
};

template <typename T>
class TrackedRefFactory {
 public:
  explicit TrackedRefFactory(T* owner) : owner_(owner) { CHECK(owner_); }
  TrackedRefFactory(const TrackedRefFactory&) = delete;
  TrackedRefFactory& operator=(const TrackedRefFactory&) = delete;
  // Waits until every reference handed out has been released.
  ~TrackedRefFactory() {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) != 1) {
      ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow;
      ready_to_destroy_.Wait();
    }
  }

  TrackedRef<T> GetTrackedRef() { return TrackedRef<T>(this); }

 private:
  friend class TrackedRef<T>;

  void AddRef() {
    const int32_t previous = count_.fetch_add(1, std::memory_order_relaxed);
    CHECK(previous > 0);
  }
  void ReleaseRef() {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      ready_to_destroy_.Signal();
    }
  }

  T* const owner_;
  // The factory's own count plus one per reference.
  std::atomic<int32_t> count_{1};
  WaitableEvent ready_to_destroy_;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_TRACKED_REF_H_
