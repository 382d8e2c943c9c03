#ifndef UPDATER_IPC_UPDATE_SERVICE_INTERNAL_PROXY_H_
#define UPDATER_IPC_UPDATE_SERVICE_INTERNAL_PROXY_H_

// The client of the scope's internal service. Making it does not reach the
// server; each call does, and its completion runs on the caller's sequence
// once the call has finished, whether or not the server answered.

#include "base/memory/ref_ptr.h"
#include "updater/update_service_internal.h"
#include "updater/util/updater_scope.h"

namespace updater {

base::RefPtr<UpdateServiceInternal> MakeUpdateServiceInternalProxy(
    UpdaterScope scope);

}  // namespace updater

#endif  // UPDATER_IPC_UPDATE_SERVICE_INTERNAL_PROXY_H_
