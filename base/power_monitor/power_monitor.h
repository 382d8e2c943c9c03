#ifndef BASE_POWER_MONITOR_POWER_MONITOR_H_
#define BASE_POWER_MONITOR_POWER_MONITOR_H_

// The process-wide power monitor: who wants to hear of the machine's
// suspend and resume. Made on first use and never destroyed; any thread
// may add or remove observers. Each observer is kept with the sequence
// that added it, where it is to be told.

#include <vector>

#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/task/sequenced_task_runner.h"

namespace base {

class PowerSuspendObserver {
 public:
  virtual ~PowerSuspendObserver() = default;
  virtual void OnSuspend() {}
  virtual void OnResume() {}
};

class PowerMonitor {
 public:
  static PowerMonitor* Instance();

  PowerMonitor(const PowerMonitor&) = delete;
  PowerMonitor& operator=(const PowerMonitor&) = delete;

  // Must be called on a sequence, where the observer will be told.
  void AddSuspendObserver(PowerSuspendObserver* observer);
  // Whether observers remain afterwards.
  bool RemoveSuspendObserver(PowerSuspendObserver* observer);

 private:
  struct Registration {
    PowerSuspendObserver* observer;
    RefPtr<SequencedTaskRunner> task_runner;
  };

  PowerMonitor() = default;

  Lock suspend_observers_lock_;
  std::vector<Registration> suspend_observers_;
};

}  // namespace base

#endif  // BASE_POWER_MONITOR_POWER_MONITOR_H_
