// The Windows clocks behind the now-functions.

#include <windows.h>

#include <mmsystem.h>
#include <x86intrin.h>

#include <atomic>

#include "base/check.h"
#include "base/command_line.h"
#include "base/rand_util.h"
#include "base/system/cpu.h"
#include "base/time/time.h"
#include "base/time/time_override.h"
#include "base/time/time_win_internal.h"

namespace base {

namespace time_internal {

// Returns false without drawing a random number when there is no command line, and also when the
// switch is present with any value other than "enabled", including an empty one; `random_double`
// is called only when the switch is absent.
bool ShouldForceHighResolutionTicks(const CommandLine* command_line,
                                    double (*random_double)()) {
  if (!command_line) return false;
  constexpr char kSwitch[] = "force-high-res-timeticks";
  if (command_line->HasSwitch(kSwitch)) {
    return command_line->GetSwitchValueAscii(kSwitch) == "enabled";
  }
  return random_double() < 0.5;
}

int64_t QpcToMicroseconds(int64_t count, int64_t frequency) {
  constexpr int64_t kMicrosecondsPerSecond = 1000000;
  // The largest count whose product with 10^6 fits in 63 bits.
  constexpr int64_t kQpcOverflowThreshold = 9223372036855;
  // Below the threshold, multiplying before dividing keeps sub-second precision. For example,
  // count 25,000,000 at 10,000,000 per second gives 25,000,000,000,000 / 10,000,000 = 2,500,000
  // µs.
  if (count < kQpcOverflowThreshold) {
    return count * kMicrosecondsPerSecond / frequency;
  }
  // Large counts are split so that no product exceeds 63 bits. For example, count
  // 5,000,000,000,000 at 10,000,000 per second gives 500,000 whole seconds and leftover 0, so
  // 500,000,000,000 µs.
  const int64_t whole_seconds = count / frequency;
  // The leftover is always smaller than `frequency`, so its product with 10^6 stays small.
  const int64_t leftover = count - whole_seconds * frequency;
  return whole_seconds * kMicrosecondsPerSecond +
         leftover * kMicrosecondsPerSecond / frequency;
}

TimeTicks RolloverProtectedTicks::Now() {
  while (true) {
    uint32_t state = state_.load(std::memory_order_relaxed);
    const uint32_t reading = tick_();
    const uint32_t top8 = reading >> 24;
    uint32_t rollovers = (state >> 8) & 0xFFFF;
    // A drop in the top 8 bits since the last reading means the 32-bit tick wrapped. For example,
    // stored top8 0xFF with 3 rollovers and a reading of 0x00001000 give top8 0 and 4 rollovers.
    // The rollover count itself wraps at 16 bits.
    if (top8 < (state & 0xFF)) rollovers = (rollovers + 1) & 0xFFFF;
    const uint32_t new_state = (rollovers << 8) | top8;
    // An unchanged state needs no write. Otherwise the compare-exchange publishes it, and a
    // spurious or lost compare-exchange retries the whole loop. The result is therefore always
    // built from a reading and a rollover count that agree with the published state.
    if (new_state == state ||
        state_.compare_exchange_weak(state, new_state,
                                     std::memory_order_relaxed)) {
      const int64_t ms = static_cast<int64_t>(reading) +
                         (static_cast<int64_t>(rollovers) << 32);
      // The milliseconds are turned into the microsecond internal value, so 4,096 ms becomes
      // 4,096,000.
      return TimeTicks::FromInternalValue(ms * 1000);
    }
    // Another thread moved the state: start again with a fresh reading.
  }
}

Time AnchoredWallClock::Resynchronize() {
  // The ticks are read before the system clock, and the returned time is the raw system reading
  // rather than one derived from the anchor.
  const int64_t ticks = ticks_().ToInternalValue();
  const int64_t time = system_time_();
  anchor_ticks_.store(ticks, std::memory_order_relaxed);
  anchor_time_.store(time, std::memory_order_relaxed);
  return Time::FromInternalValue(time);
}

Time AnchoredWallClock::Now() {
  constexpr TimeDelta kMaxElapsed = TimeDelta::FromMinutes(1);
  // An anchor time of 0 means no anchor has been taken yet, since `anchor_time_` starts at 0.
  if (anchor_time_.load(std::memory_order_relaxed) == 0) Resynchronize();
  while (true) {
    const TimeTicks anchor_ticks = TimeTicks::FromInternalValue(
        anchor_ticks_.load(std::memory_order_relaxed));
    const Time anchor_time =
        Time::FromInternalValue(anchor_time_.load(std::memory_order_relaxed));
    const TimeDelta elapsed = ticks_() - anchor_ticks;
    // The system clock may have been set, and the two clocks drift apart:
    // read it again once a minute.
    if (elapsed > kMaxElapsed) {
      Resynchronize();
      continue;
    }
    // For example, with an anchor at time T and 30 s of ticks elapsed, the result is T + 30 s. At
    // 61 s elapsed, the clock resynchronizes and the loop runs again with an elapsed time near
    // zero.
    return anchor_time + elapsed;
  }
}

void FineTimerRequests::Request(bool activate) {
  constexpr unsigned kFinePeriodMs = 8;
  AcquireSRWLockExclusive(&lock_);
  // Only a change between zero and nonzero requests alters `wanted`. The first activation calls
  // `begin_(8)` and the last deactivation calls `end_(8)`, while requests in between change only
  // the count.
  count_ = activate ? count_ + 1 : count_ - 1;
  const unsigned wanted = count_ > 0 ? kFinePeriodMs : 0;
  if (wanted != period_) {
    // The old period is ended before any new one begins, and each begin is matched by an end with
    // the same period. Holding the lock across these calls keeps concurrent requests from
    // interleaving them.
    if (period_ != 0) end_(period_);
    period_ = wanted;
    if (count_ > 0) begin_(kFinePeriodMs);
  }
  ReleaseSRWLockExclusive(&lock_);
}

unsigned FineTimerRequests::current_period() const {
  // A shared lock lets readers run concurrently while excluding `Request`.
  AcquireSRWLockShared(&lock_);
  const unsigned period = period_;
  ReleaseSRWLockShared(&lock_);
  return period;
}

}  // namespace time_internal

namespace {

using time_internal::AnchoredWallClock;
using time_internal::FineTimerRequests;
using time_internal::RolloverProtectedTicks;

int64_t QpcRaw() {
  LARGE_INTEGER count;
  QueryPerformanceCounter(&count);
  return count.QuadPart;
}

// Stored before the source that reads it is published.
std::atomic<int64_t> g_qpc_frequency{0};

// This reads `g_qpc_frequency`, which `ChooseTickSource` stores before it installs this function
// in `g_platform_ticks`.
TimeTicks QpcNow() {
  return TimeTicks::FromInternalValue(time_internal::QpcToMicroseconds(
      QpcRaw(), g_qpc_frequency.load(std::memory_order_relaxed)));
}

// A captureless lambda converts to a plain function pointer. The pointer is kept atomic so that it
// can be swapped while other threads read it.
std::atomic<RolloverProtectedTicks::TickFunction> g_millisecond_tick{
    [] { return static_cast<uint32_t>(timeGetTime()); }};

uint32_t MillisecondTick() {
  return g_millisecond_tick.load(std::memory_order_relaxed)();
}

RolloverProtectedTicks& RolloverTicks() {
  // The object is allocated once, on the first call, and never deleted, so no destructor runs at
  // exit.
  static RolloverProtectedTicks* const ticks =
      new RolloverProtectedTicks(&MillisecondTick);
  return *ticks;
}

TimeTicks RolloverNow() { return RolloverTicks().Now(); }

TimeTicks InitialTicksNow();

// The first read of the platform ticks goes through `InitialTicksNow`, which chooses the real
// source lazily and replaces this pointer.
std::atomic<TimeTicksNowFunction> g_platform_ticks{&InitialTicksNow};

// This is the initial target of `TimeTicksNow` and adds one indirection through
// `g_platform_ticks`. `ChooseTickSource` tries to remove that indirection.
TimeTicks PlatformTicksNowDefault() { return PlatformTicksNow(); }

int64_t SystemTimeMicroseconds() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  const uint64_t file_time =
      (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // FILETIME counts 100-ns intervals since 1601, so dividing by 10 gives microseconds and
  // truncates. For example, 10,000,005 becomes 1,000,000.
  return static_cast<int64_t>(file_time / 10);
}

AnchoredWallClock& WallClock() {
  static AnchoredWallClock* const clock =
      new AnchoredWallClock(&PlatformTicksNow, &SystemTimeMicroseconds);
  return *clock;
}

Time WallClockNow() { return WallClock().Now(); }

// Each call reads the system clock directly and moves the anchor used by `WallClockNow`.
Time WallClockNowFromSystemTime() { return WallClock().Resynchronize(); }

// Cycles per second of the time-stamp counter, measured against the
// performance counter; 0 until 50 ms have passed since the first call.
double TscTicksPerSecond() {
  static std::atomic<double> cached{0};
  const double known = cached.load(std::memory_order_relaxed);
  if (known != 0) return known;

  // A raised priority keeps the two readings close together.
  const HANDLE thread = GetCurrentThread();
  const int saved_priority = GetThreadPriority(thread);
  SetThreadPriority(thread, THREAD_PRIORITY_HIGHEST);
  // These statics are set once, on the first call, so every later call measures the interval from
  // that first call. The first call itself normally sees an interval far below 50 ms and returns
  // 0.
  static const uint64_t tsc_initial = __rdtsc();
  static const int64_t perf_initial = QpcRaw();
  static const int64_t perf_frequency = [] {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart;
  }();
  const uint64_t tsc_now = __rdtsc();
  const int64_t perf_now = QpcRaw();
  SetThreadPriority(thread, saved_priority);

  if (perf_frequency <= 0) return 0;
  const double elapsed =
      static_cast<double>(perf_now - perf_initial) / perf_frequency;
  // Too short an interval gives an imprecise rate.
  if (elapsed < 0.05) return 0;
  // For example, 600,000,000 TSC cycles over 0.2 s of performance counter give 3,000,000,000
  // cycles per second, and that rate is cached for good.
  const double frequency = static_cast<double>(tsc_now - tsc_initial) / elapsed;
  cached.store(frequency, std::memory_order_relaxed);
  return frequency;
}

ThreadTicks ThreadCycleNow() {
  ULONG64 cycles = 0;
  QueryThreadCycleTime(GetCurrentThread(), &cycles);
  const double frequency = TscTicksPerSecond();
  // While the rate is still unknown, this returns a null ThreadTicks rather than a guess.
  if (frequency == 0) return ThreadTicks();
  // Cycles over cycles per second give seconds, scaled to µs. For example, 1,500,000,000 cycles at
  // 3,000,000,000 per second give 500,000.
  return ThreadTicks::FromInternalValue(static_cast<int64_t>(
      static_cast<double>(cycles) / frequency * 1000000.0));
}

// The public now-functions call through these pointers, and the `subtle` functions and
// `ScopedTimeClockOverrides` swap them.
std::atomic<TimeNowFunction> g_time_now{&WallClockNow};
std::atomic<TimeNowFunction> g_time_now_from_system_time{
    &WallClockNowFromSystemTime};
std::atomic<TimeTicksNowFunction> g_time_ticks_now{&PlatformTicksNowDefault};
std::atomic<ThreadTicksNowFunction> g_thread_ticks_now{&ThreadCycleNow};

void ChooseTickSource() {
  LARGE_INTEGER ticks_per_sec;
  // A failing query or a non-positive frequency ends the process, so `QpcToMicroseconds` never
  // divides by zero from this path.
  if (!QueryPerformanceFrequency(&ticks_per_sec)) CHECK(false);
  CHECK(ticks_per_sec.QuadPart > 0);
  const bool invariant = HasInvariantTsc();
  const bool forced = time_internal::ShouldForceHighResolutionTicks(
      CommandLine::ForCurrentProcess(), &RandomDouble);
  const bool use_qpc = forced || invariant;
  // The frequency is stored before the compare-exchange makes `QpcNow` reachable.
  g_qpc_frequency.store(ticks_per_sec.QuadPart, std::memory_order_relaxed);
  TimeTicksNowFunction expected = &InitialTicksNow;
  const TimeTicksNowFunction chosen = use_qpc ? &QpcNow : &RolloverNow;
  // Only a caller that still finds `InitialTicksNow` installs its choice. Concurrent or later
  // callers leave the first choice in place, even if their random draw differs.
  if (g_platform_ticks.compare_exchange_strong(expected, chosen)) {
    // Later TimeTicksNow calls skip one indirection, unless a test has
    // replaced the function meanwhile.
    TimeTicksNowFunction current = &PlatformTicksNowDefault;
    g_time_ticks_now.compare_exchange_strong(current, chosen);
  }
}

TimeTicks InitialTicksNow() {
  ChooseTickSource();
  // This calls whichever source the first chooser installed, which may differ from this call's own
  // choice.
  return g_platform_ticks.load()();
}

FineTimerRequests& FineTimer() {
  static FineTimerRequests* const requests = new FineTimerRequests(
      [](unsigned period) {
        return static_cast<unsigned>(timeBeginPeriod(period));
      },
      [](unsigned period) {
        return static_cast<unsigned>(timeEndPeriod(period));
      });
  return *requests;
}

constexpr int64_t kMaxExplodableMicroseconds = 922337203685477580;

}  // namespace

Time TimeNow() { return g_time_now.load(std::memory_order_relaxed)(); }

Time TimeNowFromSystemTime() {
  return g_time_now_from_system_time.load(std::memory_order_relaxed)();
}

TimeTicks TimeTicksNow() {
  return g_time_ticks_now.load(std::memory_order_relaxed)();
}

ThreadTicks ThreadTicksNow() {
  return g_thread_ticks_now.load(std::memory_order_relaxed)();
}

TimeTicks PlatformTicksNow() {
  return g_platform_ticks.load(std::memory_order_relaxed)();
}

// This forces the choice if no tick has been read yet, so the answer names the source that will
// actually be used.
bool IsHighResolutionTicks() {
  if (g_platform_ticks.load() == &InitialTicksNow) ChooseTickSource();
  return g_platform_ticks.load() == &QpcNow;
}

bool HasInvariantTsc() {
  static const bool invariant = CpuInfo::Construct().has_invariant_tsc;
  return invariant;
}

bool RequestFineTimerResolution(bool activate) {
  FineTimer().Request(activate);
  // This always returns true, whatever the system calls report.
  return true;
}

namespace {

// Converts, with `zone` only used for local time (null: current zone).
ExplodedTime ExplodeTimeImpl(Time time, bool is_local,
                             const TIME_ZONE_INFORMATION* zone) {
  const int64_t us = time.ToInternalValue();
  // Negative values lie before 1601. The upper bound keeps `us * 10` within 63 bits:
  // 922,337,203,685,477,580 × 10 = 9,223,372,036,854,775,800. Out-of-range times and failed
  // conversions return a default ExplodedTime.
  if (us < 0 || us > kMaxExplodableMicroseconds) return ExplodedTime();
  // For example, 1,000,000 µs becomes 10,000,000 FILETIME units, which is 1601-01-01 00:00:01 UTC.
  const uint64_t file_time = static_cast<uint64_t>(us) * 10;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(file_time);
  ft.dwHighDateTime = static_cast<DWORD>(file_time >> 32);
  SYSTEMTIME st;
  if (!FileTimeToSystemTime(&ft, &st)) return ExplodedTime();
  if (is_local) {
    // The rule of the date itself applies, not that of today.
    SYSTEMTIME utc = st;
    if (!SystemTimeToTzSpecificLocalTime(zone, &utc, &st)) {
      return ExplodedTime();
    }
  }
  ExplodedTime exploded;
  exploded.year = st.wYear;
  exploded.month = st.wMonth;
  exploded.day_of_week = st.wDayOfWeek;
  exploded.day_of_month = st.wDay;
  exploded.hour = st.wHour;
  exploded.minute = st.wMinute;
  exploded.second = st.wSecond;
  exploded.millisecond = st.wMilliseconds;
  return exploded;
}

bool BuildTimeImpl(bool is_local, const ExplodedTime& exploded,
                   const TIME_ZONE_INFORMATION* zone, Time* time) {
  *time = Time();
  const int fields[] = {exploded.year,        exploded.month,
                        exploded.day_of_week, exploded.day_of_month,
                        exploded.hour,        exploded.minute,
                        exploded.second,      exploded.millisecond};
  WORD words[8];
  for (int i = 0; i < 8; ++i) {
    // The unsigned cast turns negative fields into huge values, so -1 (0xFFFFFFFF) and 70,000 are
    // both rejected.
    if (static_cast<unsigned>(fields[i]) > 0xFFFF) return false;
    words[i] = static_cast<WORD>(fields[i]);
  }
  SYSTEMTIME st;
  st.wYear = words[0];
  st.wMonth = words[1];
  st.wDayOfWeek = words[2];
  st.wDay = words[3];
  st.wHour = words[4];
  st.wMinute = words[5];
  st.wSecond = words[6];
  st.wMilliseconds = words[7];
  if (is_local) {
    SYSTEMTIME local = st;
    // A null `zone` means the system's current zone. The local fields are converted to UTC before
    // the FILETIME conversion.
    if (!TzSpecificLocalTimeToSystemTime(zone, &local, &st)) return false;
  }
  FILETIME ft;
  if (!SystemTimeToFileTime(&st, &ft)) return false;
  const uint64_t file_time =
      (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  *time = Time::FromInternalValue(static_cast<int64_t>(file_time / 10));
  return true;
}

}  // namespace

ExplodedTime ExplodeTime(Time time, bool is_local) {
  return ExplodeTimeImpl(time, is_local, nullptr);
}

bool BuildTimeFromExploded(bool is_local, const ExplodedTime& exploded,
                           Time* time) {
  return BuildTimeImpl(is_local, exploded, nullptr, time);
}

namespace time_internal {

ExplodedTime ExplodeLocalTimeInZone(Time time,
                                    const TIME_ZONE_INFORMATION* zone) {
  return ExplodeTimeImpl(time, true, zone);
}

bool BuildTimeFromLocalExplodedInZone(const ExplodedTime& exploded,
                                      const TIME_ZONE_INFORMATION* zone,
                                      Time* time) {
  return BuildTimeImpl(true, exploded, zone, time);
}

}  // namespace time_internal

Time TimeFromFileTime(uint64_t file_time) {
  // A FILETIME of 0 maps to the null Time and all ones maps to Max, mirroring `TimeToFileTime`.
  if (file_time == 0) return Time();
  if (file_time == ~uint64_t{0}) return Time::Max();
  // Sub-microsecond units are dropped: 15 units become 1 µs, which converts back to 10.
  return Time::FromInternalValue(static_cast<int64_t>(file_time / 10));
}

uint64_t TimeToFileTime(Time time) {
  if (time.is_null()) return 0;
  if (time.is_max()) return ~uint64_t{0};
  return static_cast<uint64_t>(time.ToInternalValue()) * 10;
}

namespace subtle {

// These return the previous function, so a caller can restore it later.
TimeNowFunction ExchangeTimeNowFunction(TimeNowFunction function) {
  return g_time_now.exchange(function);
}

TimeNowFunction ExchangeTimeNowFromSystemTimeFunction(
    TimeNowFunction function) {
  return g_time_now_from_system_time.exchange(function);
}

TimeTicksNowFunction ExchangeTimeTicksNowFunction(
    TimeTicksNowFunction function) {
  return g_time_ticks_now.exchange(function);
}

ThreadTicksNowFunction ExchangeThreadTicksNowFunction(
    ThreadTicksNowFunction function) {
  return g_thread_ticks_now.exchange(function);
}

}  // namespace subtle

// All four functions are saved before any is replaced. A null argument leaves its function as it
// is.
ScopedTimeClockOverrides::ScopedTimeClockOverrides(
    TimeNowFunction time_now, TimeTicksNowFunction time_ticks_now,
    ThreadTicksNowFunction thread_ticks_now)
    : old_time_now_(g_time_now.load()),
      old_time_now_from_system_time_(g_time_now_from_system_time.load()),
      old_time_ticks_now_(g_time_ticks_now.load()),
      old_thread_ticks_now_(g_thread_ticks_now.load()) {
  if (time_now) {
    g_time_now.store(time_now);
    // A single `time_now` overrides both wall-clock functions, so `TimeNowFromSystemTime` follows
    // the override too.
    g_time_now_from_system_time.store(time_now);
  }
  if (time_ticks_now) g_time_ticks_now.store(time_ticks_now);
  if (thread_ticks_now) g_thread_ticks_now.store(thread_ticks_now);
}

ScopedTimeClockOverrides::~ScopedTimeClockOverrides() {
  // All four saved functions are restored, including those that were not overridden.
  g_time_now.store(old_time_now_);
  g_time_now_from_system_time.store(old_time_now_from_system_time_);
  g_time_ticks_now.store(old_time_ticks_now_);
  g_thread_ticks_now.store(old_thread_ticks_now_);
}

}  // namespace base
