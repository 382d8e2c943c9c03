#ifndef UPDATER_IPC_UPDATE_SERVICE_INTERNAL_PROXY_WIN_H_
#define UPDATER_IPC_UPDATE_SERVICE_INTERNAL_PROXY_WIN_H_

// The COM client of the scope's internal service (`IUpdaterInternal`). Run
// and Hello are taken on the caller's sequence, made on the client's COM
// task runner, and complete on the caller's sequence: with the HRESULT
// when the server could not be reached or refused the call, else with no
// error once the server has released the callback object it was handed.
// The client never retries and has no time-out; the facade retries.

#include <windows.h>

#include "base/memory/ref_ptr.h"
#include "updater/app/server/win/idl/dynamic_iids.h"
#include "updater/app/server/win/idl/updater_idl.h"
#include "updater/ipc/proxy_impl_base_win.h"
#include "updater/ipc/update_service_internal_proxy.h"
#include "updater/util/updater_scope.h"

namespace updater {

struct UpdaterInternalClassIds {
  static const CLSID& User() { return __uuidof(UpdaterInternalUserClass); }
  static const CLSID& System() { return __uuidof(UpdaterInternalSystemClass); }
};

class UpdateServiceInternalProxyWinCore;

class UpdateServiceInternalProxyWinImpl
    : public UpdateServiceInternalProxyImpl {
 public:
  // Nothing is created in COM until the first call.
  explicit UpdateServiceInternalProxyWinImpl(UpdaterScope scope);

  // UpdateServiceInternalProxyImpl:
  void Run(Callback callback) override;
  void Hello(Callback callback) override;

 private:
  ~UpdateServiceInternalProxyWinImpl() override;

  base::RefPtr<UpdateServiceInternalProxyWinCore> core_;
};

// The COM half, used only on its COM task runner.
class UpdateServiceInternalProxyWinCore
    : public ProxyImplBase<IUpdaterInternal, UpdaterInternalClassIds> {
 public:
  using Callback = UpdateServiceInternalProxyImpl::Callback;

  explicit UpdateServiceInternalProxyWinCore(UpdaterScope scope);

  void RunOnTaskRunner(Callback callback);
  void HelloOnTaskRunner(Callback callback);

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 private:
  ~UpdateServiceInternalProxyWinCore();

  void Call(bool hello, Callback callback);

  mutable base::AtomicRefCount ref_count_;
};

// What the client hands the server: its completion runs, with no error,
// when the server releases it, whatever result the server passed to Run.
class UpdaterInternalCallback
    : public DynamicIIDsImpl<IUpdaterInternalCallback> {
 public:
  using Callback = UpdateServiceInternalProxyImpl::Callback;

  UpdaterInternalCallback(UpdaterScope scope, Callback callback);

  // IUpdaterInternalCallback: logs and answers S_OK.
  IFACEMETHODIMP Run(LONG result) override;

  // Takes the completion back after a failed call.
  Callback Disconnect();

 private:
  ~UpdaterInternalCallback() override;

  Callback callback_;
};

}  // namespace updater

#endif  // UPDATER_IPC_UPDATE_SERVICE_INTERNAL_PROXY_WIN_H_
