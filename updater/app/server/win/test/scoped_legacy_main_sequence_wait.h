#ifndef UPDATER_APP_SERVER_WIN_TEST_SCOPED_LEGACY_MAIN_SEQUENCE_WAIT_H_
#define UPDATER_APP_SERVER_WIN_TEST_SCOPED_LEGACY_MAIN_SEQUENCE_WAIT_H_

// The test programs' `LegacyMainSequenceWait()`: 60 seconds until a test
// sets another. Shipped programs link the 60 seconds alone.

#include "base/time/time.h"

namespace updater {

// Null restores `kLegacyMainSequenceWait`.
void SetLegacyMainSequenceWaitForTesting(const base::TimeDelta* wait);

}  // namespace updater

#endif  // UPDATER_APP_SERVER_WIN_TEST_SCOPED_LEGACY_MAIN_SEQUENCE_WAIT_H_
