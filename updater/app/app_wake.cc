// The "wake" mode: what the scheduled task and the service run
// periodically. It asks the active server to run its periodic tasks; what
// the server does, or whether it answers at all, does not change the exit
// code.

#include <utility>

#include "base/functional/bind.h"
#include "updater/app/app.h"
#include "updater/app/mode_factories.h"
#include "updater/constants.h"
#include "updater/ipc/update_service_internal_proxy.h"

namespace updater {
namespace {

class AppWake : public App {
 private:
  ~AppWake() override = default;

  void FirstTaskRun() override {
    MakeUpdateServiceInternalProxy(GetScope())
        ->Run(base::BindOnce(&AppWake::Shutdown, base::RefPtr<AppWake>(this),
                             kErrorOk));
  }
};

}  // namespace

base::RefPtr<App> MakeAppWake() { return base::MakeRefCounted<AppWake>(); }

}  // namespace updater
