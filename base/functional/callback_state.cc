#include "base/functional/callback_state.h"

#include <limits>

#include "base/immediate_crash.h"

namespace base {

void CallbackState::AddRef() const {
  // The count must never wrap, and a released state must never come back.
  const int32_t before = ref_count_.fetch_add(1, std::memory_order_relaxed);
  if (before < 1 || before == std::numeric_limits<int32_t>::max()) {
    IMMEDIATE_CRASH();
  }
}

void CallbackState::Release() const {
  if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy_(this);
}

bool CallbackState::DefaultCancelQuery(const CallbackState*,
                                       CancelQueryMode mode) {
  return mode == CancelQueryMode::kMaybeValid;
}

}  // namespace base
