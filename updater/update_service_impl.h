#ifndef UPDATER_UPDATE_SERVICE_IMPL_H_
#define UPDATER_UPDATE_SERVICE_IMPL_H_

// The update service the server role hands to its clients. It refuses
// update work while the end-user licence is not accepted or the machine is
// in OEM installation mode, accepts the licence implicitly on Install, and
// forwards everything else to the implementation on the same sequence.

#include <cstdint>
#include <string>
#include <vector>

#include "base/memory/ref_ptr.h"
#include "updater/update_service.h"
#include "updater/util/updater_scope.h"

namespace updater {

class Configurator;
class UpdateServiceImplImpl;

class UpdateServiceImpl : public UpdateService {
 public:
  // Makes the implementation over `config`.
  UpdateServiceImpl(UpdaterScope scope, base::RefPtr<Configurator> config);
  // The front of `impl`, over its configurator.
  UpdateServiceImpl(UpdaterScope scope,
                    base::RefPtr<UpdateServiceImplImpl> impl);

  // UpdateService:
  void GetVersion(
      base::OnceCallback<void(const base::Version&)> callback) override;
  void FetchPolicies(int32_t reason,
                     base::OnceCallback<void(int32_t)> callback) override;
  void RegisterApp(const RegistrationRequest& request,
                   base::OnceCallback<void(int32_t)> callback) override;
  void GetAppStates(
      base::OnceCallback<void(const std::vector<AppState>&)> callback) override;
  void RunPeriodicTasks(base::OnceClosure callback) override;
  void CheckForUpdate(const std::string& app_id, Priority priority,
                      PolicySameVersionUpdate policy_same_version_update,
                      const std::string& language,
                      StateChangeCallback state_update,
                      Callback callback) override;
  void Update(const std::string& app_id, const std::string& install_data_index,
              Priority priority,
              PolicySameVersionUpdate policy_same_version_update,
              const std::string& language, StateChangeCallback state_update,
              Callback callback) override;
  void UpdateAll(StateChangeCallback state_update, Callback callback) override;
  void Install(const RegistrationRequest& registration,
               const std::string& client_install_data,
               const std::string& install_data_index, Priority priority,
               const std::string& language, StateChangeCallback state_update,
               Callback callback) override;
  void CancelInstalls(const std::string& app_id) override;
  void RunInstaller(
      const std::string& app_id, const base::FilePath& installer_path,
      const std::string& install_args, const std::string& install_data,
      const std::string& install_settings, const std::string& language,
      StateChangeCallback state_update, Callback callback) override;
  void GetUpdaterState(
      base::OnceCallback<void(const UpdaterStateSummary&)> callback) override;
  void GetPoliciesJson(
      base::OnceCallback<void(const std::string&)> callback) override;

  const base::RefPtr<UpdateServiceImplImpl>& impl() const { return impl_; }

 protected:
  ~UpdateServiceImpl() override;

 private:
  // False while the licence waits for acceptance or the system-scope
  // updater is in OEM mode.
  bool IsGateOpen();

  const UpdaterScope scope_;
  const base::RefPtr<Configurator> config_;
  const base::RefPtr<UpdateServiceImplImpl> impl_;
};

}  // namespace updater

#endif  // UPDATER_UPDATE_SERVICE_IMPL_H_
