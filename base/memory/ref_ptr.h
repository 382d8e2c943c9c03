#ifndef BASE_MEMORY_REF_PTR_H_
#define BASE_MEMORY_REF_PTR_H_

// RefPtr<T>: a shared reference to an object that keeps its own count and
// offers AddRef() and Release() (Release destroys it when the count reaches
// 0). Copying adds a reference, moving transfers it, destruction drops it.
// Objects whose count starts at 0 are adopted by the first RefPtr made from
// them:
//
//   RefPtr<Runner> runner = MakeRefCounted<Runner>(args...);
//
// The pointer itself is not thread-safe; the count usually is.

#include <cstddef>
#include <utility>

namespace base {

template <typename T>
class RefPtr {
 public:
  constexpr RefPtr() = default;
  constexpr RefPtr(std::nullptr_t) {}  // NOLINT: null converts implicitly.
  // Adds a reference to `object` (may be null).
  RefPtr(T* object) : ptr_(object) {  // NOLINT: raw pointers convert.
    if (ptr_) ptr_->AddRef();
  }
  RefPtr(const RefPtr& other) : RefPtr(other.ptr_) {}
  RefPtr(RefPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  template <typename U>
  RefPtr(const RefPtr<U>& other) : RefPtr(other.get()) {}  // NOLINT
  template <typename U>
  RefPtr(RefPtr<U>&& other) noexcept  // NOLINT
      : ptr_(other.release()) {}
  ~RefPtr() { reset(); }

  RefPtr& operator=(RefPtr other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }

  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  T& operator*() const { return *ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

  // Drops the reference held, if any.
  void reset() {
    if (T* old = std::exchange(ptr_, nullptr)) old->Release();
  }
  // Gives up the reference without dropping it; the caller owns it now.
  [[nodiscard]] T* release() { return std::exchange(ptr_, nullptr); }

  friend bool operator==(const RefPtr& a, const RefPtr& b) {
    return a.ptr_ == b.ptr_;
  }
  friend bool operator==(const RefPtr& a, std::nullptr_t) { return !a.ptr_; }

 private:
  T* ptr_ = nullptr;
};

template <typename T, typename... Args>
RefPtr<T> MakeRefCounted(Args&&... args) {
  return RefPtr<T>(new T(std::forward<Args>(args)...));
}

}  // namespace base

#endif  // BASE_MEMORY_REF_PTR_H_
