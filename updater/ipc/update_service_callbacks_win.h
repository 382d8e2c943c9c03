#ifndef UPDATER_IPC_UPDATE_SERVICE_CALLBACKS_WIN_H_
#define UPDATER_IPC_UPDATE_SERVICE_CALLBACKS_WIN_H_

// The COM objects that the update service's COM client hands the server,
// through which the server reports back from its process:
//
// - `UpdaterObserver` (`IUpdaterObserver`): state changes and the final
//   status of a check, update, install or installer run;
// - `UpdaterCallback` (`IUpdaterCallback`): one result code;
// - `UpdaterAppStatesCallback` (`IUpdaterAppStatesCallback`): the
//   registered apps.
//
// Each holds the operation's completion and runs it when it is destroyed,
// that is when its last reference (normally the server's) goes, with what
// the server told it; `Disconnect` takes the completion back when the call
// to the server failed. The server's answers are outside input: malformed
// ones are refused or dropped, never trusted. A server that goes without
// answering reports a failure, not a success: kIPCConnectionFailed for the
// observer and kErrorIpcFailed for the callback, each as a value.
//
// The server calls one object from COM's threads, one call at a time; the
// completion may run on any thread, so the client hands in callbacks that
// post to its own sequence.

#include <windows.h>

#include <oaidl.h>

#include <cstdint>
#include <vector>

#include "base/functional/callback.h"
#include "updater/app/server/win/idl/dynamic_iids.h"
#include "updater/app/server/win/idl/updater_idl.h"
#include "updater/ipc/update_service_proxy.h"
#include "updater/update_service.h"
#include "updater/util/updater_scope.h"

namespace updater {

class UpdaterObserver : public DynamicIIDsImpl<IUpdaterObserver> {
 public:
  using Completion =
      UpdateServiceProxyImpl::ResultCallback<UpdateService::Result>;

  UpdaterObserver(UpdaterScope scope,
                  UpdateService::StateChangeCallback state_callback,
                  Completion completion);

  // IUpdaterObserver: both always answer S_OK. A state that cannot be read
  // (after a second try) or holds values outside its enumerations is
  // dropped.
  IFACEMETHODIMP OnStateChange(IUpdateState* update_state) override;
  IFACEMETHODIMP OnComplete(ICompleteStatus* status) override;

  // Takes the completion back; no state change is reported afterwards.
  Completion Disconnect();

 private:
  ~UpdaterObserver() override;

  UpdateService::StateChangeCallback state_callback_;
  Completion completion_;
  // Until OnComplete: the server went without a final status.
  UpdateService::Result result_ = UpdateService::Result::kIPCConnectionFailed;
};

class UpdaterCallback : public DynamicIIDsImpl<IUpdaterCallback> {
 public:
  using Completion = UpdateServiceProxyImpl::ResultCallback<int32_t>;

  UpdaterCallback(UpdaterScope scope, Completion completion);

  // IUpdaterCallback: keeps the last result; answers S_OK.
  IFACEMETHODIMP Run(LONG result) override;

  Completion Disconnect();

 private:
  ~UpdaterCallback() override;

  Completion completion_;
  // Until Run: the server went without a result.
  int32_t result_ = kErrorIpcFailed;
};

class UpdaterAppStatesCallback
    : public DynamicIIDsImpl<IUpdaterAppStatesCallback> {
 public:
  using Completion = UpdateServiceProxyImpl::ResultCallback<
      std::vector<UpdateService::AppState>>;

  UpdaterAppStatesCallback(UpdaterScope scope, Completion completion);

  // IUpdaterAppStatesCallback: `app_states` must be a one-dimensional,
  // non-empty array of non-null dispatch pointers to app states, else
  // E_INVALIDARG (or the failure of reading an element) after keeping the
  // apps read before it. The array stays the caller's.
  IFACEMETHODIMP Run(VARIANT app_states) override;

  Completion Disconnect();

 private:
  ~UpdaterAppStatesCallback() override;

  Completion completion_;
  std::vector<UpdateService::AppState> app_states_;
};

}  // namespace updater

#endif  // UPDATER_IPC_UPDATE_SERVICE_CALLBACKS_WIN_H_
