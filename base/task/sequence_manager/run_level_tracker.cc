/*
 * Keeps a stack of run levels, pushed by run loops and by work items that start inside a running
 * one, and turns each level's state changes into trace events and histograms. A level reads the
 * clock only when it passes between idle and active. Each activation after an idle period records
 * the idle duration. Activations chosen by sampling also record, when they end, the active
 * interval's wall, on-CPU and off-CPU time and its on-CPU percentage. Levels are stored by value
 * in a vector, so the move constructor marks moved-from levels to keep their destructors from
 * closing an interval.
 */
#include "base/task/sequence_manager/run_level_tracker.h"

#include <algorithm>
#include <utility>

#include "base/check.h"
#include "base/metrics/histogram_functions.h"
#include "base/trace_event/trace_event.h"

namespace base::sequence_manager::internal {

namespace {

constexpr double kSamplingProbability = 0.001;
constexpr char kThreadPart[] = "Other";
constexpr char kActiveEvent[] = "ThreadController active";

// Bounds for the range part of a histogram name: up to 999 microseconds is Short, up to 99999
// microseconds is Medium, and longer intervals reach only the Any histogram.
constexpr TimeDelta kShortIntervalLimit = TimeDelta::FromMicroseconds(999);
constexpr TimeDelta kMediumIntervalLimit = TimeDelta::FromMicroseconds(99999);

std::string JoinName(const std::string& base_name, const char* range) {
  return base_name + "." + range + "." + kThreadPart;
}

// `value` and `interval_length` differ for the CPU splits: an off-CPU time of 2 ms within a 50 ms
// interval goes to the Medium histogram, chosen by the 50 ms.
void RecordIntervalMetric(const std::string& base_name, TimeDelta value,
                          TimeDelta interval_length) {
  RecordTimesSample(JoinName(base_name, "Any").c_str(), value);
  if (interval_length <= kShortIntervalLimit) {
    RecordCustomMicrosecondsTimesSample(JoinName(base_name, "Short").c_str(),
                                        value, TimeDelta::FromMicroseconds(1),
                                        TimeDelta::FromMilliseconds(1), 100);
  } else if (interval_length <= kMediumIntervalLimit) {
    RecordCustomTimesSample(JoinName(base_name, "Medium").c_str(), value,
                            TimeDelta::FromMilliseconds(1),
                            TimeDelta::FromMilliseconds(100), 100);
  }
}

const char* PercentageRangePart(TimeDelta interval_length) {
  if (interval_length <= kShortIntervalLimit) return "Short";
  if (interval_length <= kMediumIntervalLimit) return "Medium";
  return "";
}

void RecordPercentageMetric(const std::string& base_name, int percentage,
                            TimeDelta interval_length) {
  for (const std::string& name :
       PercentageMetricHistogramNames(base_name, interval_length)) {
    RecordPercentageSample(name.c_str(), percentage);
  }
}

}  // namespace

std::vector<std::string> IntervalMetricHistogramNames(
    const std::string& base_name, TimeDelta interval_length) {
  std::vector<std::string> names = {JoinName(base_name, "Any")};
  if (interval_length <= kShortIntervalLimit) {
    names.push_back(JoinName(base_name, "Short"));
  } else if (interval_length <= kMediumIntervalLimit) {
    names.push_back(JoinName(base_name, "Medium"));
  }
  return names;
}

// Percentages always record into Any, plus the range part that PercentageRangePart picks.
std::vector<std::string> PercentageMetricHistogramNames(
    const std::string& base_name, TimeDelta interval_length) {
  return {JoinName(base_name, "Any"),
          JoinName(base_name, PercentageRangePart(interval_length))};
}

RunLevelTracker::RunLevelTracker(const TickClock* clock) : clock_(clock) {}

RunLevelTracker::~RunLevelTracker() = default;

void RunLevelTracker::OnRunLoopStarted(State initial_state) {
  // Any level already on the stack makes the new one nested.
  const bool is_nested = !run_levels_.empty();
  run_levels_.emplace_back(initial_state, is_nested, clock_);
}

void RunLevelTracker::OnRunLoopEnded() {
  CHECK(!run_levels_.empty());
  // pop_back destroys the level, whose destructor closes its interval if it was active.
  run_levels_.pop_back();
}

void RunLevelTracker::OnWorkStarted() {
  if (run_levels_.empty()) return;
  // A work item that starts inside a running one means a native nested loop
  // runs without a RunLoop: give it a level of its own.
  if (run_levels_.back().state() == kRunningWorkItem) {
    run_levels_.emplace_back(kRunningWorkItem, /*is_nested=*/true, clock_);
    return;
  }
  run_levels_.back().UpdateState(kRunningWorkItem);
}

// Example: a task starts at depth 1 and opens a native loop, and work inside that loop pushes a
// second level. When the task ends with depth 1 while two levels exist, the second level is
// popped, closing its interval, and the first goes back to between work items.
void RunLevelTracker::OnWorkEnded(int run_level_depth) {
  if (run_levels_.empty()) return;
  // The item started at a lower level: the native nested loop around it has
  // ended.
  if (static_cast<size_t>(run_level_depth) != run_levels_.size()) {
    run_levels_.pop_back();
    CHECK(!run_levels_.empty());
  }
  run_levels_.back().UpdateState(kInBetweenWorkItems);
}

void RunLevelTracker::OnIdle() {
  if (run_levels_.empty()) return;
  run_levels_.back().UpdateState(kIdle);
}

RunLevelTracker::State RunLevelTracker::state_of_level_for_testing(
    size_t index) const {
  CHECK(index < run_levels_.size());
  return run_levels_[index].state();
}

RunLevelTracker::RunLevel::RunLevel(State initial_state, bool is_nested,
                                    const TickClock* clock)
    : is_nested_(is_nested), clock_(clock) {
  // state_ starts at kIdle, so an active initial state opens an interval and reads the clock here.
  UpdateState(initial_state);
}

RunLevelTracker::RunLevel::RunLevel(RunLevel&& other) noexcept
    : state_(other.state_),
      is_nested_(other.is_nested_),
      clock_(other.clock_),
      last_active_end_(other.last_active_end_),
      last_active_start_(other.last_active_start_),
      last_active_thread_time_(other.last_active_thread_time_),
      sub_sampler_(other.sub_sampler_) {
  // Vector growth moves levels and destroys the old copies; this flag keeps those destructors from
  // closing the interval a second time.
  other.was_moved_ = true;
}

RunLevelTracker::RunLevel::~RunLevel() {
  if (was_moved_) return;
  // A level that ends while active closes its active interval.
  UpdateState(kIdle);
}

void RunLevelTracker::RunLevel::UpdateState(State new_state) {
  const State old_state = std::exchange(state_, new_state);
  const bool was_active = old_state != kIdle;
  const bool is_active = new_state != kIdle;
  // Switching between running a work item and being between work items is no activity change, so
  // it causes no clock read and no event.
  if (was_active == is_active) return;
  const TimeTicks now = clock_->NowTicks();
  if (is_active) {
    OnBecameActive(now);
    TRACE_EVENT_BEGIN("base", kActiveEvent);
  } else {
    OnBecameIdle(now);
    TRACE_EVENT_END("base");
  }
}

void RunLevelTracker::RunLevel::OnBecameActive(TimeTicks now) {
  // last_active_end_ is null until the level has been idle once, so the first activation records
  // no idle duration.
  if (!last_active_end_.is_null()) {
    RecordIntervalMetric("Scheduling.ThreadController.IdleDuration",
                         now - last_active_end_, now - last_active_end_);
    last_active_end_ = TimeTicks();
  }
  // Reading the thread's CPU time is costly: only sampled intervals do it.
  const bool sample =
      SampleEveryActiveInterval() ||
      (HasInvariantTsc() && sub_sampler_.ShouldSample(kSamplingProbability));
  // Unsampled intervals leave last_active_start_ null, so OnBecameIdle records nothing for them.
  if (!sample) return;
  last_active_start_ = now;
  last_active_thread_time_ = ThreadTicksNow();
}

void RunLevelTracker::RunLevel::OnBecameIdle(TimeTicks now) {
  if (!last_active_start_.is_null()) {
    const TimeDelta wall = now - last_active_start_;
    // The CPU clock may still be calibrating (it then reads 0): never let
    // that make the on-CPU share negative.
    const TimeDelta on_cpu = std::clamp(
        ThreadTicksNow() - last_active_thread_time_, TimeDelta(), wall);
    // Example: a 10 ms wall interval with a 4 ms CPU-time delta gives 4 ms on CPU and 6 ms off. A
    // delta of -1 ms clamps to 0 and makes all 10 ms off-CPU.
    const TimeDelta off_cpu = wall - on_cpu;
    RecordIntervalMetric("Scheduling.ThreadController.ActiveIntervalDuration",
                         wall, wall);
    RecordIntervalMetric(
        "Scheduling.ThreadController.ActiveIntervalOffCpuDuration", off_cpu,
        wall);
    RecordIntervalMetric(
        "Scheduling.ThreadController.ActiveIntervalOnCpuDuration", on_cpu,
        wall);
    // Integer division truncates, so 2999 microseconds on CPU out of 10000 gives 29. A zero-length
    // interval counts as 100 instead of dividing by zero.
    const int percentage = wall.is_zero()
                               ? 100
                               : static_cast<int>(on_cpu.InMicroseconds() *
                                                  100 / wall.InMicroseconds());
    RecordPercentageMetric(
        "Scheduling.ThreadController.ActiveIntervalOnCpuPercentage", percentage,
        wall);
    // Cleared so that the next interval records only if it is sampled again.
    last_active_start_ = TimeTicks();
  }
  // Stamped whether or not the interval was sampled, so the next activation can record the idle
  // duration.
  last_active_end_ = now;
}

}  // namespace base::sequence_manager::internal
