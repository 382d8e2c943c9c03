#ifndef BASE_TIME_TIME_WIN_INTERNAL_H_
#define BASE_TIME_TIME_WIN_INTERNAL_H_

// The pieces of the Windows clocks, separated from their process-wide
// instances so that tests can drive them with fake sources.

#include <stdint.h>
#include <windows.h>

#include <atomic>

#include "base/time/time.h"

namespace base {
class CommandLine;
}  // namespace base

namespace base::time_internal {

// Whether the performance counter is taken as the tick source even when the
// time-stamp counter is not invariant: the switch "force-high-res-timeticks"
// decides when given ("enabled" forces), otherwise half of the processes
// (by `random_double`, a draw in [0, 1)) force it; with no command line yet,
// nothing is forced.
bool ShouldForceHighResolutionTicks(const CommandLine* command_line,
                                    double (*random_double)());

// A performance-counter reading in microseconds, without 128-bit
// arithmetic: small counts take one multiplication, larger ones are split
// into whole seconds and the remainder.
int64_t QpcToMicroseconds(int64_t count, int64_t frequency);

// A 32-bit millisecond tick (wrapping about every 49.7 days) extended to 64
// bits. A wrap is seen as long as the tick is read at least once per step
// of its top 8 bits (about 48.8 days).
class RolloverProtectedTicks {
 public:
  using TickFunction = uint32_t (*)();

  constexpr explicit RolloverProtectedTicks(TickFunction tick) : tick_(tick) {}

  TimeTicks Now();

 private:
  const TickFunction tick_;
  // Bits 0-7: top 8 bits of the last reading; bits 8-23: rollovers seen.
  std::atomic<uint32_t> state_{0};
};

// A wall clock that reads the system clock only once per minute of
// monotonic time and otherwise adds the monotonic time elapsed since.
class AnchoredWallClock {
 public:
  using TicksFunction = TimeTicks (*)();
  // Microseconds since 1601.
  using SystemTimeFunction = int64_t (*)();

  AnchoredWallClock(TicksFunction ticks, SystemTimeFunction system_time)
      : ticks_(ticks), system_time_(system_time) {}

  Time Now();
  // Takes a new anchor and returns its time.
  Time Resynchronize();

 private:
  const TicksFunction ticks_;
  const SystemTimeFunction system_time_;
  // Plain values: concurrent resynchronisations store equivalent values.
  std::atomic<int64_t> anchor_ticks_{0};
  std::atomic<int64_t> anchor_time_{0};
};

// Counts requests for a finer system timer and keeps the period requested
// from the system in step with them.
class FineTimerRequests {
 public:
  using PeriodFunction = unsigned (*)(unsigned period);

  FineTimerRequests(PeriodFunction begin, PeriodFunction end)
      : begin_(begin), end_(end) {}

  void Request(bool activate);
  // The period currently requested from the system (0 = none).
  unsigned current_period() const;

 private:
  const PeriodFunction begin_;
  const PeriodFunction end_;
  // Guards the two fields below.
  mutable SRWLOCK lock_ = SRWLOCK_INIT;
  uint32_t count_ = 0;
  unsigned period_ = 0;
};

// ExplodeTime and BuildTimeFromExploded for local time in the given zone
// (null: the current zone of the system).
ExplodedTime ExplodeLocalTimeInZone(Time time,
                                    const TIME_ZONE_INFORMATION* zone);
bool BuildTimeFromLocalExplodedInZone(const ExplodedTime& exploded,
                                      const TIME_ZONE_INFORMATION* zone,
                                      Time* time);

}  // namespace base::time_internal

#endif  // BASE_TIME_TIME_WIN_INTERNAL_H_
