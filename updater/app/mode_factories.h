#ifndef UPDATER_APP_MODE_FACTORIES_H_
#define UPDATER_APP_MODE_FACTORIES_H_

// One factory per mode that runs as an App. Each returns a new App with one
// reference.

#include <cstdint>

#include "base/memory/ref_ptr.h"
#include "updater/app/app.h"

namespace updater {

// `is_silent`: the command line has "silent".
base::RefPtr<App> MakeAppInstall(bool is_silent);
base::RefPtr<App> MakeAppServer();
base::RefPtr<App> MakeAppUpdate();
base::RefPtr<App> MakeAppUpdateApps();
base::RefPtr<App> MakeAppUninstall();
base::RefPtr<App> MakeAppUninstallSelf();
base::RefPtr<App> MakeAppRecover();
base::RefPtr<App> MakeAppWake();
base::RefPtr<App> MakeAppWakeAll();
base::RefPtr<App> MakeAppPatchWorker();
base::RefPtr<App> MakeAppUnzipWorker();

// The "server" and "windows-service" modes are built above this library,
// beside the COM server: the program's entry hands them in before it runs
// UpdaterMain. Without them "server" fails as a mode this program does not
// carry and "windows-service" ends with 75000.
struct ServerModeEntries {
  base::RefPtr<App> (*make_app_server)() = nullptr;
  int32_t (*run_windows_service)() = nullptr;
};
void SetServerModeEntries(const ServerModeEntries& entries);
int32_t RunWindowsServiceEntry();

}  // namespace updater

#endif  // UPDATER_APP_MODE_FACTORIES_H_
