#ifndef UPDATER_APP_MODE_FACTORIES_H_
#define UPDATER_APP_MODE_FACTORIES_H_

// One factory per mode that runs as an App. Each returns a new App with one
// reference. The server's is the COM server's `MakeAppServerWin`.

#include "base/memory/ref_ptr.h"
#include "updater/app/app.h"

namespace updater {

// `is_silent`: the command line has "silent".
base::RefPtr<App> MakeAppInstall(bool is_silent);
base::RefPtr<App> MakeAppUpdate();
base::RefPtr<App> MakeAppUpdateApps();
base::RefPtr<App> MakeAppUninstall();
base::RefPtr<App> MakeAppUninstallSelf();
base::RefPtr<App> MakeAppRecover();
base::RefPtr<App> MakeAppWake();
base::RefPtr<App> MakeAppWakeAll();
base::RefPtr<App> MakeAppPatchWorker();
base::RefPtr<App> MakeAppUnzipWorker();

}  // namespace updater

#endif  // UPDATER_APP_MODE_FACTORIES_H_
