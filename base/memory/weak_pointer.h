#ifndef BASE_MEMORY_WEAK_POINTER_H_
#define BASE_MEMORY_WEAK_POINTER_H_

// Weak pointers: an object keeps a `WeakPointerFactory`, hands out
// `WeakPointer`s, and every pointer handed out yields null once the factory
// is destroyed or invalidated.
//
//   class Worker {
//    public:
//     void Start() { Post(Bind(&Worker::Done, factory_.GetWeakPointer())); }
//    private:
//     WeakPointerFactory<Worker> factory_{this};  // Last member.
//   };
//
// Weak pointers may be copied, moved and destroyed on any thread, but must
// be dereferenced only on the sequence that owns the factory: checking and
// using are not one atomic step.

#include <utility>

#include "base/atomic_ref_count.h"
#include "base/synchronization/atomic_flag.h"

namespace base {

namespace internal {

// The record shared by one family of weak references: a count of its
// holders and the mark that the family was invalidated. Freed by the last
// holder.
class WeakRefFlag {
 public:
  // Returns a new flag with count 1 (the creator's reference).
  static WeakRefFlag* Create();

  void AddRef() { ref_count_.Increment(); }
  void Release();

  void Invalidate() { invalidated_.Set(); }
  bool IsValid() const { return !invalidated_.IsSet(); }
  bool HasOneRef() const { return ref_count_.IsOne(); }

 private:
  WeakRefFlag() = default;

  AtomicRefCount ref_count_;
  AtomicFlag invalidated_;
};

// One reference on a flag, or none.
class WeakRef {
 public:
  WeakRef() = default;
  explicit WeakRef(WeakRefFlag* adopted) : flag_(adopted) {}
  WeakRef(const WeakRef& other);
  WeakRef(WeakRef&& other) noexcept
      : flag_(std::exchange(other.flag_, nullptr)) {}
  WeakRef& operator=(const WeakRef& other);
  WeakRef& operator=(WeakRef&& other) noexcept;
  ~WeakRef();

  bool IsValid() const { return flag_ && flag_->IsValid(); }
  // Valid answers for a caller on another sequence: false only when the
  // reference is certainly dead.
  bool MaybeValid() const { return IsValid(); }

 private:
  WeakRefFlag* flag_ = nullptr;
};

// Holds the current flag of a family; invalidating replaces it.
class WeakRefOwner {
 public:
  WeakRefOwner();
  WeakRefOwner(const WeakRefOwner&) = delete;
  WeakRefOwner& operator=(const WeakRefOwner&) = delete;
  ~WeakRefOwner();

  WeakRef GetRef() const;
  // Every reference handed out so far becomes invalid; later ones are valid.
  void InvalidateAndRenew();
  // True while a reference taken since the last invalidation is alive.
  bool HasRefs() const { return !flag_->HasOneRef(); }

 private:
  WeakRefFlag* flag_;
};

}  // namespace internal

template <typename T>
class WeakPointerFactory;

template <typename T>
class WeakPointer {
 public:
  WeakPointer() = default;
  WeakPointer(std::nullptr_t) {}
  WeakPointer(const WeakPointer&) = default;
  WeakPointer& operator=(const WeakPointer&) = default;
  // The source becomes invalid, whatever object pointer it still holds.
  WeakPointer(WeakPointer&& other) noexcept = default;
  WeakPointer& operator=(WeakPointer&& other) noexcept = default;

  // The object, or null once the factory is gone or invalidated.
  T* Get() const { return ref_.IsValid() ? ptr_ : nullptr; }
  T* operator->() const { return Get(); }
  T& operator*() const { return *Get(); }
  explicit operator bool() const { return Get() != nullptr; }

  bool MaybeValid() const { return ref_.MaybeValid(); }
  bool WasInvalidated() const { return ptr_ && !ref_.IsValid(); }

 private:
  friend class WeakPointerFactory<T>;
  WeakPointer(internal::WeakRef ref, T* ptr)
      : ref_(std::move(ref)), ptr_(ptr) {}

  internal::WeakRef ref_;
  T* ptr_ = nullptr;
};

template <typename T>
class WeakPointerFactory {
 public:
  explicit WeakPointerFactory(T* object) : object_(object) {}
  WeakPointerFactory(const WeakPointerFactory&) = delete;
  WeakPointerFactory& operator=(const WeakPointerFactory&) = delete;
  // The object pointer is cleared before the owner invalidates its flag.
  ~WeakPointerFactory() { object_ = nullptr; }

  WeakPointer<T> GetWeakPointer() const {
    return WeakPointer<T>(owner_.GetRef(), object_);
  }
  void InvalidateWeakPointers() { owner_.InvalidateAndRenew(); }
  bool HasWeakPointers() const { return object_ && owner_.HasRefs(); }

 private:
  internal::WeakRefOwner owner_;
  T* object_;
};

}  // namespace base

#endif  // BASE_MEMORY_WEAK_POINTER_H_
