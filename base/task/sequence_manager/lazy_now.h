#ifndef BASE_TASK_SEQUENCE_MANAGER_LAZY_NOW_H_
#define BASE_TASK_SEQUENCE_MANAGER_LAZY_NOW_H_

// LazyNow: a time read from its clock at most once, on first use, or fixed
// at construction. Lets a chain of scheduling decisions share one "now"
// without paying for a clock read that none of them needs.

#include <optional>

#include "base/time/time.h"

namespace base::sequence_manager {

class LazyNow {
 public:
  explicit LazyNow(TimeTicks now) : now_(now) {}
  explicit LazyNow(const TickClock* clock) : clock_(clock) {}
  LazyNow(const LazyNow&) = delete;
  LazyNow& operator=(const LazyNow&) = delete;

  TimeTicks Now() {
    if (!now_) now_ = clock_->NowTicks();
    return *now_;
  }
  bool has_value() const { return now_.has_value(); }

 private:
  const TickClock* clock_ = nullptr;
  std::optional<TimeTicks> now_;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_LAZY_NOW_H_
