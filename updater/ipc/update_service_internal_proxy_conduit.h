#ifndef UPDATER_IPC_UPDATE_SERVICE_INTERNAL_PROXY_CONDUIT_H_
#define UPDATER_IPC_UPDATE_SERVICE_INTERNAL_PROXY_CONDUIT_H_

// `UpdateServiceInternalProxyConduitImpl`: Run and Hello of the scope's
// internal service over message pipes ("updater.ipcdef.UpdateServiceInternal"
// on the endpoint of this version's server). It connects as the update
// service's message-pipe client does (one dial at a time, calls queued
// meanwhile, a dial deadline of 10 minutes) and keeps the server's object,
// which keeps the server running, until the next successful connection or
// its own end. A call completes on the calling sequence with no error when
// the server answered and with `kErrorIpcFailed` when the reply was lost;
// the next call after a loss dials again. No mode of this program makes
// one: they reach the server over COM.

#include "updater/ipc/server_connection.h"
#include "updater/ipc/update_service_internal_proxy.h"
#include "updater/ipc/update_service_ipcdef.h"
#include "updater/util/updater_scope.h"

namespace updater {

class UpdateServiceInternalProxyConduitImpl
    : public UpdateServiceInternalProxyImpl {
 public:
  explicit UpdateServiceInternalProxyConduitImpl(UpdaterScope scope);

  // UpdateServiceInternalProxyImpl:
  void Run(Callback callback) override;
  void Hello(Callback callback) override;

 private:
  ~UpdateServiceInternalProxyConduitImpl() override;

  // The reply handler of one call.
  static base::OnceClosure Reply(Callback callback);

  ServerConnection<ipcdef::UpdateServiceInternalTraits> connection_;
};

}  // namespace updater

#endif  // UPDATER_IPC_UPDATE_SERVICE_INTERNAL_PROXY_CONDUIT_H_
