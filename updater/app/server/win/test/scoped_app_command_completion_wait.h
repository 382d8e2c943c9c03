#ifndef UPDATER_APP_SERVER_WIN_TEST_SCOPED_APP_COMMAND_COMPLETION_WAIT_H_
#define UPDATER_APP_SERVER_WIN_TEST_SCOPED_APP_COMMAND_COMPLETION_WAIT_H_

// The test programs' `AppCommandCompletionWait()`: 900 seconds until a test
// sets another. Shipped programs link the 900 seconds alone.

#include "base/time/time.h"

namespace updater {

// Null restores `kAppCommandCompletionWait`.
void SetAppCommandCompletionWaitForTesting(const base::TimeDelta* wait);

}  // namespace updater

#endif  // UPDATER_APP_SERVER_WIN_TEST_SCOPED_APP_COMMAND_COMPLETION_WAIT_H_
