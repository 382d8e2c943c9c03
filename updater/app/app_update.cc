// The "update" mode: installs the running build as the scope's candidate
// version, under the setup lock of this version.

#include <memory>
#include <utility>

#include "base/functional/bind.h"
#include "components/named_system_lock/lock.h"
#include "updater/app/app.h"
#include "updater/app/mode_factories.h"
#include "updater/constants.h"
#include "updater/util/named_lock.h"
#include "updater/win/setup/setup.h"

namespace updater {
namespace {

class AppUpdate : public App {
 private:
  ~AppUpdate() override = default;

  int32_t Initialize() override {
    // The lock is held until the App goes, so that an install or uninstall
    // of this version waits for the candidate's setup.
    setup_lock_ =
        AcquireNamedLock(GetSetupMutexName(), GetScope(), kSetupLockWait);
    return kErrorOk;
  }

  void FirstTaskRun() override {
    if (const int32_t error = CheckUserAndSetupLock(setup_lock_ != nullptr)) {
      Shutdown(error);
      return;
    }
    InstallCandidate(GetScope(), base::BindOnce(&AppUpdate::Shutdown,
                                                base::RefPtr<AppUpdate>(this)));
  }

  std::unique_ptr<named_system_lock::NamedSystemLock> setup_lock_;
};

}  // namespace

base::RefPtr<App> MakeAppUpdate() { return base::MakeRefCounted<AppUpdate>(); }

}  // namespace updater
