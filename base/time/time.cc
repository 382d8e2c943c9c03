/*
 * Implements the out-of-line parts of the time types: saturating 64-bit helpers that the header's
 * inline operators call, the floating and unit conversions of TimeDelta, a parser for texts such
 * as "1h30m", the stream forms and process-wide clock objects. Overflow on these paths ends at the
 * two 64-bit limits, which the header treats as the infinities, so an overflowing result becomes
 * infinite instead of wrapping. The clock objects and SystemUptime read TimeNow and TimeTicksNow
 * on each call, so they follow any replacement of those functions.
 */
#include "base/time/time.h"

#include <math.h>
#include <stdio.h>

#include <limits>

#include "base/check.h"
#include "base/check_op.h"

namespace base {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

constexpr int64_t kMicrosecondsPerMillisecond = 1000;
constexpr int64_t kMicrosecondsPerSecond = 1000000;
constexpr int64_t kMicrosecondsPerMinute = 60 * kMicrosecondsPerSecond;
constexpr int64_t kMicrosecondsPerHour = 60 * kMicrosecondsPerMinute;
constexpr int64_t kMicrosecondsPerDay = 24 * kMicrosecondsPerHour;

int64_t SaturatedMul(int64_t a, int64_t b) {
  int64_t product;
  if (!__builtin_mul_overflow(a, b, &product)) return product;
  // On overflow the exact product's sign picks the limit: operands of different signs give kMin,
  // as in (kMax / 2 + 1) * -2.
  return ((a < 0) != (b < 0)) ? kMin : kMax;
}

// Converts a floating microsecond count, saturating; NaN gives 0.
int64_t SaturatedFromDouble(double us) {
  if (isnan(us)) return 0;
  // 2^63 is exactly representable; anything at or above it overflows.
  if (us >= 9223372036854775808.0) return kMax;
  if (us <= -9223372036854775808.0) return kMin;
  // The cast truncates towards zero, so 2.9 µs becomes 2 and -2.9 becomes -2.
  return static_cast<int64_t>(us);
}

}  // namespace

namespace time_internal {

int64_t SaturatedAddDelta(int64_t value, int64_t delta) {
  // Only an infinite delta absorbs. An infinite value plus a finite delta is plain saturating
  // addition, so Max() plus -5 µs gives the finite kMax - 5.
  if (delta == kMax || delta == kMin) {
    // inf + (-inf) has no meaning; a caller that builds it has lost track of
    // its deadlines.
    CHECK(value != (delta == kMax ? kMin : kMax))
        << "adding opposite infinities";
    return delta;
  }
  int64_t sum;
  // Addition can overflow only when value and delta share a sign, so the sign of delta picks the
  // limit.
  if (!__builtin_add_overflow(value, delta, &sum)) return sum;
  return delta < 0 ? kMin : kMax;
}

int64_t SaturatedSub(int64_t a, int64_t b) {
  int64_t difference;
  // Subtraction overflows only when a and b differ in sign, and a negative b means the exact
  // result lies above kMax; this is how Time::Max() - Time::Min() becomes TimeDelta::Max().
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? kMax : kMin;
}

}  // namespace time_internal

TimeDelta TimeDelta::FromSecondsF(double s) {
  // The product is formed in double before saturating, so 1.5 s becomes 1500000 µs and a NaN input
  // gives a zero delta.
  return TimeDelta(SaturatedFromDouble(s * kMicrosecondsPerSecond));
}
TimeDelta TimeDelta::FromMillisecondsF(double ms) {
  return TimeDelta(SaturatedFromDouble(ms * kMicrosecondsPerMillisecond));
}

int64_t TimeDelta::InMilliseconds() const {
  // The infinities are returned as the raw limits rather than divided, so Max() stays kMax in
  // every unit.
  if (is_inf()) return delta_;
  return delta_ / kMicrosecondsPerMillisecond;
}

int64_t TimeDelta::InMillisecondsRoundedUp() const {
  if (is_inf()) return delta_;
  // -1001 µs divides to -1 with remainder -1, which is already rounded up; 1001 µs gives 1 with
  // remainder 1, hence 2.
  const int64_t result = delta_ / kMicrosecondsPerMillisecond;
  // Division truncates towards zero; only a positive remainder rounds up.
  return (delta_ % kMicrosecondsPerMillisecond > 0) ? result + 1 : result;
}

