#ifndef BASE_TIME_TIME_H_
#define BASE_TIME_TIME_H_

// The four time types of the base library.
//
//   TimeDelta   signed count of microseconds; the largest value stands for
//               +infinity and the smallest for -infinity.
//   Time        microseconds since 1601-01-01 00:00:00 UTC (the Windows
//               file-time epoch); 0 is the null time, Max() the infinite
//               future and Min() the infinite past.
//   TimeTicks   microseconds of a monotonic clock whose origin is system
//               start.
//   ThreadTicks microseconds of CPU time used by a thread; 0 means "not
//               available yet".
//
// All arithmetic saturates at the 64-bit limits. Adding an infinity to the
// opposite infinity is a broken invariant and stops the process.
//
// Every now-function goes through a process-wide function pointer that
// tests can replace (base/time/time_override.h).

#include <stdint.h>

#include <compare>
#include <concepts>
#include <limits>
#include <optional>
#include <ostream>
#include <string_view>
#include <type_traits>

namespace base {

namespace time_internal {

// a + b clamped to the 64-bit range; an infinite b (the largest or the
// smallest value) makes the result that infinity. a being the opposite
// infinity is fatal.
int64_t SaturatedAddDelta(int64_t value, int64_t delta);
// a - b clamped to the 64-bit range.
int64_t SaturatedSub(int64_t a, int64_t b);

// value * unit clamped to the 64-bit range, for a positive unit; constant
// so that durations written in whole units are constants too.
constexpr int64_t SaturatedMulByUnit(int64_t value, int64_t unit) {
  if (value > std::numeric_limits<int64_t>::max() / unit) {
    return std::numeric_limits<int64_t>::max();
  }
  if (value < std::numeric_limits<int64_t>::min() / unit) {
    return std::numeric_limits<int64_t>::min();
  }
  return value * unit;
}

}  // namespace time_internal

class TimeDelta {
 public:
  constexpr TimeDelta() = default;

  static constexpr TimeDelta FromMicroseconds(int64_t us) {
    return TimeDelta(us);
  }
  // Saturating.
  static constexpr TimeDelta FromMilliseconds(int64_t ms) {
    return TimeDelta(time_internal::SaturatedMulByUnit(ms, 1000));
  }
  static constexpr TimeDelta FromSeconds(int64_t s) {
    return TimeDelta(time_internal::SaturatedMulByUnit(s, 1000 * 1000));
  }
  static constexpr TimeDelta FromMinutes(int64_t m) {
    return TimeDelta(time_internal::SaturatedMulByUnit(m, 60 * 1000 * 1000));
  }
  static constexpr TimeDelta FromHours(int64_t h) {
    return TimeDelta(
        time_internal::SaturatedMulByUnit(h, int64_t{3600} * 1000 * 1000));
  }
  static constexpr TimeDelta FromDays(int64_t d) {
    return TimeDelta(
        time_internal::SaturatedMulByUnit(d, int64_t{86400} * 1000 * 1000));
  }
  // Saturating; NaN gives zero.
  static TimeDelta FromSecondsF(double s);
  static TimeDelta FromMillisecondsF(double ms);

  static constexpr TimeDelta Max() {
    return TimeDelta(std::numeric_limits<int64_t>::max());
  }
  static constexpr TimeDelta Min() {
    return TimeDelta(std::numeric_limits<int64_t>::min());
  }

  constexpr bool is_zero() const { return delta_ == 0; }
  constexpr bool is_max() const { return *this == Max(); }
  constexpr bool is_min() const { return *this == Min(); }
  constexpr bool is_inf() const { return is_max() || is_min(); }
  constexpr bool is_positive() const { return delta_ > 0; }
  constexpr bool is_negative() const { return delta_ < 0; }

  constexpr int64_t InMicroseconds() const { return delta_; }
  // Truncated towards zero; infinities stay at the 64-bit limits.
  int64_t InMilliseconds() const;
  // Rounded towards +infinity (for waits that must not end early).
  int64_t InMillisecondsRoundedUp() const;
  int64_t InSeconds() const;
  // +/-infinity for the infinite deltas.
  double InSecondsF() const;
  double InMillisecondsF() const;

