#ifndef UPDATER_APP_SERVER_WIN_APP_SERVER_WIN_H_
#define UPDATER_APP_SERVER_WIN_APP_SERVER_WIN_H_

// AppServerWin: the server mode on Windows, one per process. It serves the
// duty that the mode check chose as a group of COM class objects
// ("Active" or "Internal" + "User" or "System") and a message-pipe
// endpoint, turns every remote call into a counted task on the main
// sequence, and ties the life of the process to the COM server module's
// object count: live COM objects and tasks in progress (each held until
// the keep-alive time after it completes). When the count falls to zero
// the server stops with 0; the idle timer ends it with 75045.
//
// The COM classes reach it through `AppServerPostRpcTask` and the service
// accessors. `GetAppServerSingleton` may be called on any thread once the
// main thread made the object; the object is never destroyed.

#include <cstdint>
#include <memory>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/task/sequenced_task_runner.h"
#include "installer/util/work_item_list.h"
#include "updater/app/app_server.h"
#include "updater/app/server/win/update_service_stub.h"
#include "updater/update_service.h"
#include "updater/update_service_internal.h"

namespace updater {

class AppServerWin : public AppServer {
 public:
  // Posts `task` to the main sequence, counted as one task in progress.
  void PostRpcTaskOnMainSequence(base::OnceClosure task);
  // Runs `task` on `runner`, counted from its start until it runs the
  // closure it is given and the keep-alive time has passed.
  void PostRpcTaskOnTaskRunner(
      base::RefPtr<base::SequencedTaskRunner> runner,
      base::OnceCallback<void(base::OnceClosure)> task);

  // The service of the current duty, or null; main sequence only.
  base::RefPtr<UpdateService> update_service() const;
  base::RefPtr<UpdateServiceInternal> internal_service() const;

  // Whether the caller runs on the main sequence.
  bool RunsTasksOnMainSequence() const {
    return main_task_runner_->RunsTasksInCurrentSequence();
  }

  // Any thread: revokes the class objects and ends the server with 0.
  void Stop();

  // App::Run inside the Windows service: `stop_notice` reports the stop as
  // pending to the service manager (system scope only).
  int32_t RunWithStopNotice(base::OnceClosure stop_notice);

  // TaskStarted of the server with the module's count raised.
  void TaskStarted();

 private:
  friend base::RefPtr<AppServerWin> GetAppServerSingleton();
  friend class AppServerWinTestPeer;

  AppServerWin();
  ~AppServerWin() override;

  // AppServer:
  void Uninitialize() override;
  void StartActiveDuty(base::RefPtr<UpdateService> service) override;
  void StartInternalDuty(base::RefPtr<UpdateServiceInternal> service) override;
  bool PromoteToActive() override;
  void RepairRegistration(UpdaterScope scope, bool is_internal) override;
  void UninstallThisVersion() override;
  bool ShutdownWhenIdleAfterTask() override;
  void OnTaskCompletionAcknowledged() override;

  void StartComServing(const char* duty);
  void StopOnMainSequence();
  bool CreateClientStateMedium();
  bool TakeOverLegacyUpdater(const base::FilePath& server_program,
                             const base::FilePath& temp_dir,
                             installer::WorkItemList& list);
  void UninstallLegacyUpdater();

  const base::RefPtr<base::SequencedTaskRunner> main_task_runner_;
  base::RefPtr<UpdateService> update_service_;
  base::RefPtr<UpdateServiceInternal> internal_service_;
  std::unique_ptr<UpdateServiceInternalStub> internal_stub_;
  std::unique_ptr<UpdateServiceStub> public_stub_;
  base::Lock stop_notice_lock_;
  base::OnceClosure stop_notice_;
  bool release_notifier_set_ = false;
};

// The process's server, made on first use on the calling thread, which
// must have a default task runner.
base::RefPtr<AppServerWin> GetAppServerSingleton();

// The factory of the "server" mode.
base::RefPtr<App> MakeAppServerWin();

// How the COM classes post their work; each holds the server for the call.
void AppServerPostRpcTask(base::OnceClosure task);
void AppServerPostRpcTaskOnRunner(
    base::RefPtr<base::SequencedTaskRunner> runner,
    base::OnceCallback<void(base::OnceClosure)> task);

// The "windows-service" mode: runs the Windows service program with the
// updater's service delegate and answers the process exit code.
int32_t RunWindowsServiceMode();

// Wraps an update service so that each operation runs `task_started`
// first and `task_completed` after the caller's completion.
base::RefPtr<UpdateService> MakeTaskCountingUpdateService(
    base::RefPtr<UpdateService> service, base::RepeatingClosure task_started,
    base::RepeatingClosure task_completed);
base::RefPtr<UpdateServiceInternal> MakeTaskCountingUpdateServiceInternal(
    base::RefPtr<UpdateServiceInternal> service,
    base::RepeatingClosure task_started, base::RepeatingClosure task_completed);

}  // namespace updater

#endif  // UPDATER_APP_SERVER_WIN_APP_SERVER_WIN_H_