int64_t TimeDelta::InSeconds() const {
  if (is_inf()) return delta_;
  return delta_ / kMicrosecondsPerSecond;
}

double TimeDelta::InSecondsF() const {
  // The infinities map to the double infinities instead of roughly 9.2e12 s, so they still compare
  // above or below every finite double.
  if (is_max()) return std::numeric_limits<double>::infinity();
  if (is_min()) return -std::numeric_limits<double>::infinity();
  return static_cast<double>(delta_) / kMicrosecondsPerSecond;
}

double TimeDelta::InMillisecondsF() const {
  if (is_max()) return std::numeric_limits<double>::infinity();
  if (is_min()) return -std::numeric_limits<double>::infinity();
  return static_cast<double>(delta_) / kMicrosecondsPerMillisecond;
}

TimeDelta TimeDelta::MultiplyByInteger(int64_t factor) const {
  return TimeDelta(SaturatedMul(delta_, factor));
}

TimeDelta TimeDelta::MultiplyByDouble(double factor) const {
  // A NaN product falls to zero and a product at or beyond 2^63 saturates, both through
  // SaturatedFromDouble.
  return TimeDelta(SaturatedFromDouble(static_cast<double>(delta_) * factor));
}

TimeDelta TimeDelta::operator/(int64_t divisor) const {
  CHECK_NE(divisor, int64_t{0});
  // Handling the infinities first keeps kMin / -1, which would overflow, out of the integer
  // division; a negative divisor swaps the infinity through negation.
  if (is_inf()) return divisor < 0 ? -*this : *this;
  return TimeDelta(delta_ / divisor);
}