  TimeDelta operator+(TimeDelta other) const {
    return TimeDelta(time_internal::SaturatedAddDelta(delta_, other.delta_));
  }
  TimeDelta operator-(TimeDelta other) const { return *this + (-other); }
  TimeDelta& operator+=(TimeDelta other) { return *this = *this + other; }
  TimeDelta& operator-=(TimeDelta other) { return *this = *this - other; }
  // Negation maps each infinity to the other.
  constexpr TimeDelta operator-() const {
    if (is_max()) return Min();
    if (is_min()) return Max();
    return TimeDelta(-delta_);
  }

  // Saturating; an overflow gives the infinity of the exact product's sign.
  template <std::integral T>
  TimeDelta operator*(T factor) const {
    return MultiplyByInteger(static_cast<int64_t>(factor));
  }
  // Saturating; a NaN product gives zero.
  template <std::floating_point T>
  TimeDelta operator*(T factor) const {
    return MultiplyByDouble(static_cast<double>(factor));
  }
  template <typename T>
  TimeDelta& operator*=(T factor) {
    return *this = *this * factor;
  }
  // An infinite delta keeps its infinity (sign-adjusted); division by zero
  // is fatal.
  TimeDelta operator/(int64_t divisor) const;

  constexpr auto operator<=>(const TimeDelta&) const = default;

 private:
  constexpr explicit TimeDelta(int64_t us) : delta_(us) {}

  TimeDelta MultiplyByInteger(int64_t factor) const;
  TimeDelta MultiplyByDouble(double factor) const;

  int64_t delta_ = 0;
};

template <typename T>
requires std::is_arithmetic_v<T> TimeDelta operator*(T factor,
                                                     TimeDelta delta) {
  return delta * factor;
}

// Shared arithmetic of the three points in time; T is the derived type.
template <class T>
class TimePointBase {
 public:
  static constexpr T Max() { return T(std::numeric_limits<int64_t>::max()); }
  static constexpr T Min() { return T(std::numeric_limits<int64_t>::min()); }
  // The raw microsecond count, for storage and serialisation.
  static constexpr T FromInternalValue(int64_t us) { return T(us); }
  constexpr int64_t ToInternalValue() const { return us_; }

  constexpr bool is_null() const { return us_ == 0; }
  constexpr bool is_max() const { return us_ == Max().us_; }
  constexpr bool is_min() const { return us_ == Min().us_; }
  constexpr bool is_inf() const { return is_max() || is_min(); }

  // The time since the origin of the clock.
  constexpr TimeDelta since_origin() const {
    return TimeDelta::FromMicroseconds(us_);
  }

  T operator+(TimeDelta delta) const {
    return T(time_internal::SaturatedAddDelta(us_, delta.InMicroseconds()));
  }
  T operator-(TimeDelta delta) const { return *this + (-delta); }
  TimeDelta operator-(T other) const {
    return TimeDelta::FromMicroseconds(
        time_internal::SaturatedSub(us_, other.us_));
  }
  T& operator+=(TimeDelta delta) {
    return static_cast<T&>(*this) = *this + delta;
  }
  T& operator-=(TimeDelta delta) {
    return static_cast<T&>(*this) = *this - delta;
  }

  constexpr auto operator<=>(const TimePointBase&) const = default;

 protected:
  constexpr explicit TimePointBase(int64_t us) : us_(us) {}

  int64_t us_;
};

template <class T>
T operator+(TimeDelta delta, TimePointBase<T> t) {
  return t + delta;
}

// A broken-down calendar time; the field order is that of SYSTEMTIME.
struct ExplodedTime {
  int year = 0;
  int month = 0;         // 1-12
  int day_of_week = 0;   // 0 = Sunday
  int day_of_month = 0;  // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;

