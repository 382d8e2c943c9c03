#ifndef UPDATER_APP_SERVER_WIN_UPDATER_SERVICE_DELEGATE_H_
#define UPDATER_APP_SERVER_WIN_UPDATER_SERVICE_DELEGATE_H_

// What updater.exe does inside its Windows services (system scope). The
// service host calls `Run` on its service thread with the start arguments:
// with "com-service" (what COM passes to reach the classes) it runs the
// COM server until that ends and answers its exit code; in the internal
// service without it, it starts "updater --wake --system" hidden and
// answers 0 (or the HRESULT of the failed start); otherwise 0. A stop
// control from the service manager, on the dispatcher thread, stops the
// COM server; `stop_pending` then reports the stop as pending.

#include <cstdint>

#include "base/command_line.h"
#include "base/functional/callback.h"
#include "windows_services/service_program/service_program.h"

namespace updater {

class UpdaterServiceDelegate : public windows_services::ServiceDelegate {
 public:
  UpdaterServiceDelegate() = default;
  UpdaterServiceDelegate(const UpdaterServiceDelegate&) = delete;
  UpdaterServiceDelegate& operator=(const UpdaterServiceDelegate&) = delete;
  ~UpdaterServiceDelegate() override = default;

  int32_t Run(const base::CommandLine& command_line,
              base::OnceClosure stop_pending) override;
  void OnServiceControlStop() override;
};

// Runs the Windows service program with `delegate` until the service has
// stopped and answers the process exit code: the service's Win32 exit code
// (1066 after a failure HRESULT), or the dispatcher's error when the
// process was not started by the Service Control Manager (1063).
int32_t RunServiceProgram(UpdaterServiceDelegate& delegate);

}  // namespace updater

#endif  // UPDATER_APP_SERVER_WIN_UPDATER_SERVICE_DELEGATE_H_
