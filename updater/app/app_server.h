#ifndef UPDATER_APP_APP_SERVER_H_
#define UPDATER_APP_APP_SERVER_H_

// AppServer: the "server" mode, the process that serves the update service
// to other processes. At start it decides its duty against the scope's
// global preferences:
//
//   case                              public server    internal server
//   global prefs not obtained         exit 75001       exit 75001
//   this version older than active    exit 8           inactive service,
//                                                      uninstalls itself
//   newer, not qualified              exit 8           qualifying service
//   newer and qualified, or swapping  take over, then active service
//   take-over failed                  exit 75002       exit 75002
//   same as active                    active service   active service
//
// It counts the tasks in progress (each completion is acknowledged only
// after the keep-alive time) and ends with 75045 when the idle timer finds
// none. The platform half serves the chosen duty and supplies the steps of a
// take-over. Everything here runs on the main sequence.

#include <cstdint>
#include <optional>

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/timer/timer.h"
#include "updater/app/app.h"
#include "updater/configurator.h"
#include "updater/external_constants.h"
#include "updater/prefs.h"
#include "updater/update_service.h"
#include "updater/update_service_internal.h"
#include "updater/util/updater_scope.h"

namespace updater {

// Exit codes of the server mode.
inline constexpr int32_t kErrorFailedToLockPrefsMutex = 75001;
inline constexpr int32_t kErrorFailedToSwap = 75002;
inline constexpr int32_t kErrorIdle = 75045;

// True when the process command line has "service" = "update-internal".
bool IsInternalServer();

class AppServer : public App {
 public:
  // Main sequence only.
  void TaskStarted();
  // Acknowledges the completion after the keep-alive time.
  void TaskCompleted();

  int32_t tasks_running() const { return tasks_running_; }

  // The configurator and the preferences of the duty taken (the global ones
  // for the active duty); null before the duty is taken and after the
  // server stopped.
  const base::RefPtr<Configurator>& config() const { return config_; }
  const base::RefPtr<UpdaterPrefs>& prefs() const { return prefs_; }

 protected:
  AppServer();
  // For tests that decide the scope themselves.
  explicit AppServer(UpdaterScope scope);
  ~AppServer() override;

  // App:
  int32_t Initialize() override;
  void FirstTaskRun() override;
  void Uninitialize() override;

  // The platform's half.
  virtual void StartActiveDuty(base::RefPtr<UpdateService> service) = 0;
  virtual void StartInternalDuty(
      base::RefPtr<UpdateServiceInternal> service) = 0;
  virtual bool PromoteToActive() = 0;
  virtual void RepairRegistration(UpdaterScope scope, bool is_internal) = 0;
  virtual void UninstallThisVersion() = 0;
  virtual bool ShutdownWhenIdleAfterTask() = 0;
  virtual void OnTaskCompletionAcknowledged() = 0;

  using App::Shutdown;

  const base::RefPtr<ExternalConstants>& external_constants() const {
    return external_constants_;
  }

 private:
  base::OnceClosure ModeCheck();
  bool TakeOverActiveVersion(const base::RefPtr<GlobalPrefs>& global_prefs,
                             const base::RefPtr<LocalPrefs>& local_prefs);
  void AcknowledgeTaskCompletion();
  void OnIdleTimer();
  void MaybeUninstallIfUnused();
  base::OnceClosure ShutdownWith(int32_t exit_code);

  const base::RefPtr<ExternalConstants> external_constants_;
  base::OnceClosure first_task_;
  base::RefPtr<UpdaterPrefs> prefs_;
  base::RefPtr<Configurator> config_;
  base::OneShotTaskTimer idle_timer_;
  bool uninstall_self_ = false;
  int32_t server_starts_ = 0;
  int32_t tasks_running_ = 0;
};

}  // namespace updater

#endif  // UPDATER_APP_APP_SERVER_H_
