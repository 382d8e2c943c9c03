#ifndef BASE_FUNCTIONAL_CALLBACK_STATE_H_
#define BASE_FUNCTIONAL_CALLBACK_STATE_H_

// CallbackState: the reference-counted heap record behind every callback.
//
// It holds the routines that run the binding, destroy it and answer the
// cancellation queries; the bound function and arguments live in a derived
// record that only those routines know. The count starts at 1 and is atomic,
// so copies of one repeating callback may be held, run and released on
// different threads; the bound arguments themselves are not guarded.
// Copying a state whose count is below 1 or at INT32_MAX stops the process.

#include <atomic>
#include <cstdint>

namespace base {

class CallbackState {
 public:
  enum class CancelQueryMode : int32_t { kIsCancelled = 0, kMaybeValid = 1 };

  // Type-erased: the callback type casts it back to the exact signature
  // R(CallbackState*, Args&&...) that its binding was made with.
  using InvokeRoutine = void (*)();
  using DestroyRoutine = void (*)(const CallbackState*);
  using CancelQueryRoutine = bool (*)(const CallbackState*, CancelQueryMode);

  CallbackState(const CallbackState&) = delete;
  CallbackState& operator=(const CallbackState&) = delete;

  // Adds a reference for a copy of the callback.
  void AddRef() const;
  // Drops a reference; the last one runs the destroy routine.
  void Release() const;

  bool IsCancelled() const {
    return query_(this, CancelQueryMode::kIsCancelled);
  }
  bool MaybeValid() const { return query_(this, CancelQueryMode::kMaybeValid); }

  InvokeRoutine invoke() const { return invoke_; }
  bool HasOneRef() const {
    return ref_count_.load(std::memory_order_acquire) == 1;
  }

  // For bindings whose receiver cannot disappear: never cancelled, always
  // maybe valid.
  static bool DefaultCancelQuery(const CallbackState*, CancelQueryMode mode);

 protected:
  CallbackState(InvokeRoutine invoke, DestroyRoutine destroy)
      : CallbackState(invoke, destroy, &DefaultCancelQuery) {}
  CallbackState(InvokeRoutine invoke, DestroyRoutine destroy,
                CancelQueryRoutine query)
      : invoke_(invoke), destroy_(destroy), query_(query) {}
  ~CallbackState() = default;

 private:
  mutable std::atomic<int32_t> ref_count_{1};
  InvokeRoutine invoke_;
  DestroyRoutine destroy_;
  CancelQueryRoutine query_;
};

}  // namespace base

#endif  // BASE_FUNCTIONAL_CALLBACK_STATE_H_
