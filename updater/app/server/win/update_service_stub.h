#ifndef UPDATER_APP_SERVER_WIN_UPDATE_SERVICE_STUB_H_
#define UPDATER_APP_SERVER_WIN_UPDATE_SERVICE_STUB_H_

// The server's message-pipe endpoints: `UpdateServiceStub` offers the
// public update service of the active duty on "TarveluneUpdaterSystem" or
// "...User", `UpdateServiceInternalStub` the internal service on this
// version's internal endpoint. Each runs `task_start` before a message's
// work and `task_end` once it has answered (the server's task accounting).
// The server makes one when its duty starts and destroys it when it
// stops, which closes the endpoint and every client's pipe.
//
// In system scope any local user may reach the public endpoint, so every
// client is served by a restricted service that refuses what would change
// the machine on a client's word: RegisterApp answers 75004, Install and
// RunInstaller complete their observer with 11 at once, CancelInstalls is
// only logged. Operations with progress answer at once with the receiving
// end of a new observer pipe and report through it: states, then one
// completion, after which the pipe closes.
//
// Everything runs on the main sequence, where the stubs are made.

#include <memory>
#include <optional>
#include <string>

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "components/named_conduit_ipc_server/named_conduit_ipc_server.h"
#include "updater/ipc/update_service_ipcdef.h"
#include "updater/update_service.h"
#include "updater/update_service_internal.h"
#include "updater/util/updater_scope.h"

namespace updater {

class UpdateServiceStub : public ipcdef::UpdateServiceInterface {
 public:
  UpdateServiceStub(base::RefPtr<UpdateService> service, UpdaterScope scope,
                    base::RepeatingClosure task_start,
                    base::RepeatingClosure task_end);
  UpdateServiceStub(const UpdateServiceStub&) = delete;
  UpdateServiceStub& operator=(const UpdateServiceStub&) = delete;
  ~UpdateServiceStub() override;

  // ipcdef::UpdateServiceInterface:
  void GetVersion(
      base::OnceCallback<void(const std::string&)> callback) override;
  void FetchPolicies(ipcdef::PolicyFetchReason reason,
                     base::OnceCallback<void(int32_t)> callback) override;
  void RegisterApp(std::unique_ptr<RegistrationRequest> request,
                   base::OnceCallback<void(int32_t)> callback) override;
  void GetAppStates(
      base::OnceCallback<void(ipcdef::AppStates)> callback) override;
  void RunPeriodicTasks(base::OnceClosure callback) override;
  void UpdateAll(ipcdef::ObserverCallback callback) override;
  void Update(const std::string& app_id, const std::string& install_data_index,
              UpdateService::Priority priority,
              UpdateService::PolicySameVersionUpdate policy,
              bool do_update_check_only,
              const std::optional<std::string>& language,
              ipcdef::ObserverCallback callback) override;
  void Install(std::unique_ptr<RegistrationRequest> registration,
               const std::string& client_install_data,
               const std::string& install_data_index,
               UpdateService::Priority priority,
               const std::optional<std::string>& language,
               ipcdef::ObserverCallback callback) override;
  void CancelInstalls(const std::string& app_id) override;
  void RunInstaller(const std::string& app_id,
                    const base::FilePath& installer_path,
                    const std::string& install_args,
                    const std::string& install_data,
                    const std::string& install_settings,
                    const std::optional<std::string>& language,
                    ipcdef::ObserverCallback callback) override;
  void CheckForUpdate(const std::string& app_id,
                      UpdateService::Priority priority,
                      UpdateService::PolicySameVersionUpdate policy,
                      const std::optional<std::string>& language,
                      ipcdef::ObserverCallback callback) override;
  void GetUpdaterState(
      base::OnceCallback<void(std::unique_ptr<UpdaterStateSummary>)> callback)
      override;
  void GetPoliciesJson(
      base::OnceCallback<void(const std::string&)> callback) override;

 private:
  class Restricted;
  using Server =
      named_conduit::NamedConduitIpcServer<ipcdef::UpdateServiceTraits>;

  // Answers `reply` with a new observer pipe and gives the service's
  // progress and completion (followed by `task_end`) to it.
  void Observe(ipcdef::ObserverCallback reply,
               base::OnceCallback<void(UpdateService::StateChangeCallback,
                                       UpdateService::Callback)>
                   call);
  // `callback` followed by `task_end`.
  template <typename... Args>
  base::OnceCallback<void(Args...)> ThenTaskEnd(
      base::OnceCallback<void(Args...)> callback);

  std::unique_ptr<Restricted> restricted_;
  std::unique_ptr<Server> server_;
  base::RefPtr<UpdateService> service_;
  base::RepeatingClosure task_start_;
  base::RepeatingClosure task_end_;
};

class UpdateServiceInternalStub
    : public ipcdef::UpdateServiceInternalInterface {
 public:
  UpdateServiceInternalStub(base::RefPtr<UpdateServiceInternal> service,
                            UpdaterScope scope,
                            base::RepeatingClosure task_start,
                            base::RepeatingClosure task_end);
  UpdateServiceInternalStub(const UpdateServiceInternalStub&) = delete;
  UpdateServiceInternalStub& operator=(const UpdateServiceInternalStub&) =
      delete;
  ~UpdateServiceInternalStub() override;

  // ipcdef::UpdateServiceInternalInterface:
  void Run(base::OnceClosure callback) override;
  void Hello(base::OnceClosure callback) override;

 private:
  using Server =
      named_conduit::NamedConduitIpcServer<ipcdef::UpdateServiceInternalTraits>;

  std::unique_ptr<Server> server_;
  base::RefPtr<UpdateServiceInternal> service_;
  base::RepeatingClosure task_start_;
  base::RepeatingClosure task_end_;
};

}  // namespace updater

#endif  // UPDATER_APP_SERVER_WIN_UPDATE_SERVICE_STUB_H_
