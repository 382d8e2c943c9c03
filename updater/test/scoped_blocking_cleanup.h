#ifndef UPDATER_TEST_SCOPED_BLOCKING_CLEANUP_H_
#define UPDATER_TEST_SCOPED_BLOCKING_CLEANUP_H_

// The test programs' `MakeBlockingCleanup()`: the updater's files are
// cleaned up unless a test sets another blocking part. Shipped programs
// link the files' clean-up alone.

#include "base/functional/callback.h"
#include "updater/util/updater_scope.h"

namespace updater {

// Replaces the blocking part of cleanup tasks run afterwards, for tests
// that must leave the machine's folders alone; null restores it. Set and
// cleared on the sequence that runs the tasks.
void SetBlockingCleanupForTesting(
    base::RepeatingCallback<void(UpdaterScope)> blocking_cleanup);

}  // namespace updater

#endif  // UPDATER_TEST_SCOPED_BLOCKING_CLEANUP_H_
