#ifndef UPDATER_IPC_DEFAULTING_CALLBACK_H_
#define UPDATER_IPC_DEFAULTING_CALLBACK_H_

// `MakeDefaultingCallback(callback, default)`: a once-callback that runs
// `callback` with what it is given or, when it is destroyed unrun, with
// `default` there and then. The message-pipe clients wrap every reply in
// one, so that a reply lost with its pipe still reaches the caller.

#include <memory>
#include <utility>

#include "base/functional/bind.h"
#include "base/functional/callback.h"

namespace updater {
namespace internal {

template <typename T>
class DefaultingState {
 public:
  DefaultingState(base::OnceCallback<void(T)> callback, T fallback)
      : callback_(std::move(callback)), fallback_(std::move(fallback)) {}
  DefaultingState(const DefaultingState&) = delete;
  DefaultingState& operator=(const DefaultingState&) = delete;
  ~DefaultingState() {
    if (callback_) std::move(callback_).Run(std::move(fallback_));
  }
  void Run(T value) { std::move(callback_).Run(std::move(value)); }

 private:
  base::OnceCallback<void(T)> callback_;
  T fallback_;
};

}  // namespace internal

template <typename T>
base::OnceCallback<void(T)> MakeDefaultingCallback(
    base::OnceCallback<void(T)> callback, T fallback) {
  return base::BindOnce([](std::unique_ptr<internal::DefaultingState<T>> state,
                           T value) { state->Run(std::move(value)); },
                        std::make_unique<internal::DefaultingState<T>>(
                            std::move(callback), std::move(fallback)));
}

}  // namespace updater

#endif  // UPDATER_IPC_DEFAULTING_CALLBACK_H_
