#ifndef UPDATER_APP_APP_INSTALL_CONTROLLER_H_
#define UPDATER_APP_APP_INSTALL_CONTROLLER_H_

// AppInstallController: installs one app for the install mode, online
// through the update service's Install or offline through RegisterApp and
// RunInstaller, turns the service's final state into a completion and the
// completion into the mode's exit code. Main sequence only.
//
// Exit codes handed to the done callback: 75082 when the install ended
// without any final state, the deciding app's error code for an error
// completion (75083 when it names no app), else 0.

#include <cstdint>
#include <string>
#include <vector>

#include "base/atomic_ref_count.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "updater/update_service.h"
#include "updater/util/updater_scope.h"

namespace updater {

// Outcome codes of a completion; the priority of one over another decides
// which app's result the whole install reports.
enum class CompletionCode : int32_t {
  kSuccess = 1,
  kExitSilently = 2,
  kError = 3,
  kRebootNoticeOnly = 8,
  kLaunchCommand = 10,
  kExitSilentlyOnLaunchCommand = 11,
};

// A completion code's rank, lowest first; a code outside 1-12 stops the
// process.
int CompletionCodePriority(int32_t code);

struct AppCompletion {
  std::string app_id;
  int32_t completion_code = 1;
  int32_t error_code = 0;
  int32_t extra_code1 = 0;
  std::string post_install_launch_command_line;
};

struct InstallCompletion {
  int32_t completion_code = 1;
  std::vector<AppCompletion> apps;
};

// The completion of a final (or not-started) state.
InstallCompletion MakeCompletionInfo(const UpdateService::UpdateState& state);

// The exit code that `completion` gives the mode.
int32_t ExitCodeOfCompletion(const InstallCompletion& completion);

class AppInstallController {
 public:
  using DoneCallback = base::OnceCallback<void(int32_t)>;

  AppInstallController(UpdaterScope scope, bool is_silent);
  AppInstallController(const AppInstallController&) = delete;
  AppInstallController& operator=(const AppInstallController&) = delete;

  void SetUpdateService(base::RefPtr<UpdateService> update_service);
  void InstallApp(const std::string& app_id, const std::string& app_name,
                  DoneCallback done);
  void InstallAppOffline(const std::string& app_id,
                         const std::string& app_name, DoneCallback done);
  // Reports `exit_code` as the end of the install and drops the service.
  void Exit(int32_t exit_code);

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 private:
  ~AppInstallController();

  void PreInstallApp(const std::string& app_id, const std::string& app_name,
                     DoneCallback done);
  RegistrationRequest MakeRequest(const std::string& version) const;
  void DoInstallAppOffline(bool meets_requirements,
                           const std::string& installer_version,
                           const base::FilePath& installer_path,
                           const std::string& installer_arguments,
                           const std::string& install_data);
  void OnStateChange(const UpdateService::UpdateState& state);
  void InstallComplete(UpdateService::Result result);

  mutable base::AtomicRefCount ref_count_;
  const UpdaterScope scope_;
  const bool is_silent_;
  std::string app_id_;
  base::RefPtr<UpdateService> update_service_;
  std::optional<InstallCompletion> completion_;
  DoneCallback done_;
};

base::RefPtr<AppInstallController> MakeAppInstallController(UpdaterScope scope,
                                                            bool is_silent);

}  // namespace updater

#endif  // UPDATER_APP_APP_INSTALL_CONTROLLER_H_
