#ifndef UPDATER_IPC_UPDATE_SERVICE_PROXY_H_
#define UPDATER_IPC_UPDATE_SERVICE_PROXY_H_

// The client of the scope's update service. Making it does not reach the
// server; each call does. A call whose server cannot be reached answers
// with the call's default: an empty list for GetAppStates,
// kIPCConnectionFailed for Update.

#include "base/memory/ref_ptr.h"
#include "base/time/time.h"
#include "updater/update_service.h"
#include "updater/util/updater_scope.h"

namespace updater {

// `timeout` is not used.
base::RefPtr<UpdateService> MakeUpdateServiceProxy(UpdaterScope scope,
                                                   base::TimeDelta timeout);

}  // namespace updater

#endif  // UPDATER_IPC_UPDATE_SERVICE_PROXY_H_
