#ifndef CONDUIT_PUBLIC_CPP_SYSTEM_HANDLE_H_
#define CONDUIT_PUBLIC_CPP_SYSTEM_HANDLE_H_

// `Handle`: a system handle held by value, not owned. `ScopedHandleBase<T>`:
// the owner of one handle of type T, which releases it once, on
// destruction, reset or move-assignment, unless it is 0. T is a `Handle`
// (or a subclass), closed with `CloseConduitHandle`, or another handle type
// with its own `CloseOwnedConduitHandle` overload beside it. Owners are
// movable, not copyable, and used by one thread at a time.

#include <cstdint>
#include <utility>

#include "conduit/public/c/system/types.h"

namespace conduit {

class Handle {
 public:
  Handle() = default;
  explicit Handle(SystemHandle value) : value_(value) {}

  bool is_valid() const { return value_ != kInvalidSystemHandle; }
  SystemHandle value() const { return value_; }
  SystemHandle* mutable_value() { return &value_; }
  void set_value(SystemHandle value) { value_ = value; }

  // Closes the handle through `CloseConduitHandle`; the result of the close.
  SystemResult Close();

  // Satisfied and satisfiable signals; both 0 when the query fails.
  SystemSignalsState QuerySignalsState() const;

  friend bool operator==(const Handle& a, const Handle& b) {
    return a.value_ == b.value_;
  }

 private:
  SystemHandle value_ = kInvalidSystemHandle;
};

// Closes `handle` through `CloseConduitHandle` when it is not 0 and clears
// it.
void CloseOwnedConduitHandle(Handle& handle);

template <typename HandleType>
class ScopedHandleBase {
 public:
  ScopedHandleBase() = default;
  explicit ScopedHandleBase(HandleType handle) : handle_(handle) {}
  ScopedHandleBase(ScopedHandleBase&& other) noexcept
      : handle_(other.release()) {}
  ScopedHandleBase& operator=(ScopedHandleBase&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ScopedHandleBase(const ScopedHandleBase&) = delete;
  ScopedHandleBase& operator=(const ScopedHandleBase&) = delete;
  ~ScopedHandleBase() { CloseOwnedConduitHandle(handle_); }

  const HandleType& get() const { return handle_; }
  const HandleType* operator->() const { return &handle_; }
  bool is_valid() const { return handle_.is_valid(); }

  // Gives the handle up without closing it.
  [[nodiscard]] HandleType release() {
    return std::exchange(handle_, HandleType());
  }

  // Closes the held handle and keeps `handle`.
  void reset(HandleType handle = HandleType()) {
    CloseOwnedConduitHandle(handle_);
    handle_ = handle;
  }

 private:
  HandleType handle_;
};

using ScopedHandle = ScopedHandleBase<Handle>;

template <typename HandleType>
ScopedHandleBase<HandleType> MakeScopedHandle(HandleType handle) {
  return ScopedHandleBase<HandleType>(handle);
}

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_SYSTEM_HANDLE_H_
