/*
 * Makes the blocking part of cleanup tasks from one process-wide slot: when it is empty the
 * scope's updater files are cleaned up, otherwise the callback a test stored there runs.
 */
#include "updater/test/scoped_blocking_cleanup.h"

#include <utility>

#include "base/functional/bind.h"
#include "updater/cleanup_task.h"

namespace updater {
namespace {

base::RepeatingCallback<void(UpdaterScope)>& Replacement() {
  // Never destroyed: tasks may still be run at exit.
  static auto* const replacement =
      new base::RepeatingCallback<void(UpdaterScope)>();
  return *replacement;
}

}  // namespace

base::OnceClosure MakeBlockingCleanup(UpdaterScope scope) {
  if (Replacement().is_null()) {
    return base::BindOnce(&CleanupUpdaterFiles, scope);
  }
  // The test's callback is bound by copy, so tasks made earlier keep it even after the slot is
  // changed or cleared.
  return base::BindOnce(Replacement(), scope);
}

void SetBlockingCleanupForTesting(
    base::RepeatingCallback<void(UpdaterScope)> blocking_cleanup) {
  Replacement() = std::move(blocking_cleanup);
}

}  // namespace updater
