#ifndef UPDATER_WIN_TEST_SCOPED_APP_COMMAND_TIME_LIMIT_H_
#define UPDATER_WIN_TEST_SCOPED_APP_COMMAND_TIME_LIMIT_H_

// The test programs' `AppCommandTimeLimit()`: 15 minutes until a test sets
// another. Shipped programs link the 15 minutes alone.

#include "base/time/time.h"

namespace updater {

// The time limit of later runs.
void SetAppCommandTimeLimitForTesting(base::TimeDelta limit);

}  // namespace updater

#endif  // UPDATER_WIN_TEST_SCOPED_APP_COMMAND_TIME_LIMIT_H_
