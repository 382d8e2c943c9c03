#ifndef UPDATER_AUTO_RUN_ON_OS_UPGRADE_TASK_H_
#define UPDATER_AUTO_RUN_ON_OS_UPGRADE_TASK_H_

// After Windows was upgraded, starts the app commands that registered apps
// marked "AutoRunOnOSUpgrade", each with a text naming the old and the new
// Windows version. The first run only records the running version.

#include <windows.h>

#include <string>
#include <vector>

#include "base/atomic_ref_count.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "updater/util/updater_scope.h"

namespace updater {

class PersistedData;

class AutoRunOnOsUpgradeTask {
 public:
  // `persisted_data` is used on the sequence that calls Run.
  AutoRunOnOsUpgradeTask(UpdaterScope scope,
                         base::RefPtr<PersistedData> persisted_data);
  AutoRunOnOsUpgradeTask(const AutoRunOnOsUpgradeTask&) = delete;
  AutoRunOnOsUpgradeTask& operator=(const AutoRunOnOsUpgradeTask&) = delete;

  // Runs `done` once on the calling sequence. The started commands are not
  // waited for.
  void Run(base::OnceClosure done);

  // True when the running Windows is newer than the recorded one; fills
  // the upgrade text when the running version can be read. With nothing
  // recorded, records the running version and answers false.
  bool HasOSUpgraded();

  // Starts the app's marked commands with the upgrade text; the number
  // started. Blocking.
  size_t RunOnOsUpgradeForApp(const std::string& app_id);

  const std::string& os_upgrade_string() const { return os_upgrade_string_; }

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 private:
  ~AutoRunOnOsUpgradeTask();

  void RunOnOsUpgradeForApps(const std::vector<std::string>& app_ids);

  const UpdaterScope scope_;
  base::RefPtr<PersistedData> persisted_data_;
  std::string os_upgrade_string_;
  mutable base::AtomicRefCount ref_count_;
};

// Whether `current` is a later Windows than `previous`: major, minor and
// service-pack versions decide, and the build number when those are equal.
bool IsOSVersionGreater(const OSVERSIONINFOEXW& current,
                        const OSVERSIONINFOEXW& previous);

// "10.0.19045.0.0-10.0.22631.0.0" for the old and the new version.
std::string MakeOsUpgradeString(const OSVERSIONINFOEXW& previous,
                                const OSVERSIONINFOEXW& current);

}  // namespace updater

#endif  // UPDATER_AUTO_RUN_ON_OS_UPGRADE_TASK_H_
