#ifndef BASE_TASK_DELAY_POLICY_H_
#define BASE_TASK_DELAY_POLICY_H_

// How strictly a delayed task's run time is meant. A flexible task may run
// within its leeway of the run time: after it (no sooner) or before it
// (prefer early); a precise one asks for the run time itself. The values
// are stored with tasks and compared as numbers.

#include <cstdint>

namespace base {

enum class DelayPolicy : int32_t {
  kFlexibleNoSooner = 0,
  kFlexiblePreferEarly = 1,
  kPrecise = 2,
};

}  // namespace base

#endif  // BASE_TASK_DELAY_POLICY_H_