  friend bool operator==(const ExplodedTime&, const ExplodedTime&) = default;
};

class Time : public TimePointBase<Time> {
 public:
  // Microseconds from 1601-01-01 to 1970-01-01.
  static constexpr int64_t kTimeTToMicrosecondsOffset = 11644473600000000;

  constexpr Time() : TimePointBase(0) {}

  static constexpr Time UnixEpoch() { return Time(kTimeTToMicrosecondsOffset); }
  static constexpr Time FromDeltaSinceWindowsEpoch(TimeDelta delta) {
    return Time(delta.InMicroseconds());
  }
  constexpr TimeDelta ToDeltaSinceWindowsEpoch() const {
    return since_origin();
  }

 private:
  friend class TimePointBase<Time>;
  constexpr explicit Time(int64_t us) : TimePointBase(us) {}
};

class TimeTicks : public TimePointBase<TimeTicks> {
 public:
  constexpr TimeTicks() : TimePointBase(0) {}

 private:
  friend class TimePointBase<TimeTicks>;
  constexpr explicit TimeTicks(int64_t us) : TimePointBase(us) {}
};

class ThreadTicks : public TimePointBase<ThreadTicks> {
 public:
  constexpr ThreadTicks() : TimePointBase(0) {}

 private:
  friend class TimePointBase<ThreadTicks>;
  constexpr explicit ThreadTicks(int64_t us) : TimePointBase(us) {}
};

// The current wall-clock time.
Time TimeNow();
// The wall-clock time read afresh from the system clock; re-anchors the
// default wall clock.
Time TimeNowFromSystemTime();
// The current monotonic time.
TimeTicks TimeTicksNow();
// The CPU time of the calling thread (0 while the counter frequency is still
// being measured).
ThreadTicks ThreadTicksNow();
// The platform's monotonic clock, ignoring any replacement of TimeTicksNow.
TimeTicks PlatformTicksNow();
// Chooses the tick source if needed; true when the performance counter is
// the source.
bool IsHighResolutionTicks();
// Whether the processor's time-stamp counter runs at a constant rate.
bool HasInvariantTsc();
// TimeTicksNow() as a delta from system start.
TimeDelta SystemUptime();

// Counts a request for a finer system timer (8 ms) up or down; the period
// is requested from the system while the count is above 0. Returns true.
bool RequestFineTimerResolution(bool activate);

// Broken-down UTC (is_local false) or local time. A time that cannot be
// converted gives all fields 0.
ExplodedTime ExplodeTime(Time time, bool is_local);
// The reverse; false and the null time when the fields do not form a time.
bool BuildTimeFromExploded(bool is_local, const ExplodedTime& exploded,
                           Time* time);

// Conversions to and from a Windows file time (100 ns units); 0 and all
// ones map to the null and the maximum time.
Time TimeFromFileTime(uint64_t file_time);
uint64_t TimeToFileTime(Time time);

// Parses durations such as "1h30m", "-1.5s", "0", "inf" (units ns, us, ms,
// s, m, h, d; no blanks). Empty on any error.
std::optional<TimeDelta> ParseDuration(std::string_view text);

// Text forms for logs and checks: "1.5 s" and
// "1970-01-01 00:00:00.000000 UTC".
std::ostream& WriteTimeDeltaToStream(std::ostream& os, TimeDelta delta);
std::ostream& WriteTimeToStream(std::ostream& os, Time time);
std::ostream& operator<<(std::ostream& os, TimeDelta delta);
std::ostream& operator<<(std::ostream& os, Time time);
std::ostream& operator<<(std::ostream& os, TimeTicks ticks);
std::ostream& operator<<(std::ostream& os, ThreadTicks ticks);

// A source of TimeTicks that can be replaced in tests.
class TickClock {
 public:
  virtual ~TickClock() = default;
  virtual TimeTicks NowTicks() const = 0;
};

// A source of Time that can be replaced in tests.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

// Process-wide clocks over TimeTicksNow and TimeNow; never destroyed.
const TickClock* DefaultTickClockInstance();
const Clock* DefaultClockInstance();

}  // namespace base

#endif  // BASE_TIME_TIME_H_
