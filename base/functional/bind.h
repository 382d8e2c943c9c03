#ifndef BASE_FUNCTIONAL_BIND_H_
#define BASE_FUNCTIONAL_BIND_H_

// BindOnce / BindRepeating: make a callback from a function and the leading
// arguments to pass it; the remaining parameters become the callback's
// run-time arguments.
//
//   int Add(int a, int b);
//   OnceCallback<int(int)> cb = BindOnce(&Add, 1);
//   std::move(cb).Run(2);  // 3
//
// The function may be a function pointer, a method pointer followed by its
// receiver (a raw pointer, or a weak pointer: see below), a lambda or other
// callable object with one operator(), or another callback. Bound arguments
// are stored by value (decayed); a once-callback moves them into the call, a
// repeating one passes them as lvalues.
//
// A method bound to a weak receiver (any type that IsWeakReceiver<> marks)
// (WeakPointer) must return void: once the receiver is gone the call does
// nothing, and the callback reports itself cancelled.

#include <cstddef>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/functional/callback.h"
#include "base/memory/weak_pointer.h"

namespace base {

// True for weak-pointer types: such a receiver is tested (operator bool,
// Get()) before the call, and answers MaybeValid().
template <typename T>
struct IsWeakReceiver : std::false_type {};
template <typename T>
struct IsWeakReceiver<WeakPointer<T>> : std::true_type {};

namespace internal {

template <typename... Ts>
struct TypeList {};

// The signature a functor is called with, and whether it is a method (its
// receiver is then the first parameter).
template <typename F, typename = void>
struct FunctorTraits;

template <typename R, typename... Args>
struct FunctorTraits<R (*)(Args...)> {
  using ReturnType = R;
  using Params = TypeList<Args...>;
  static constexpr bool kIsMethod = false;
};

template <typename R, typename C, typename... Args>
struct FunctorTraits<R (C::*)(Args...)> {
  using ReturnType = R;
  using Params = TypeList<C*, Args...>;
  static constexpr bool kIsMethod = true;
};

template <typename R, typename C, typename... Args>
struct FunctorTraits<R (C::*)(Args...) const> {
  using ReturnType = R;
  using Params = TypeList<const C*, Args...>;
  static constexpr bool kIsMethod = true;
};

template <typename R, typename C, typename... Args>
struct CallOperatorTraits {
  using ReturnType = R;
  using Params = TypeList<Args...>;
  static constexpr bool kIsMethod = false;
};

template <typename T>
struct CallOperator;
template <typename R, typename C, typename... Args>
struct CallOperator<R (C::*)(Args...)> : CallOperatorTraits<R, C, Args...> {};
template <typename R, typename C, typename... Args>
struct CallOperator<R (C::*)(Args...) const>
    : CallOperatorTraits<R, C, Args...> {};

template <typename F>
struct FunctorTraits<F, std::void_t<decltype(&F::operator())>>
    : CallOperator<decltype(&F::operator())> {};

template <typename R, typename... Args>
struct FunctorTraits<OnceCallback<R(Args...)>> {
  using ReturnType = R;
  using Params = TypeList<Args...>;
  static constexpr bool kIsMethod = false;
};

template <typename R, typename... Args>
struct FunctorTraits<RepeatingCallback<R(Args...)>> {
  using ReturnType = R;
  using Params = TypeList<Args...>;
  static constexpr bool kIsMethod = false;
};

// Drops the first N types of a list.
template <size_t N, typename List>
struct DropTypes;
template <typename List>
struct DropTypes<0, List> {
  using Type = List;
};
template <size_t N, typename First, typename... Rest>
requires(N > 0) struct DropTypes<N, TypeList<First, Rest...>> {
  using Type = typename DropTypes<N - 1, TypeList<Rest...>>::Type;
};

template <typename R, typename List>
struct MakeRunType;
template <typename R, typename... Args>
struct MakeRunType<R, TypeList<Args...>> {
  using Type = R(Args...);
};

template <typename T>
struct IsOnceCallback : std::false_type {};
template <typename S>
struct IsOnceCallback<OnceCallback<S>> : std::true_type {};
template <typename T>
struct IsRepeatingCallback : std::false_type {};
template <typename S>
struct IsRepeatingCallback<RepeatingCallback<S>> : std::true_type {};

template <typename F, typename... Args>
decltype(auto) InvokeFunctor(F&& functor, Args&&... args) {
  using Plain = std::decay_t<F>;
  if constexpr (IsOnceCallback<Plain>::value) {
    return std::move(functor).Run(std::forward<Args>(args)...);
  } else if constexpr (IsRepeatingCallback<Plain>::value) {
    return functor.Run(std::forward<Args>(args)...);
  } else {
    return std::invoke(std::forward<F>(functor), std::forward<Args>(args)...);
  }
}

template <typename Functor, typename... Bound>
class BindState;

template <bool kIsMethod, typename... Bound>
struct HasWeakReceiver : std::false_type {};
template <typename First, typename... Rest>
struct HasWeakReceiver<true, First, Rest...> : IsWeakReceiver<First> {};

template <typename Functor, typename... Bound>
class BindState final : public CallbackState {
 public:
  static constexpr bool kWeak =
      HasWeakReceiver<FunctorTraits<Functor>::kIsMethod, Bound...>::value;

