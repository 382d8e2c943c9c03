/*
 * Checks the time library end to end. The tests cover saturating TimeDelta and point arithmetic,
 * the fatal opposite-infinity case, and file-time and calendar conversions with their range
 * limits. They also cover local time in a fixed daylight-saving zone, ParseDuration's accepted and
 * rejected texts, the stream forms and the Windows clock internals. The internals run on fakes,
 * lambdas without captures that read file-level globals which each test sets first. The last test
 * swaps the public now-functions for the life of one ScopedTimeClockOverrides scope.
 */
#include "base/time/time.h"

#include <windows.h>

#include <limits>
#include <sstream>
#include <string>

#include "base/command_line.h"
#include "base/time/time_override.h"
#include "base/time/time_win_internal.h"
#include "gtest/gtest.h"

namespace base {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TimeDelta Us(int64_t us) { return TimeDelta::FromMicroseconds(us); }

TEST(TimeDeltaTest, ArithmeticSaturatesAtTheInfinities) {
  // kMax - 1 + 5 overflows the positive side, so it saturates to Max().
  EXPECT_EQ(Us(kMax - 1) + Us(5), TimeDelta::Max());
  EXPECT_EQ(Us(kMin + 1) - Us(5), TimeDelta::Min());
  // Subtraction is negation plus addition, and an infinite left side is not absorbing, so both
  // forms give the finite kMax - 5.
  EXPECT_EQ(TimeDelta::Max() + Us(-5), TimeDelta::Max() - Us(5));
  EXPECT_FALSE((TimeDelta::Max() + Us(-5)).is_inf());
  EXPECT_EQ(Us(7) + TimeDelta::Max(), TimeDelta::Max());
  // Negating Max() gives Min(), which as an infinite delta absorbs the 7 µs.
  EXPECT_EQ(Us(7) - TimeDelta::Max(), TimeDelta::Min());
  // Equal infinities may be added; only opposite ones stop the process.
  EXPECT_EQ(TimeDelta::Min() + TimeDelta::Min(), TimeDelta::Min());
  EXPECT_EQ(-TimeDelta::Max(), TimeDelta::Min());
  EXPECT_EQ(-TimeDelta::Min(), TimeDelta::Max());

  // (kMax / 2 + 1) * 2 is kMax + 1, one past the limit.
  EXPECT_EQ(Us(kMax / 2 + 1) * 2, TimeDelta::Max());
  EXPECT_EQ(Us(kMax / 2 + 1) * -2, TimeDelta::Min());
  EXPECT_EQ(Us(-3) * int64_t{4}, Us(-12));
  // 10 * 1e300 lies far above 2^63, so the double path saturates.
  EXPECT_EQ(Us(10) * 1e300, TimeDelta::Max());
  EXPECT_EQ(Us(10) * -1e300, TimeDelta::Min());
  EXPECT_EQ(Us(10) * std::numeric_limits<double>::quiet_NaN(), TimeDelta());
  EXPECT_EQ(Us(10) * 2.5, Us(25));

  EXPECT_EQ(TimeDelta::Max().InSecondsF(),
            std::numeric_limits<double>::infinity());
  EXPECT_EQ(TimeDelta::Min().InSecondsF(),
            -std::numeric_limits<double>::infinity());
  EXPECT_EQ(Us(1500000).InSecondsF(), 1.5);
  // kMax / 1000 days is far more than kMax / 86400000000, the most days that fit, so FromDays
  // saturates at compile-time-capable code.
  EXPECT_EQ(TimeDelta::FromDays(kMax / 1000), TimeDelta::Max());
  EXPECT_EQ(TimeDelta::FromSecondsF(-1e300), TimeDelta::Min());
}

TEST(TimeDeltaTest, MillisecondConversions) {
  EXPECT_EQ(Us(1001).InMilliseconds(), 1);
  // 1001 µs truncates to 1 ms but rounds up to 2; -1001 µs rounds up to -1, and an exact 2000 µs
  // stays 2.
  EXPECT_EQ(Us(1001).InMillisecondsRoundedUp(), 2);
  EXPECT_EQ(Us(-1001).InMillisecondsRoundedUp(), -1);
  EXPECT_EQ(Us(2000).InMillisecondsRoundedUp(), 2);
  // The infinity passes through unchanged rather than being divided.
  EXPECT_EQ(TimeDelta::Max().InMillisecondsRoundedUp(), kMax);
}

TEST(TimeDeltaDeathTest, AddingOppositeInfinitiesIsFatal) {
  EXPECT_DEATH(TimeDelta::Max() + TimeDelta::Min(), "");
  // Point arithmetic shares SaturatedAddDelta, so the same opposite-infinity rule applies to Time.
  EXPECT_DEATH(Time::Min() + TimeDelta::Max(), "");
}

TEST(TimeTest, PointArithmeticSaturates) {
  EXPECT_EQ(Time::Max() + Us(1), Time::Max());
  // kMax - kMin overflows with a negative right side, so the difference saturates to Max().
  EXPECT_EQ(Time::Max() - Time::Min(), TimeDelta::Max());
  EXPECT_EQ(Time::Min() - Time::Max(), TimeDelta::Min());
  EXPECT_EQ(Time() + TimeDelta::Max(), Time::Max());
  EXPECT_EQ(TimeTicks::Min() + TimeDelta::Min(), TimeTicks::Min());
  // kMax - 1 plus 9 overflows, and ThreadTicks saturates like the other points.
  EXPECT_EQ(ThreadTicks::FromInternalValue(kMax - 1) + Us(9),
            ThreadTicks::Max());
  EXPECT_EQ(TimeTicks::FromInternalValue(30) - TimeTicks::FromInternalValue(5),
            Us(25));
}

TEST(TimeTest, FileTimeConversions) {
  // File time and Time share the 1601 origin, so conversion divides by 10: 116444736000000000 / 10
  // is the Unix-epoch offset, and 19 units truncate to 1 µs.
  EXPECT_TRUE(TimeFromFileTime(0).is_null());
  EXPECT_TRUE(TimeFromFileTime(~uint64_t{0}).is_max());
  EXPECT_EQ(TimeToFileTime(Time()), 0u);
  EXPECT_EQ(TimeToFileTime(Time::Max()), ~uint64_t{0});
  // 1970-01-01 is 116444736000000000 file-time units.
  EXPECT_EQ(TimeFromFileTime(116444736000000000), Time::UnixEpoch());
  EXPECT_EQ(TimeToFileTime(Time::UnixEpoch()), 116444736000000000u);
  EXPECT_EQ(TimeFromFileTime(19), Time::FromInternalValue(1));
}

TEST(TimeTest, ExplodeUtcRoundTrip) {
  // 2024-02-29 13:45:30.123 UTC, a Thursday.
  const ExplodedTime leap_day = {2024, 2, 4, 29, 13, 45, 30, 123};
  Time time;
  ASSERT_TRUE(BuildTimeFromExploded(false, leap_day, &time));
  // The 123 ms field becomes 123000 µs within the second.
  EXPECT_EQ(time.ToInternalValue() % 1000000, 123000);
  EXPECT_EQ(ExplodeTime(time, false), leap_day);
  EXPECT_EQ(ExplodeTime(Time::UnixEpoch(), false),
            (ExplodedTime{1970, 1, 4, 1, 0, 0, 0, 0}));
}

TEST(TimeTest, ExplodeAndBuildRejectOutOfRangeInput) {
  const ExplodedTime zero;
  // The accepted range starts at 0 and ends at 922337203685477580, which is kMax / 10; one
  // microsecond past either end gives all-zero fields.
  EXPECT_EQ(ExplodeTime(Time::FromInternalValue(-1), false), zero);
  EXPECT_EQ(ExplodeTime(Time::FromInternalValue(922337203685477581), false),
            zero);
  EXPECT_EQ(ExplodeTime(Time::Max(), true), zero);
  EXPECT_NE(ExplodeTime(Time::FromInternalValue(922337203685477580), false),
            zero);

  const ExplodedTime cases[] = {
      {2024, 0, 0, 1, 0, 0, 0, 0},     // month 0
      {2024, 1, 0, 1, -1, 0, 0, 0},    // negative hour
      {2024, 13, 0, 1, 0, 0, 0, 0},    // month 13
      {2024, 2, 0, 30, 0, 0, 0, 0},    // 30 February
      {70000, 1, 0, 1, 0, 0, 0, 0},    // wider than 16 bits
      {2024, 1, 0, 1, 0, 0, 0, 1000},  // millisecond out of range
  };
  for (const ExplodedTime& exploded : cases) {
    // The output starts at Max() so the check shows that a failed build writes the null time
    // rather than leaving the output unchanged.
    Time time = Time::Max();
    EXPECT_FALSE(BuildTimeFromExploded(false, exploded, &time))
        << exploded.year << "-" << exploded.month;
    EXPECT_TRUE(time.is_null());
  }
}

// Central European time: UTC+1, daylight saving (UTC+2) from the last
// Sunday of March 02:00 local to the last Sunday of October 03:00 local. A
// zone of our own keeps the test independent of the machine's zone.
TIME_ZONE_INFORMATION CentralEurope() {
  TIME_ZONE_INFORMATION zone = {};
  // Bias is in minutes with UTC = local + bias, so -60 is UTC+1; DaylightBias -60 adds to it,
  // giving UTC+2 in summer.
  zone.Bias = -60;
  zone.StandardBias = 0;
  // Year 0 makes the date a yearly rule: month 10, day of week 0 (Sunday), week 5 (the last), at
  // 03:00 local.
  zone.StandardDate = {0, 10, 0, 5, 3, 0, 0, 0};
  zone.DaylightBias = -60;
  zone.DaylightDate = {0, 3, 0, 5, 2, 0, 0, 0};
  return zone;
}

TEST(TimeLocalTest, DaylightSavingChangesInFixedZone) {
  const TIME_ZONE_INFORMATION zone = CentralEurope();
  struct Case {
    ExplodedTime utc;
    ExplodedTime local;
  };
  const Case cases[] = {
      // Winter: UTC+1.
      {{2023, 1, 0, 15, 12, 0, 0, 0}, {2023, 1, 0, 15, 13, 0, 0, 0}},
      // One minute before the spring change (26 March 2023 01:00 UTC).
      {{2023, 3, 0, 26, 0, 59, 0, 0}, {2023, 3, 0, 26, 1, 59, 0, 0}},
      // At the spring change: 02:00 local becomes 03:00.
      {{2023, 3, 0, 26, 1, 0, 0, 0}, {2023, 3, 0, 26, 3, 0, 0, 0}},
      // Summer: UTC+2.
      {{2023, 7, 6, 1, 10, 0, 0, 0}, {2023, 7, 6, 1, 12, 0, 0, 0}},
      // After the autumn change (29 October 2023 01:00 UTC): UTC+1 again.
      {{2023, 10, 0, 29, 2, 30, 0, 0}, {2023, 10, 0, 29, 3, 30, 0, 0}},
  };
  for (const Case& c : cases) {
    Time time;
    ASSERT_TRUE(BuildTimeFromExploded(false, c.utc, &time));
    EXPECT_EQ(time_internal::ExplodeLocalTimeInZone(time, &zone), c.local)
        << c.utc.month;
    Time back;
    ASSERT_TRUE(
        time_internal::BuildTimeFromLocalExplodedInZone(c.local, &zone, &back));
    EXPECT_EQ(back, time) << c.utc.month;
  }

  // Adding a day across the spring change adds 24 hours of real time: the
  // local clock moves by 25 hours.
  Time before;
  // Local 25 March 12:00 at UTC+1 is 11:00 UTC; 24 hours later is 26 March 11:00 UTC, now at
  // UTC+2, which shows 13:00 local.
  ASSERT_TRUE(time_internal::BuildTimeFromLocalExplodedInZone(
      {2023, 3, 6, 25, 12, 0, 0, 0}, &zone, &before));
  EXPECT_EQ(time_internal::ExplodeLocalTimeInZone(
                before + TimeDelta::FromDays(1), &zone)
                .hour,
            13);
}

TEST(TimeLocalTest, CurrentZoneRoundTrip) {
  // Whatever the machine's zone, a local time away from any change converts
  // back to the same instant.
  const ExplodedTime noon = {2023, 1, 0, 15, 12, 0, 0, 0};
  Time time;
  ASSERT_TRUE(BuildTimeFromExploded(true, noon, &time));
  EXPECT_EQ(ExplodeTime(time, true), noon);
}

TEST(ParseDurationTest, AcceptedTexts) {
  struct Case {
    const char* text;
    TimeDelta expected;
  };
  // "1.s" and ".5s" need digits on one side only, and in "1.0000000000000000000000000001s" the
  // final digit lies past the 17 kept fraction digits, so exactly 1 s results. The day count
  // 9223372036854775807 saturates when scaled by the unit.
  const Case cases[] = {
      {"0", TimeDelta()},
      {"-0", TimeDelta()},
      {"+0", TimeDelta()},
      {"inf", TimeDelta::Max()},
      {"+inf", TimeDelta::Max()},
      {"-inf", TimeDelta::Min()},
      {"1.5h", Us(5400000000)},
      {"-1m30s", Us(-90000000)},
      {"1.s", Us(1000000)},
      {".5s", Us(500000)},
      {"1000ns", TimeDelta()},
      {"3us", Us(3)},
      {"2ms", Us(2000)},
      {"1d2h", TimeDelta::FromHours(26)},
      {"0s", TimeDelta()},
      {"9223372036854775807d", TimeDelta::Max()},
      {"-9223372036854775807d", TimeDelta::Min()},
      {"1.0000000000000000000000000001s", Us(1000000)},
  };
  for (const Case& c : cases) {
    const std::optional<TimeDelta> parsed = ParseDuration(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(ParseDurationTest, RejectedTexts) {
  const char* const cases[] = {
      "",  "-",  "+", "5",    "1 h", " 1h",  "1h ", "1x",
      ".", ".s", "s", "--1s", "1hh", "inf5", "1.5", "99999999999999999999s",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(ParseDuration(text).has_value()) << text;
  }
}

TEST(TimeTextTest, StreamForms) {
  std::ostringstream delta;
  delta << TimeDelta::FromMilliseconds(1500);
  EXPECT_EQ(delta.str(), "1.5 s");
  std::ostringstream epoch;
  epoch << Time::UnixEpoch();
  EXPECT_EQ(epoch.str(), "1970-01-01 00:00:00.000000 UTC");
  std::ostringstream fraction;
  fraction << Time::UnixEpoch() + Us(1234567);
  EXPECT_EQ(fraction.str(), "1970-01-01 00:00:01.234567 UTC");
  std::ostringstream unexplodable;
  unexplodable << Time::FromInternalValue(-1);
  EXPECT_EQ(unexplodable.str(), "0000-00-00 00:00:00.-00001 UTC");
}

TEST(TimeSourcesTest, QpcConversionAgreesAcrossTheThreshold) {
  // 9223372036854 is the largest count whose product with 1000000 fits in 64 bits, and there the
  // result is exact: 922337203685.4 truncates to 922337203685.
  constexpr int64_t kFrequency = 10000000;
  EXPECT_EQ(time_internal::QpcToMicroseconds(9223372036854, kFrequency),
            922337203685);
  for (int64_t count : {9223372036855, 9223372036856, int64_t{1} << 50,
                        std::numeric_limits<int64_t>::max()}) {
    // Past that count the result is compared with the exact 128-bit quotient and may be at most 1
    // µs below it.
    const __int128 exact = static_cast<__int128>(count) * 1000000 / kFrequency;
    const int64_t converted =
        time_internal::QpcToMicroseconds(count, kFrequency);
    EXPECT_LE(converted, exact);
    EXPECT_GE(converted, exact - 1) << count;
  }
  // A count equal to the frequency is one second.
  EXPECT_EQ(time_internal::QpcToMicroseconds(3000000, 3000000), 1000000);
}

TEST(TimeSourcesTest, ForcingTheHighResolutionSource) {
  using time_internal::ShouldForceHighResolutionTicks;
  auto low = [] { return 0.25; };
  auto high = [] { return 0.75; };
  // Without a command line nothing is forced, even with a low draw.
  EXPECT_FALSE(ShouldForceHighResolutionTicks(nullptr, low));
  const CommandLine none = CommandLine::FromString(L"p");
  // With no switch present the draw decides: 0.25 forces the fine source and 0.75 does not.
  EXPECT_TRUE(ShouldForceHighResolutionTicks(&none, low));
  EXPECT_FALSE(ShouldForceHighResolutionTicks(&none, high));
  struct Case {
    const wchar_t* text;
    bool forced;
  };
  // Only the exact lower-case value "enabled" forces; a bare switch, another case or "disabled"
  // does not, whatever the draw.
  const Case cases[] = {
      {L"p --force-high-res-timeticks=enabled", true},
      {L"p --force-high-res-timeticks=Enabled", false},
      {L"p --force-high-res-timeticks", false},
      {L"p --force-high-res-timeticks=disabled", false},
  };
  for (const Case& c : cases) {
    const CommandLine cl = CommandLine::FromString(c.text);
    // The switch decides; no draw is made.
    EXPECT_EQ(ShouldForceHighResolutionTicks(&cl, low), c.forced) << c.text;
    EXPECT_EQ(ShouldForceHighResolutionTicks(&cl, high), c.forced) << c.text;
  }
}

uint32_t g_fake_ms = 0;

TEST(TimeSourcesTest, RolloverProtectedTicksCountWraps) {
  // A 32-bit millisecond counter is widened to 64 bits and scaled by 1000 to microseconds.
  time_internal::RolloverProtectedTicks ticks([] { return g_fake_ms; });
  g_fake_ms = 0xFF000000u;
  EXPECT_EQ(ticks.Now().ToInternalValue(), int64_t{0xFF000000} * 1000);
  g_fake_ms = 0x00000010u;
  // Falling from 0xFF000000 to 0x10 counts as one wrap, adding 2^32 ms.
  const int64_t wrapped = (int64_t{1} << 32) + 0x10;
  EXPECT_EQ(ticks.Now().ToInternalValue(), wrapped * 1000);
  g_fake_ms = 0x7F000000u;
  EXPECT_EQ(ticks.Now().ToInternalValue(),
            ((int64_t{1} << 32) + 0x7F000000) * 1000);
  g_fake_ms = 5;
  // The top byte went from 0x7F to 0x00 (not seen at 0xFF): still a wrap.
  EXPECT_EQ(ticks.Now().ToInternalValue(), ((int64_t{2} << 32) + 5) * 1000);
}

int64_t g_fake_ticks_us = 0;
int64_t g_fake_system_us = 0;
int g_system_reads = 0;

TEST(TimeSourcesTest, AnchoredWallClockRereadsAfterAMinute) {
  g_system_reads = 0;
  g_fake_ticks_us = 1000;
  g_fake_system_us = 5000000000;
  // The first Now reads the system clock once and anchors it to the current tick value.
  time_internal::AnchoredWallClock clock(
      [] { return TimeTicks::FromInternalValue(g_fake_ticks_us); },
      [] {
        ++g_system_reads;
        return g_fake_system_us;
      });
  EXPECT_EQ(clock.Now().ToInternalValue(), 5000000000);
  EXPECT_EQ(g_system_reads, 1);
  // Within a minute: exactly the monotonic difference, even though the
  // system clock moved.
  g_fake_ticks_us += 60000000;
  g_fake_system_us += 123;
  // Exactly 60000000 µs of ticks after the anchor still lies within the window, so the result is
  // anchor plus tick difference and the 123 µs system change is not seen.
  EXPECT_EQ(clock.Now().ToInternalValue(), 5060000000);
  EXPECT_EQ(g_system_reads, 1);
  // One more microsecond passes the minute, so the system clock is read again and its 5000000123
  // is returned.
  g_fake_ticks_us += 1;
  EXPECT_EQ(clock.Now().ToInternalValue(), 5000000123);
  EXPECT_EQ(g_system_reads, 2);
  g_fake_system_us = 7;
  // Resynchronize rereads at once, whatever the elapsed ticks.
  EXPECT_EQ(clock.Resynchronize().ToInternalValue(), 7);
}

int g_begin_calls = 0;
int g_end_calls = 0;

TEST(TimeSourcesTest, FineTimerRequestsNest) {
  g_begin_calls = g_end_calls = 0;
  time_internal::FineTimerRequests timer(
      [](unsigned period) {
        EXPECT_EQ(period, 8u);
        ++g_begin_calls;
        return 0u;
      },
      [](unsigned period) {
        EXPECT_EQ(period, 8u);
        ++g_end_calls;
        return 0u;
      });
  // Two activations and one release leave one request open: the system call to begin runs only on
  // the first, with period 8.
  timer.Request(true);
  timer.Request(true);
  timer.Request(false);
  EXPECT_EQ(timer.current_period(), 8u);
  EXPECT_EQ(g_begin_calls, 1);
  EXPECT_EQ(g_end_calls, 0);
  // The end call runs once, when the count returns to zero.
  timer.Request(false);
  EXPECT_EQ(timer.current_period(), 0u);
  EXPECT_EQ(g_end_calls, 1);
  EXPECT_TRUE(RequestFineTimerResolution(true));
  EXPECT_TRUE(RequestFineTimerResolution(false));
}

// The platform clock is the fine counter exactly when it says so: only that
// one moves in steps under a millisecond (the coarse one counts whole
// milliseconds).
TEST(TimeSourcesTest, HighResolutionTicksMoveInSubMillisecondSteps) {
  bool saw_fine_step = false;
  // Up to 100 attempts, each spinning until the platform clock changes and then checking the size
  // of that step.
  for (int i = 0; i < 100 && !saw_fine_step; ++i) {
    const TimeTicks first = PlatformTicksNow();
    TimeTicks next;
    do {
      next = PlatformTicksNow();
    } while (next == first);
    saw_fine_step = next - first < TimeDelta::FromMilliseconds(1);
  }
  EXPECT_EQ(saw_fine_step, IsHighResolutionTicks());
}

TEST(TimeSourcesTest, NowFunctionsMoveForwardAndCanBeReplaced) {
  const TimeTicks t1 = TimeTicksNow();
  const Time w1 = TimeNow();
  // Sleep waits in milliseconds; the monotonic clock must then be strictly later, the wall clock
  // at least equal.
  Sleep(2);
  EXPECT_GT(TimeTicksNow(), t1);
  EXPECT_GE(TimeNow(), w1);
  // The wall clock must read more than 50 years after 1970.
  EXPECT_GT(w1, Time::UnixEpoch() + TimeDelta::FromDays(365 * 50));
  EXPECT_GT(SystemUptime(), TimeDelta());
  EXPECT_FALSE(PlatformTicksNow().is_null());
  EXPECT_GE(ThreadTicksNow(), ThreadTicks());

  {
    ScopedTimeClockOverrides overrides(
        [] { return Time::FromInternalValue(42); },
        [] { return TimeTicks::FromInternalValue(43); },
        [] { return ThreadTicks::FromInternalValue(44); });
    EXPECT_EQ(TimeNow().ToInternalValue(), 42);
    // The constructor's time function replaces TimeNowFromSystemTime as well, so both return 42.
    EXPECT_EQ(TimeNowFromSystemTime().ToInternalValue(), 42);
    EXPECT_EQ(DefaultClockInstance()->Now().ToInternalValue(), 42);
    EXPECT_EQ(DefaultTickClockInstance()->NowTicks().ToInternalValue(), 43);
    EXPECT_EQ(ThreadTicksNow().ToInternalValue(), 44);
    // PlatformTicksNow reads the platform clock directly, so the tick override does not reach it.
    EXPECT_NE(PlatformTicksNow().ToInternalValue(), 43);
  }
  // Leaving the scope restores the previous functions.
  EXPECT_NE(TimeNow().ToInternalValue(), 42);
  EXPECT_NE(TimeTicksNow().ToInternalValue(), 43);
}

}  // namespace
}  // namespace base
