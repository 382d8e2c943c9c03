#ifndef UPDATER_IPC_UPDATE_SERVICE_INTERNAL_PROXY_H_
#define UPDATER_IPC_UPDATE_SERVICE_INTERNAL_PROXY_H_

// The client of the scope's internal service. Making it does not reach the
// server; each call does, and its completion runs on the caller's sequence
// once the call has finished, whether or not the server answered.

#include <windows.h>

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "updater/ipc/update_service_internal_proxy_win.h"
#include "updater/update_service_internal.h"
#include "updater/util/updater_scope.h"

namespace updater {

// Calls the inner client again when the transport fails, up to three
// attempts in all; the completion receives the last attempt's outcome.
class UpdateServiceInternalProxy : public UpdateServiceInternal {
 public:
  using Callback = UpdateServiceInternalProxyWinImpl::Callback;

  static constexpr int kMaxAttempts = 3;

  explicit UpdateServiceInternalProxy(
      base::RefPtr<UpdateServiceInternalProxyWinImpl> inner);

  // UpdateServiceInternal:
  void Run(base::OnceClosure callback) override;
  void Hello(base::OnceClosure callback) override;

  void Run(Callback callback);
  void Hello(Callback callback);

 private:
  using Call = void (UpdateServiceInternalProxyWinImpl::*)(Callback);

  ~UpdateServiceInternalProxy() override;

  void Attempt(Call call, int attempt, Callback callback);
  void OnAttemptDone(Call call, int attempt, Callback callback,
                     HRESULT result);

  base::RefPtr<UpdateServiceInternalProxyWinImpl> inner_;
};

base::RefPtr<UpdateServiceInternal> MakeUpdateServiceInternalProxy(
    UpdaterScope scope);

}  // namespace updater

#endif  // UPDATER_IPC_UPDATE_SERVICE_INTERNAL_PROXY_H_
