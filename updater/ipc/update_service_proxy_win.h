#ifndef UPDATER_IPC_UPDATE_SERVICE_PROXY_WIN_H_
#define UPDATER_IPC_UPDATE_SERVICE_PROXY_WIN_H_

// `UpdateServiceProxyWinImpl`: the transport client of the update service
// over COM (`IUpdater`, and `IUpdater2` where the server has it). Calls are
// taken on the caller's sequence, which must have a default task runner,
// and made on the client's COM task runner; results and states are posted
// back to the caller's sequence, each result exactly once.
//
// An `RpcError` (an HRESULT) means the transport failed: the server's
// object could not be made or reached, or the COM call failed. Everything
// else is a value: the server's answers, and this client's refusal of
// invalid UTF-8 (kServiceFailed, or E_INVALIDARG as RegisterApp's result)
// without a COM call. GetUpdaterState and GetPoliciesJson are not served
// over COM: they always report E_NOTIMPL. There is no time-out: a server
// that keeps an observer without releasing it never completes the call.

#include <windows.h>

#include <wrl/client.h>

#include <string>

#include "base/memory/ref_ptr.h"
#include "updater/app/server/win/idl/updater_idl.h"
#include "updater/ipc/proxy_impl_base_win.h"
#include "updater/ipc/update_service_proxy.h"
#include "updater/util/updater_scope.h"

namespace updater {

struct UpdaterClassIds {
  static const CLSID& User() { return __uuidof(UpdaterUserClass); }
  static const CLSID& System() { return __uuidof(UpdaterSystemClass); }
};

class UpdateServiceProxyWinCore;

class UpdateServiceProxyWinImpl : public UpdateServiceProxyImpl {
 public:
  // Nothing is created in COM until the first call.
  explicit UpdateServiceProxyWinImpl(UpdaterScope scope);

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
  ~UpdateServiceProxyWinImpl() override;

  base::RefPtr<UpdateServiceProxyWinCore> core_;
};

// The COM half, used only on its COM task runner.
class UpdateServiceProxyWinCore
    : public ProxyImplBase<IUpdater, UpdaterClassIds> {
 public:
  using StateChangeCallback = UpdateService::StateChangeCallback;
  template <typename T>
  using ResultCallback = UpdateServiceProxyImpl::ResultCallback<T>;

  explicit UpdateServiceProxyWinCore(UpdaterScope scope);

  void GetVersionOnTaskRunner(ResultCallback<base::Version> callback);
  void FetchPoliciesOnTaskRunner(ResultCallback<int32_t> callback);
  void RegisterAppOnTaskRunner(RegistrationRequest request,
                               ResultCallback<int32_t> callback);
  void GetAppStatesOnTaskRunner(
      ResultCallback<std::vector<UpdateService::AppState>> callback);
  void RunPeriodicTasksOnTaskRunner(ResultCallback<int32_t> callback);
  void CheckForUpdateOnTaskRunner(
      std::string app_id, UpdateService::Priority priority,
      UpdateService::PolicySameVersionUpdate policy_same_version_update,
      std::string language, StateChangeCallback state_update,
      ResultCallback<UpdateService::Result> callback);
  void UpdateOnTaskRunner(
      std::string app_id, std::string install_data_index,
      UpdateService::Priority priority,
      UpdateService::PolicySameVersionUpdate policy_same_version_update,
      std::string language, StateChangeCallback state_update,
      ResultCallback<UpdateService::Result> callback);
  void UpdateAllOnTaskRunner(StateChangeCallback state_update,
                             ResultCallback<UpdateService::Result> callback);
  void InstallOnTaskRunner(RegistrationRequest registration,
                           std::string client_install_data,
                           std::string install_data_index,
                           UpdateService::Priority priority,
                           std::string language,
                           StateChangeCallback state_update,
                           ResultCallback<UpdateService::Result> callback);
  void CancelInstallsOnTaskRunner(std::string app_id);
  void RunInstallerOnTaskRunner(std::string app_id,
                                base::FilePath installer_path,
                                std::string install_args,
                                std::string install_data,
                                std::string install_settings,
                                std::string language,
                                StateChangeCallback state_update,
                                ResultCallback<UpdateService::Result> callback);
  void GetUpdaterStateOnTaskRunner(
      ResultCallback<UpdaterStateSummary> callback);
  void GetPoliciesJsonOnTaskRunner(ResultCallback<std::string> callback);

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 private:
  ~UpdateServiceProxyWinCore();

  // ConnectToServer, then the server's IUpdater2 when it has one.
  HRESULT Connect();

  // The server's IUpdater2 of the current connection, or null.
  Microsoft::WRL::ComPtr<IUpdater2> updater2_;
  mutable base::AtomicRefCount ref_count_;
};

}  // namespace updater

#endif  // UPDATER_IPC_UPDATE_SERVICE_PROXY_WIN_H_