  template <typename F, typename... A>
  BindState(InvokeRoutine invoke, F&& functor, A&&... bound)
      : CallbackState(invoke, &Destroy, &Query),
        functor_(std::forward<F>(functor)),
        bound_(std::forward<A>(bound)...) {}

  // Once: the functor and the bound arguments are moved into the call.
  template <typename R, typename... Unbound>
  static R RunOnce(CallbackState* base, Unbound&&... unbound) {
    auto* self = static_cast<BindState*>(base);
    return self->template Call<R, true>(std::index_sequence_for<Bound...>(),
                                        std::forward<Unbound>(unbound)...);
  }

  // Repeating: the bound arguments stay in the state.
  template <typename R, typename... Unbound>
  static R RunRepeating(CallbackState* base, Unbound&&... unbound) {
    auto* self = static_cast<BindState*>(base);
    return self->template Call<R, false>(std::index_sequence_for<Bound...>(),
                                         std::forward<Unbound>(unbound)...);
  }

 private:
  ~BindState() = default;

  template <typename R, bool kMove, size_t... I, typename... Unbound>
  R Call(std::index_sequence<I...>, Unbound&&... unbound) {
    if constexpr (kWeak) {
      static_assert(std::is_void_v<R>,
                    "a method bound to a weak receiver must return void");
      auto& receiver = std::get<0>(bound_);
      if (!receiver) return;
      CallWeak(receiver.Get(), std::index_sequence<I...>(),
               std::forward<Unbound>(unbound)...);
    } else if constexpr (kMove) {
      return InvokeFunctor(std::move(functor_),
                           std::move(std::get<I>(bound_))...,
                           std::forward<Unbound>(unbound)...);
    } else {
      return InvokeFunctor(functor_, std::get<I>(bound_)...,
                           std::forward<Unbound>(unbound)...);
    }
  }

  // The receiver slot (index 0) is replaced by the raw pointer.
  template <typename Receiver, size_t First, size_t... Rest,
            typename... Unbound>
  void CallWeak(Receiver* receiver, std::index_sequence<First, Rest...>,
                Unbound&&... unbound) {
    std::invoke(functor_, receiver, std::get<Rest>(bound_)...,
                std::forward<Unbound>(unbound)...);
  }

  static void Destroy(const CallbackState* base) {
    delete static_cast<const BindState*>(base);
  }

  static bool Query(const CallbackState* base, CancelQueryMode mode) {
    if constexpr (kWeak) {
      const auto& receiver =
          std::get<0>(static_cast<const BindState*>(base)->bound_);
      if (mode == CancelQueryMode::kIsCancelled) return !receiver;
      return receiver.MaybeValid();
    } else {
      return DefaultCancelQuery(base, mode);
    }
  }

  Functor functor_;
  std::tuple<Bound...> bound_;
};

template <template <typename> class CallbackT, typename State, bool kOnce,
          typename R, typename... Unbound, typename F, typename... A>
CallbackT<R(Unbound...)> MakeCallback(R (*)(Unbound...), F&& functor,
                                      A&&... bound) {
  R (*invoke)(CallbackState*, Unbound && ...);
  if constexpr (kOnce) {
    invoke = &State::template RunOnce<R, Unbound...>;
  } else {
    invoke = &State::template RunRepeating<R, Unbound...>;
  }
  auto* state =
      new State(reinterpret_cast<CallbackState::InvokeRoutine>(invoke),
                std::forward<F>(functor), std::forward<A>(bound)...);
  return CallbackT<R(Unbound...)>(state);
}

template <template <typename> class CallbackT, typename F, typename... A>
auto Bind(F&& functor, A&&... bound) {
  using Functor = std::decay_t<F>;
  using Traits = FunctorTraits<Functor>;
  using Unbound =
      typename DropTypes<sizeof...(A), typename Traits::Params>::Type;
  using RunType =
      typename MakeRunType<typename Traits::ReturnType, Unbound>::Type;
  using State = BindState<Functor, std::decay_t<A>...>;
  constexpr bool kOnce =
      std::is_same_v<CallbackT<RunType>, OnceCallback<RunType>>;
  return MakeCallback<CallbackT, State, kOnce>(static_cast<RunType*>(nullptr),
                                               std::forward<F>(functor),
                                               std::forward<A>(bound)...);
}

}  // namespace internal

template <typename F, typename... A>
auto BindOnce(F&& functor, A&&... bound) {
  return internal::Bind<OnceCallback>(std::forward<F>(functor),
                                      std::forward<A>(bound)...);
}

template <typename F, typename... A>
auto BindRepeating(F&& functor, A&&... bound) {
  static_assert(!internal::IsOnceCallback<std::decay_t<F>>::value,
                "a once-callback cannot be bound into a repeating one");
  return internal::Bind<RepeatingCallback>(std::forward<F>(functor),
                                           std::forward<A>(bound)...);
}

}  // namespace base

#endif  // BASE_FUNCTIONAL_BIND_H_