namespace {

// Weight of a unit suffix in microseconds. "ns" weighs 0, so a nanosecond term adds nothing:
// "1000ns" parses to a zero delta.
struct Unit {
  std::string_view name;
  int64_t microseconds;
};

// "ms" before "m", so that the longer unit wins.
constexpr Unit kDurationUnits[] = {
    {"ns", 0},
    {"us", 1},
    {"ms", kMicrosecondsPerMillisecond},
    {"s", kMicrosecondsPerSecond},
    {"m", kMicrosecondsPerMinute},
    {"h", kMicrosecondsPerHour},
    {"d", kMicrosecondsPerDay},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One number of a duration: integer part and fraction numerator / scale.
struct DurationNumber {
  // A fraction such as .25 is held as numerator 25 and scale 100; with no fraction digits the
  // scale stays 1.
  int64_t integer = 0;
  int64_t numerator = 0;
  int64_t scale = 1;
};

// Reads digits, an optional '.' and more digits from the front of text, advancing text only on
// success. One digit on either side of the point is enough, so "1.", ".5" and "1.5" pass while "."
// fails. An integer part that would exceed kMax fails the whole number.
bool ConsumeDurationNumber(std::string_view& text, DurationNumber* number) {
  size_t pos = 0;
  bool any_digit = false;
  int64_t integer = 0;
  while (pos < text.size() && IsDigit(text[pos])) {
    const int digit = text[pos] - '0';
    // Tests before multiplying: integer * 10 + digit stays within kMax exactly when integer is at
    // most (kMax - digit) / 10.
    if (integer > (kMax - digit) / 10) return false;
    integer = integer * 10 + digit;
    any_digit = true;
    ++pos;
  }
  int64_t numerator = 0;
  int64_t scale = 1;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    // Beyond this scale the digits cannot matter to a microsecond count;
    // they are read and ignored.
    constexpr int64_t kMaxScale = kMax / 10;
    while (pos < text.size() && IsDigit(text[pos])) {
      any_digit = true;
      // Digits are kept until scale reaches 10^17, i.e. 17 fraction digits; later ones only count
      // as a digit seen.
      if (scale <= kMaxScale / 10) {
        numerator = numerator * 10 + (text[pos] - '0');
        scale *= 10;
      }
      ++pos;
    }
  }
  if (!any_digit) return false;
  text.remove_prefix(pos);
  number->integer = integer;
  number->numerator = numerator;
  number->scale = scale;
  return true;
}

bool ConsumeDurationUnit(std::string_view& text, int64_t* microseconds) {
  for (const Unit& unit : kDurationUnits) {
    if (text.starts_with(unit.name)) {
      text.remove_prefix(unit.name.size());
      *microseconds = unit.microseconds;
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<TimeDelta> ParseDuration(std::string_view text) {
  int64_t sign = 1;
  // Only one sign is stripped, so "--1s" fails once the number reader meets the second '-'.
  if (text.starts_with('-')) {
    sign = -1;
    text.remove_prefix(1);
  } else if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // A bare "0" is the only number accepted without a unit; "5" fails for want of one.
  if (text == "0") return TimeDelta();
  if (text == "inf") return sign > 0 ? TimeDelta::Max() : TimeDelta::Min();

  TimeDelta result;
  // Each pass takes one number and then one unit, and the sign applies to every term: "-1m30s" is
  // -60 s plus -30 s, i.e. -90000000 µs.
  while (!text.empty()) {
    DurationNumber number;
    int64_t unit;
    if (!ConsumeDurationNumber(text, &number)) return std::nullopt;
    if (!ConsumeDurationUnit(text, &unit)) return std::nullopt;
    // Whole and fractional parts are added separately: "1.5h" adds 1 * 3600000000 and then 0.5 *
    // 3600000000, giving 5400000000 µs. Each term saturates, and += saturates their sum.
    if (number.integer != 0) {
      result += TimeDelta::FromMicroseconds(
          SaturatedMul(SaturatedMul(sign, number.integer), unit));
    }
    if (number.numerator != 0) {
      // The fraction goes through double and is truncated towards zero by SaturatedFromDouble.
      const double fraction =
          static_cast<double>(sign * number.numerator) / number.scale;
      result += TimeDelta::FromMicroseconds(
          SaturatedFromDouble(fraction * static_cast<double>(unit)));
    }
  }
  return result;
}

std::ostream& WriteTimeDeltaToStream(std::ostream& os, TimeDelta delta) {
  // Prints seconds as a double, so 1500 ms appears as "1.5 s".
  return os << delta.InSecondsF() << " s";
}

std::ostream& WriteTimeToStream(std::ostream& os, Time time) {
  // The calendar fields come from the UTC breakdown. The sub-second part is taken from the raw
  // count, which works because the 1601-to-1970 offset is a whole number of seconds: for
  // UnixEpoch() plus 1234567 µs the remainder is 234567.
  const ExplodedTime exploded = ExplodeTime(time, /*is_local=*/false);
  char text[96];
  snprintf(
      text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%06lld UTC",
      exploded.year, exploded.month, exploded.day_of_month, exploded.hour,
      exploded.minute, exploded.second,
      static_cast<long long>(time.ToInternalValue() % kMicrosecondsPerSecond));
  return os << text;
}

std::ostream& operator<<(std::ostream& os, TimeDelta delta) {
  return WriteTimeDeltaToStream(os, delta);
}

std::ostream& operator<<(std::ostream& os, Time time) {
  return WriteTimeToStream(os, time);
}

std::ostream& operator<<(std::ostream& os, TimeTicks ticks) {
  // Tick values have no calendar meaning, so only the raw count is printed.
  return os << "bogo-microseconds: " << ticks.ToInternalValue();
}

std::ostream& operator<<(std::ostream& os, ThreadTicks ticks) {
  return os << "bogo-thread-microseconds: " << ticks.ToInternalValue();
}

TimeDelta SystemUptime() { return TimeTicksNow().since_origin(); }

namespace {

class DefaultTickClock final : public TickClock {
 public:
  // Delegates on every call, so a replaced TimeTicksNow is seen through this clock too.
  TimeTicks NowTicks() const override { return TimeTicksNow(); }
};

class DefaultClock final : public Clock {
 public:
  Time Now() const override { return TimeNow(); }
};

}  // namespace

const TickClock* DefaultTickClockInstance() {
  // A function-local static is initialised once even under concurrent first calls; the object is
  // never deleted, so the pointer stays valid until the process ends.
  static const DefaultTickClock* const instance = new DefaultTickClock();
  return instance;
}

const Clock* DefaultClockInstance() {
  static const DefaultClock* const instance = new DefaultClock();
  return instance;
}

}  // namespace base
