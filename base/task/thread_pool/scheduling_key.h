#ifndef BASE_TASK_THREAD_POOL_SCHEDULING_KEY_H_
#define BASE_TASK_THREAD_POOL_SCHEDULING_KEY_H_

// SchedulingKey: the snapshot by which a thread group orders the task
// sources it holds. A source ranks higher with a higher priority, then with
// fewer workers running it, then with an earlier ready time. Keys equal in
// all three fields rank equal.

#include <cstdint>

#include "base/time/time.h"

namespace base {

struct SchedulingKey {
  int32_t priority = 0;
  uint8_t worker_count = 0;
  TimeTicks ready_time;

  // True when `a` ranks below `b`.
  static bool Less(const SchedulingKey& a, const SchedulingKey& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    if (a.worker_count != b.worker_count) {
      return a.worker_count > b.worker_count;
    }
    return a.ready_time > b.ready_time;
  }

  friend bool operator==(const SchedulingKey&, const SchedulingKey&) = default;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_SCHEDULING_KEY_H_
