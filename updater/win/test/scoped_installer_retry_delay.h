#ifndef UPDATER_WIN_TEST_SCOPED_INSTALLER_RETRY_DELAY_H_
#define UPDATER_WIN_TEST_SCOPED_INSTALLER_RETRY_DELAY_H_

// The test programs' `InstallerRetryDelay()`: 5 seconds until a test sets
// another. Shipped programs link the 5 seconds alone.

#include <optional>

#include "base/time/time.h"

namespace updater {

// None restores `kInstallerRetryDelay`.
void SetInstallerRetryDelayForTesting(std::optional<base::TimeDelta> delay);

}  // namespace updater

#endif  // UPDATER_WIN_TEST_SCOPED_INSTALLER_RETRY_DELAY_H_
