#ifndef UPDATER_IPC_UPDATE_SERVICE_PROXY_CONDUIT_H_
#define UPDATER_IPC_UPDATE_SERVICE_PROXY_CONDUIT_H_

// `UpdateServiceProxyConduitImpl`: the transport client of the update
// service over message pipes ("updater.ipcdef.UpdateService" on the
// server's named endpoint). It connects lazily: the first call binds the
// remote to a local pipe, so that calls queue at once, and posts the
// dialer; when the dialer answers with an endpoint, the kept end is fused
// with the pipe of an isolated connection over it and the queued calls
// flow to the server in call order. Every lost reply (no endpoint, broken
// pipe, GetVersion answered later than `get_version_timeout`, client
// destroyed) reaches its caller as `kErrorIpcFailed`, which the facade
// retries; the next call after a loss dials again. Long operations report
// through the "updater.ipcdef.StateChangeObserver" pipe the server hands
// back: any number of states, then one completion; whatever comes after
// the completion is dropped, and a pipe closed before it completes the
// call with `kErrorIpcFailed`.
//
// Lives on the sequence that calls it, where every callback runs. No mode
// of this program makes one: they reach the server over COM.

#include <memory>
#include <string>
#include <vector>

#include "base/time/time.h"
#include "updater/ipc/server_connection.h"
#include "updater/ipc/update_service_ipcdef.h"
#include "updater/ipc/update_service_proxy.h"
#include "updater/util/updater_scope.h"

namespace updater {

class UpdateServiceProxyConduitImpl : public UpdateServiceProxyImpl {
 public:
  UpdateServiceProxyConduitImpl(UpdaterScope scope,
                                base::TimeDelta get_version_timeout);

  // UpdateServiceProxyImpl:
  void GetVersion(ResultCallback<base::Version> callback) override;
  void FetchPolicies(int32_t reason, ResultCallback<int32_t> callback) override;
  void RegisterApp(const RegistrationRequest& request,
                   ResultCallback<int32_t> callback) override;
  void GetAppStates(
      ResultCallback<std::vector<UpdateService::AppState>> callback) override;
  void RunPeriodicTasks(ResultCallback<int32_t> callback) override;
  void CheckForUpdate(
      const std::string& app_id, UpdateService::Priority priority,
      UpdateService::PolicySameVersionUpdate policy_same_version_update,
      const std::string& language, StateChangeCallback state_update,
      ResultCallback<UpdateService::Result> callback) override;
  void Update(const std::string& app_id, const std::string& install_data_index,
              UpdateService::Priority priority,
              UpdateService::PolicySameVersionUpdate policy_same_version_update,
              const std::string& language, StateChangeCallback state_update,
              ResultCallback<UpdateService::Result> callback) override;
  void UpdateAll(StateChangeCallback state_update,
                 ResultCallback<UpdateService::Result> callback) override;
  void Install(const RegistrationRequest& registration,
               const std::string& client_install_data,
               const std::string& install_data_index,
               UpdateService::Priority priority, const std::string& language,
               StateChangeCallback state_update,
               ResultCallback<UpdateService::Result> callback) override;
  void CancelInstalls(const std::string& app_id) override;
  void RunInstaller(const std::string& app_id,
                    const base::FilePath& installer_path,
                    const std::string& install_args,
                    const std::string& install_data,
                    const std::string& install_settings,
                    const std::string& language,
                    StateChangeCallback state_update,
                    ResultCallback<UpdateService::Result> callback) override;
  void GetUpdaterState(ResultCallback<UpdaterStateSummary> callback) override;
  void GetPoliciesJson(ResultCallback<std::string> callback) override;

 private:
  ~UpdateServiceProxyConduitImpl() override;

  // The reply callback of a long operation: it binds the observer pipe of
  // the reply to the two callbacks, both posted to the calling sequence.
  static ipcdef::ObserverCallback MakeStateChangeObserver(
      StateChangeCallback state_update,
      ResultCallback<UpdateService::Result> callback);

  const base::TimeDelta get_version_timeout_;
  ServerConnection<ipcdef::UpdateServiceTraits> connection_;
};

}  // namespace updater

#endif  // UPDATER_IPC_UPDATE_SERVICE_PROXY_CONDUIT_H_
