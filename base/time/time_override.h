#ifndef BASE_TIME_TIME_OVERRIDE_H_
#define BASE_TIME_TIME_OVERRIDE_H_

// Replacement of the process-wide now-functions, for tests.
//
// ScopedTimeClockOverrides swaps in the given functions (null keeps the
// current one) for its lifetime and restores the previous ones afterwards.
// Only one may exist at a time, and it must be created and destroyed while
// no other thread reads the clocks through the replaced functions in a way
// that would be confused by the change.

#include "base/time/time.h"

namespace base {

using TimeNowFunction = Time (*)();
using TimeTicksNowFunction = TimeTicks (*)();
using ThreadTicksNowFunction = ThreadTicks (*)();

namespace subtle {

// The functions behind TimeNow, TimeNowFromSystemTime, TimeTicksNow and
// ThreadTicksNow; each is read atomically at every call.
TimeNowFunction ExchangeTimeNowFunction(TimeNowFunction function);
TimeNowFunction ExchangeTimeNowFromSystemTimeFunction(TimeNowFunction function);
TimeTicksNowFunction ExchangeTimeTicksNowFunction(
    TimeTicksNowFunction function);
ThreadTicksNowFunction ExchangeThreadTicksNowFunction(
    ThreadTicksNowFunction function);

}  // namespace subtle

class ScopedTimeClockOverrides {
 public:
  ScopedTimeClockOverrides(TimeNowFunction time_now,
                           TimeTicksNowFunction time_ticks_now,
                           ThreadTicksNowFunction thread_ticks_now);
  ScopedTimeClockOverrides(const ScopedTimeClockOverrides&) = delete;
  ScopedTimeClockOverrides& operator=(const ScopedTimeClockOverrides&) = delete;
  ~ScopedTimeClockOverrides();

 private:
  TimeNowFunction old_time_now_;
  TimeNowFunction old_time_now_from_system_time_;
  TimeTicksNowFunction old_time_ticks_now_;
  ThreadTicksNowFunction old_thread_ticks_now_;
};

}  // namespace base

#endif  // BASE_TIME_TIME_OVERRIDE_H_
