#ifndef BASE_TASK_SEQUENCE_MANAGER_RUN_LEVEL_TRACKER_H_
#define BASE_TASK_SEQUENCE_MANAGER_RUN_LEVEL_TRACKER_H_

// Follows the run levels of one thread: one level per running RunLoop and
// one per native nested loop detected from the order of work items, each
// idle, between work items or running one. When the thread turns active or
// idle the tracker emits "ThreadController active" and, for one active
// interval in a thousand, records how long it was idle and active and how
// much of the active time it spent on the CPU.
//
// Used on the thread controller's thread only. The time is read only when a
// level turns active or idle.

#include <cstdint>
#include <string>
#include <vector>

#include "base/rand_util.h"
#include "base/time/time.h"

namespace base::sequence_manager::internal {

class RunLevelTracker {
 public:
  enum State : int32_t {
    kIdle = 0,
    kInBetweenWorkItems = 1,
    kRunningWorkItem = 2,
  };

  // `clock` must outlive the tracker.
  explicit RunLevelTracker(const TickClock* clock);
  RunLevelTracker(const RunLevelTracker&) = delete;
  RunLevelTracker& operator=(const RunLevelTracker&) = delete;
  ~RunLevelTracker();

  void OnRunLoopStarted(State initial_state);
  void OnRunLoopEnded();
  void OnWorkStarted();
  // `run_level_depth` is the number of levels when the work item started.
  void OnWorkEnded(int run_level_depth);
  void OnIdle();

  size_t num_run_levels() const { return run_levels_.size(); }
  State state_of_level_for_testing(size_t index) const;

 private:
  class RunLevel {
   public:
    RunLevel(State initial_state, bool is_nested, const TickClock* clock);
    RunLevel(RunLevel&& other) noexcept;
    RunLevel& operator=(RunLevel&&) = delete;
    ~RunLevel();

    void UpdateState(State new_state);
    State state() const { return state_; }

   private:
    void OnBecameActive(TimeTicks now);
    void OnBecameIdle(TimeTicks now);

    State state_ = kIdle;
    bool is_nested_;
    const TickClock* clock_;
    TimeTicks last_active_end_;
    // Null unless the current active interval is sampled.
    TimeTicks last_active_start_;
    ThreadTicks last_active_thread_time_;
    MetricsSubSampler sub_sampler_;
    bool was_moved_ = false;
  };

  const TickClock* const clock_;
  std::vector<RunLevel> run_levels_;
};

// The histograms that an interval metric named `base_name` records into for
// an interval of `interval_length`, thread part "Other" (this system names
// no thread for its histograms).
std::vector<std::string> IntervalMetricHistogramNames(
    const std::string& base_name, TimeDelta interval_length);
std::vector<std::string> PercentageMetricHistogramNames(
    const std::string& base_name, TimeDelta interval_length);

// Whether every active interval is sampled, not only 1 in 1,000 (never).
// Alone in run_level_sampling.cc so that a test program can sample every
// interval at link time.
bool SampleEveryActiveInterval();

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_RUN_LEVEL_TRACKER_H_
