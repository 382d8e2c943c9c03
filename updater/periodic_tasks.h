#ifndef UPDATER_PERIODIC_TASKS_H_
#define UPDATER_PERIODIC_TASKS_H_

// The periodic run queues eight tasks in a fixed order: inconsistent apps,
// remove uninstalled apps, platform, fetch policies, update all, force
// install, auto-run on OS upgrade, cleanup.

#include "base/functional/callback.h"

namespace updater {

// Told, on the service's sequence, when each periodic task starts
// (`done` false) and when it has reported done (`done` true); given to the
// service by tests that watch the run.
using PeriodicTaskObserver =
    base::RepeatingCallback<void(const char* name, bool done)>;

}  // namespace updater

#endif  // UPDATER_PERIODIC_TASKS_H_
