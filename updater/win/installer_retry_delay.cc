// Alone in its file so that a test program can supply its own delay at link
// time (see installer_api.h).

#include "updater/win/installer_api.h"

namespace updater {

base::TimeDelta InstallerRetryDelay() { return kInstallerRetryDelay; }

}  // namespace updater
