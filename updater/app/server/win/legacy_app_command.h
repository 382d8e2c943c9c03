#ifndef UPDATER_APP_SERVER_WIN_LEGACY_APP_COMMAND_H_
#define UPDATER_APP_SERVER_WIN_LEGACY_APP_COMMAND_H_

// App commands for clients of the legacy updater.
//
// - `AppCommandWebImpl` (`IAppCommandWeb`): one registered command of one
//   app. `execute` starts it at most once (a second call after a start is
//   E_UNEXPECTED); a pool sequence then waits for its end (at most the
//   command time limit, 900 seconds) and reports it to the update server
//   as an app command ping, sent only when some app of the scope enables
//   usage statistics. The object lives until that report is done.
// - `ProcessLauncherImpl` (`IProcessLauncher`, `IProcessLauncher2`), only
//   in the machine-wide server: `LaunchCmdElevated` runs a machine-wide
//   app command and hands the caller a handle of the process that can be
//   waited on and read, not terminated. Its other launches are refused
//   with E_NOTIMPL.

#include <windows.h>

#include <oaidl.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/process/process.h"
#include "base/synchronization/lock.h"
#include "base/time/time.h"
#include "base/win/com_server_module.h"
#include "updater/app/server/win/dispatch_impl.h"
#include "updater/app/server/win/idl/updater_idl.h"
#include "updater/util/updater_scope.h"
#include "updater/win/app_command.h"

namespace updater {

// The extra codes of an app command ping.
inline constexpr int32_t kAppCommandLaunchFailedExtraCode = 74105;
inline constexpr int32_t kAppCommandTimedOutExtraCode = 74106;
// The event type of an app command ping.
inline constexpr int32_t kAppCommandEventType = 41;

// The longest the completion work waits for a command: 900 seconds, from a
// file of its own (app_command_completion_wait.cc) that test programs
// replace at link time.
inline constexpr base::TimeDelta kAppCommandCompletionWait =
    base::TimeDelta::FromSeconds(900);
base::TimeDelta AppCommandCompletionWait();

class AppCommandWebImpl : public IDispatchImpl<IAppCommandWeb> {
 public:
  // Reports one command's outcome: scope, app id, command id, error code,
  // extra code 1, and the completion that gets the ping's result.
  using PingSender = base::RepeatingCallback<void(
      UpdaterScope, const std::string&, const std::string&, int32_t, int32_t,
      base::OnceCallback<void(int)>)>;

  AppCommandWebImpl();

  // Loads the command; the loader's error when it is not registered or
  // cannot be parsed.
  HRESULT RuntimeClassInitialize(UpdaterScope scope, const std::wstring& app_id,
                                 const std::wstring& command_id,
                                 PingSender ping_sender);

  // The standard ping sender.
  static void SendPing(UpdaterScope scope, const std::string& app_id,
                       const std::string& command_id, int32_t error_code,
                       int32_t extra_code1,
                       base::OnceCallback<void(int)> completion);

  IFACEMETHODIMP get_status(UINT* status) override;
  IFACEMETHODIMP get_exitCode(DWORD* exit_code) override;
  IFACEMETHODIMP get_output(BSTR* output) override;
  IFACEMETHODIMP execute(VARIANT substitution1, VARIANT substitution2,
                         VARIANT substitution3, VARIANT substitution4,
                         VARIANT substitution5, VARIANT substitution6,
                         VARIANT substitution7, VARIANT substitution8,
                         VARIANT substitution9) override;

  // The started process, invalid before a successful `execute`.
  const base::Process& process() const { return process_; }

 private:
  ~AppCommandWebImpl() override;

  base::Lock lock_;
  base::Process process_;  // Written once, under `lock_`.
  base::RefPtr<AppCommandRunner> app_command_runner_;
  UpdaterScope scope_ = UpdaterScope::kUser;
  std::string app_id_;
  std::string command_id_;
  PingSender ping_sender_;
};

class ProcessLauncherImpl : public IProcessLauncher2,
                            public base::win::ComModuleCounted {
 public:
  ProcessLauncherImpl();
  ProcessLauncherImpl(const ProcessLauncherImpl&) = delete;
  ProcessLauncherImpl& operator=(const ProcessLauncherImpl&) = delete;

  IFACEMETHODIMP QueryInterface(REFIID iid, void** object) override;
  IFACEMETHODIMP_(ULONG) AddRef() override;
  IFACEMETHODIMP_(ULONG) Release() override;

  IFACEMETHODIMP LaunchCmdLine(LPWSTR cmd_line) override;
  IFACEMETHODIMP LaunchBrowser(DWORD browser_type, LPWSTR url) override;
  IFACEMETHODIMP LaunchCmdElevated(LPWSTR app_guid, LPWSTR cmd_id,
                                   DWORD caller_proc_id,
                                   ULONG_PTR* proc_handle) override;
  IFACEMETHODIMP LaunchCmdLineEx(LPWSTR cmd_line, DWORD* server_proc_id,
                                 ULONG_PTR* proc_handle,
                                 ULONG_PTR* stdout_handle) override;

 private:
  virtual ~ProcessLauncherImpl();

  std::atomic<ULONG> refs_{0};
};

}  // namespace updater

#endif  // UPDATER_APP_SERVER_WIN_LEGACY_APP_COMMAND_H_
