/*
 * Runs the work of the Windows service process, chosen from two command lines. `Run` keeps a
 * single-thread executor for its own duration. If the command line it is given has the com-service
 * switch, `Run` hands `stop_pending` to the app server singleton and returns what the server
 * returns. Otherwise, if the process's own command line asks for the update-internal service, it
 * starts this executable again with the wake and system switches. `OnServiceControlStop` stops the
 * same singleton.
 */
#include "updater/app/server/win/updater_service_delegate.h"

#include <windows.h>

#include <utility>

#include "base/files/file_path.h"
#include "base/logging.h"
#include "base/memory/ref_ptr.h"
#include "base/path_service.h"
#include "base/process/launch.h"
#include "base/task/single_thread_executor.h"
#include "base/utf_string_conversions.h"
#include "updater/app/server/win/app_server_win.h"
#include "updater/constants.h"
#include "updater/util/win_util.h"

namespace updater {
namespace {

constexpr char kComServiceSwitch[] = "com-service";
constexpr char kServiceSwitch[] = "service";
constexpr char kServiceUpdateInternal[] = "update-internal";

}  // namespace

int32_t UpdaterServiceDelegate::Run(const base::CommandLine& command_line,
                                    base::OnceClosure stop_pending) {
  base::SingleThreadExecutor executor(base::MessagePumpType::kDefault);
  if (command_line.HasSwitch(kComServiceSwitch)) {
    VLOG(2) << "Running COM server within the Windows Service";
    return GetAppServerSingleton()->RunWithStopNotice(std::move(stop_pending));
  }
  const base::CommandLine* process_command_line =
      base::CommandLine::ForCurrentProcess();
  if (process_command_line && process_command_line->GetSwitchValueAscii(
                                  kServiceSwitch) == kServiceUpdateInternal) {
    VLOG(2) << "Running Wake task from the Windows Service";
    base::FilePath program;
    if (!base::PathService::Get(base::PathKey::ExecutableFile, &program)) {
      return E_FAIL;
    }
    base::CommandLine wake = base::CommandLine::FromProgram(program);
    wake.AppendSwitch(kWakeSwitch);
    wake.AppendSwitch(kSystemSwitch);
    VLOG(2) << "Launching Wake command: "
            << base::WideToUtf8(wake.ToCommandLineText());
    base::ProcessLaunchOptions options;
    options.hide_first_window = true;
    // Returns 0 once the process has started, without waiting for it; a failed launch gives the
    // HRESULT of the last Win32 error.
    return base::LaunchProcessFromCommandLine(wake, options).HasValidHandle()
               ? 0
               : HResultFromLastError();
  }
  return 0;
}

void UpdaterServiceDelegate::OnServiceControlStop() {
  VLOG(2) << "OnServiceControlStop";
  GetAppServerSingleton()->Stop();
}

int32_t RunServiceProgram(UpdaterServiceDelegate& delegate) {
  base::RefPtr<windows_services::ServiceProgram> program =
      base::MakeRefCounted<windows_services::ServiceProgram>(delegate);
  return static_cast<int32_t>(program->Run());
}

}  // namespace updater
