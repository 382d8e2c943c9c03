#ifndef BASE_FUNCTIONAL_CALLBACK_H_
#define BASE_FUNCTIONAL_CALLBACK_H_

// OnceCallback<R(Args...)> and RepeatingCallback<R(Args...)>: a function with
// arguments bound ahead of time (see base/functional/bind.h), held as one
// pointer to a shared CallbackState. A null pointer is an unset callback.
//
// A once-callback is move-only and running it consumes it:
//   std::move(cb).Run(args...);
// A repeating callback may be copied (copies share the state) and run any
// number of times. Running an unset callback stops the process. A closure
// takes no arguments and returns nothing.
//
// IsCancelled() and MaybeValid() ask the binding whether it can still do
// anything: a callback bound to a method through a weak pointer is cancelled
// once the weak pointer is null or invalidated.

#include <cstddef>
#include <utility>

#include "base/functional/callback_state.h"
#include "base/immediate_crash.h"

namespace base {

template <typename Signature>
class OnceCallback;
template <typename Signature>
class RepeatingCallback;

using OnceClosure = OnceCallback<void()>;
using RepeatingClosure = RepeatingCallback<void()>;

namespace internal {

// Shared by both callback kinds: ownership of one reference to the state.
class CallbackBase {
 public:
  bool is_null() const { return state_ == nullptr; }
  explicit operator bool() const { return state_ != nullptr; }

  // Releases the state and leaves this callback unset.
  void Reset() {
    if (CallbackState* state = std::exchange(state_, nullptr)) state->Release();
  }

  // Asking an unset callback is a caller's bug.
  bool IsCancelled() const {
    if (!state_) IMMEDIATE_CRASH();
    return state_->IsCancelled();
  }
  bool MaybeValid() const {
    if (!state_) IMMEDIATE_CRASH();
    return state_->MaybeValid();
  }

  // For tests and the few owners that must know the binding is shared.
  const CallbackState* state_for_testing() const { return state_; }

 protected:
  CallbackBase() = default;
  explicit CallbackBase(CallbackState* state) : state_(state) {}
  CallbackBase(const CallbackBase& other) : state_(other.state_) {
    if (state_) state_->AddRef();
  }
  CallbackBase& operator=(const CallbackBase& other) {
    if (other.state_) other.state_->AddRef();
    CallbackState* old = std::exchange(state_, other.state_);
    if (old) old->Release();
    return *this;
  }
  CallbackBase(CallbackBase&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)) {}
  CallbackBase& operator=(CallbackBase&& other) noexcept {
    if (this != &other) {
      CallbackState* old = std::exchange(state_, other.state_);
      other.state_ = nullptr;
      if (old) old->Release();
    }
    return *this;
  }
  ~CallbackBase() { Reset(); }

  CallbackState* state_ = nullptr;
};

// Releases a state when a once-run returns, whatever it returns.
class ScopedStateRelease {
 public:
  explicit ScopedStateRelease(CallbackState* state) : state_(state) {}
  ScopedStateRelease(const ScopedStateRelease&) = delete;
  ScopedStateRelease& operator=(const ScopedStateRelease&) = delete;
  ~ScopedStateRelease() { state_->Release(); }

 private:
  CallbackState* state_;
};

}  // namespace internal

template <typename R, typename... Args>
class OnceCallback<R(Args...)> : public internal::CallbackBase {
 public:
  using RunType = R(Args...);
  using PolymorphicInvoke = R (*)(CallbackState*, Args&&...);

  OnceCallback() = default;
  OnceCallback(std::nullptr_t) {}  // NOLINT: null converts implicitly.
  // Adopts the reference that `state` was created with.
  explicit OnceCallback(CallbackState* state) : CallbackBase(state) {}
  OnceCallback(OnceCallback&&) noexcept = default;
  OnceCallback& operator=(OnceCallback&&) noexcept = default;
  OnceCallback(const OnceCallback&) = delete;
  OnceCallback& operator=(const OnceCallback&) = delete;

  // A repeating callback may stand wherever a once-callback is expected.
  OnceCallback(RepeatingCallback<RunType> other)  // NOLINT
      : CallbackBase(std::move(other)) {}

  R Run(Args... args) && {
    CallbackState* state = std::exchange(state_, nullptr);
    if (!state) IMMEDIATE_CRASH();
    internal::ScopedStateRelease release(state);
    auto invoke = reinterpret_cast<PolymorphicInvoke>(state->invoke());
    return invoke(state, std::forward<Args>(args)...);
  }
  // Running a once-callback through an lvalue would leave a consumed
  // callback behind silently; write std::move(cb).Run().
  R Run(Args... args) & = delete;
};

template <typename R, typename... Args>
class RepeatingCallback<R(Args...)> : public internal::CallbackBase {
 public:
  using RunType = R(Args...);
  using PolymorphicInvoke = R (*)(CallbackState*, Args&&...);

  RepeatingCallback() = default;
  RepeatingCallback(std::nullptr_t) {}  // NOLINT: null converts implicitly.
  explicit RepeatingCallback(CallbackState* state) : CallbackBase(state) {}
  RepeatingCallback(const RepeatingCallback&) = default;
  RepeatingCallback& operator=(const RepeatingCallback&) = default;
  RepeatingCallback(RepeatingCallback&&) noexcept = default;
  RepeatingCallback& operator=(RepeatingCallback&&) noexcept = default;

  bool operator==(const RepeatingCallback& other) const {
    return state_ == other.state_;
  }

  R Run(Args... args) const& {
    CallbackState* state = state_;
    if (!state) IMMEDIATE_CRASH();
    auto invoke = reinterpret_cast<PolymorphicInvoke>(state->invoke());
    return invoke(state, std::forward<Args>(args)...);
  }
  // Running an rvalue consumes it like a once-callback.
  R Run(Args... args) && {
    CallbackState* state = std::exchange(state_, nullptr);
    if (!state) IMMEDIATE_CRASH();
    internal::ScopedStateRelease release(state);
    auto invoke = reinterpret_cast<PolymorphicInvoke>(state->invoke());
    return invoke(state, std::forward<Args>(args)...);
  }

 private:
  friend class OnceCallback<RunType>;
};

}  // namespace base

#endif  // BASE_FUNCTIONAL_CALLBACK_H_
