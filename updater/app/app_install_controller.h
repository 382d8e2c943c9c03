#ifndef UPDATER_APP_APP_INSTALL_CONTROLLER_H_
#define UPDATER_APP_APP_INSTALL_CONTROLLER_H_

// AppInstallController: installs one app for the install mode, online
// through the update service's Install or offline through RegisterApp and
// RunInstaller, and drives the install user interface: the classic
// progress window, the web-view window ("webviewui") or, for a silent
// install, an observer that shows nothing.
//
// The interface lives on a dedicated thread of the pool that runs a
// Windows message loop for the whole life of the interface. The install
// logic runs on the main sequence, which reaches that thread only through
// the closure queue's thread messages; the thread reaches the main
// sequence only by posted tasks.
//
// Exit codes handed to the done callback once the interface has ended:
// 75082 when it ended without any completion, the deciding app's error
// code for an error completion (75083 when it names no app), else 0.

#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/atomic_ref_count.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/single_thread_task_runner.h"
#include "updater/update_service.h"
#include "updater/util/progress_sampler.h"
#include "updater/util/updater_scope.h"
#include "updater/win/ui/progress_observer.h"
#include "updater/win/ui/ui.h"

namespace base {
class WaitableEvent;
}

namespace updater {

namespace ui {
class InstallObserverForwarder;
class UiClosureQueue;
class UiMessageLoop;
}  // namespace ui

// The completion of a final (or not-started) state, its texts in
// `language` (UTF-8; empty: the user's preferred language).
CompletionSummary MakeCompletionInfo(const UpdateService::UpdateState& state,
                                     const std::string& language);

// The exit code that `completion` gives the mode.
int32_t ExitCodeOfCompletion(const CompletionSummary& completion);

// The help page of a failed install of `app_id` with `error_code`.
url::Url MakeHelpUrl(const std::string& app_id, int32_t error_code);

class AppInstallController : public ui::ProgressWindowEvents {
 public:
  using DoneCallback = base::OnceCallback<void(int32_t)>;

  // Made on the main sequence, whose runner it keeps.
  AppInstallController(UpdaterScope scope, bool is_silent);
  AppInstallController(const AppInstallController&) = delete;
  AppInstallController& operator=(const AppInstallController&) = delete;

  // Blocks until the interface exists on its thread, then starts the
  // thread's message loop.
  void Initialize();

  void SetUpdateService(base::RefPtr<UpdateService> update_service);
  void InstallApp(const std::string& app_id, const std::string& app_name,
                  DoneCallback done);
  void InstallAppOffline(const std::string& app_id, const std::string& app_name,
                         DoneCallback done);
  // Reports `exit_code` as the end of the install and drops the service:
  // 0 closes the interface, anything else shows a start-up error.
  void Exit(int32_t exit_code);

  // The progress window, once Initialize has returned; null when silent.
  HWND progress_window() const { return progress_hwnd_; }
  DWORD ui_thread_id() const { return ui_thread_id_; }

  // ProgressWindowEvents, on the interface's thread only:
  void DoClose() override;
  void DoExit() override;
  bool DoLaunchBrowser(const std::string& url) override;
  bool DoRestartBrowser(bool restart_all_browsers,
                        const std::vector<url::Url>& urls) override;
  bool DoReboot() override;
  void DoCancel() override;

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 private:
  ~AppInstallController() override;

  // The interface's thread.
  void CreateInstallUi(base::WaitableEvent* created);
  void RunUI();
  void CheckOnUiThread() const;

  // The main sequence.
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
  void CancelOnMain();
  void OnUiEnded(int32_t exit_code);
  // Posts a completion to the interface, which remembers the one it shows.
  void SendCompletion(const CompletionSummary& completion);

  mutable base::AtomicRefCount ref_count_;
  const UpdaterScope scope_;
  const bool is_silent_;
  const base::RefPtr<base::SequencedTaskRunner> main_runner_;
  const base::RefPtr<base::SingleThreadTaskRunner> ui_runner_;

  // Main sequence.
  std::string app_id_;
  std::wstring app_name_;
  base::RefPtr<UpdateService> update_service_;
  std::optional<CompletionSummary> completion_;
  ProgressSampler download_sampler_;
  ProgressSampler install_sampler_;
  std::unique_ptr<ui::InstallObserverForwarder> forwarder_;
  DoneCallback done_;
  // The interface has ended, with this exit code.
  std::optional<int32_t> ui_exit_code_;

  // Written on the interface's thread before Initialize returns, read-only
  // afterwards.
  DWORD ui_thread_id_ = 0;
  HWND progress_hwnd_ = nullptr;
  std::unique_ptr<ui::UiClosureQueue> closure_queue_;

  // The interface's thread.
  std::unique_ptr<ui::UiMessageLoop> message_loop_;
  std::unique_ptr<ProgressObserver> observer_;
  // The completion the interface received, which decides the exit code.
  std::optional<CompletionSummary> shown_completion_;
};

base::RefPtr<AppInstallController> MakeAppInstallController(UpdaterScope scope,
                                                            bool is_silent);

}  // namespace updater

#endif  // UPDATER_APP_APP_INSTALL_CONTROLLER_H_
