#include "base/lazy_instance_helpers.h"

#include "base/at_exit.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"

namespace base {
namespace {

constexpr uintptr_t kNotCreated = 0;
constexpr uintptr_t kBeingCreated = 1;

}  // namespace

bool LazyInstanceBeginCreate(std::atomic<uintptr_t>& state) {
  uintptr_t expected = kNotCreated;
  if (state.compare_exchange_strong(expected, kBeingCreated,
                                    std::memory_order_acquire)) {
    return true;
  }
  if (expected != kBeingCreated) return false;

  // Creation is usually quick: yield at first, then back off to real sleeps
  // so that a slow creator does not starve behind spinning waiters.
  const TimeTicks start = TimeTicksNow();
  while (state.load(std::memory_order_acquire) == kBeingCreated) {
    if (TimeTicksNow() - start < TimeDelta::FromMilliseconds(1)) {
      YieldCallingThread();
    } else {
      SleepForDuration(TimeDelta::FromMilliseconds(1));
    }
  }
  return false;
}

void LazyInstanceCompleteCreate(std::atomic<uintptr_t>& state, void* instance,
                                void (*destructor)(void*),
                                void* destructor_argument) {
  state.store(reinterpret_cast<uintptr_t>(instance), std::memory_order_release);
  if (instance && destructor) {
    ExitCallbackRegistry::RegisterCallback(destructor, destructor_argument);
  }
}

}  // namespace base
