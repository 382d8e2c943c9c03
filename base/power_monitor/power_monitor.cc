/*
 * Keeps the single process-wide monitor and its observer list, with each entry paired with the
 * sequence that registered it.
 */
#include "base/power_monitor/power_monitor.h"

#include <algorithm>

namespace base {

PowerMonitor* PowerMonitor::Instance() {
  static PowerMonitor* const instance = new PowerMonitor();
  return instance;
}

void PowerMonitor::AddSuspendObserver(PowerSuspendObserver* observer) {
  RefPtr<SequencedTaskRunner> task_runner = GetCurrentSequencedTaskRunner();
  AutoLock lock(suspend_observers_lock_);
  suspend_observers_.push_back({observer, std::move(task_runner)});
}

bool PowerMonitor::RemoveSuspendObserver(PowerSuspendObserver* observer) {
  AutoLock lock(suspend_observers_lock_);
  std::erase_if(suspend_observers_, [observer](const Registration& entry) {
    return entry.observer == observer;
  });
  // Every registration of `observer` is removed; the result tells whether any other observer
  // remains.
  return !suspend_observers_.empty();
}

}  // namespace base
