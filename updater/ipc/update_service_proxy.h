#ifndef UPDATER_IPC_UPDATE_SERVICE_PROXY_H_
#define UPDATER_IPC_UPDATE_SERVICE_PROXY_H_

// The client of the scope's update service. This build serves it with an
// update service inside the calling process, over the scope's preferences
// (held for the client's life) and the updater's configuration. When the
// preferences cannot be opened every call answers with its default: an
// empty list for GetAppStates, kIPCConnectionFailed for Update.

#include "base/memory/ref_ptr.h"
#include "base/time/time.h"
#include "updater/external_constants.h"
#include "updater/update_service.h"
#include "updater/util/updater_scope.h"

namespace updater {

// `timeout` is not used. May block while the preferences are locked (see
// CreateGlobalPrefs).
base::RefPtr<UpdateService> MakeUpdateServiceProxy(UpdaterScope scope,
                                                   base::TimeDelta timeout);

// The same service with the given configuration constants.
base::RefPtr<UpdateService> MakeInProcessUpdateService(
    UpdaterScope scope, base::RefPtr<ExternalConstants> constants);

}  // namespace updater

#endif  // UPDATER_IPC_UPDATE_SERVICE_PROXY_H_
