#ifndef UPDATER_WIN_SETUP_SETUP_H_
#define UPDATER_WIN_SETUP_SETUP_H_

// Installing the running build as the scope's candidate updater.

#include <cstdint>

#include "base/functional/callback.h"
#include "updater/util/updater_scope.h"

namespace updater {

// On a system above Windows 8.1 runs the setup on the thread pool and
// replies with its result (0 on success) on the calling sequence; on an
// older one replies with 75047 and does nothing.
void InstallCandidate(UpdaterScope scope,
                      base::OnceCallback<void(int32_t)> callback);

}  // namespace updater

#endif  // UPDATER_WIN_SETUP_SETUP_H_
