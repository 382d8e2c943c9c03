#ifndef UPDATER_INCONSISTENT_APPS_TASK_H_
#define UPDATER_INCONSISTENT_APPS_TASK_H_

// Brings the updater's registrations back in line with the machine: apps
// that only the legacy updater knows are registered, and an app whose
// installed version ("pv" of its Clients key) differs from the registered
// one gets the installed version stored and an install ping sent, one app
// at a time from the end of the list.

#include <string>
#include <vector>

#include "base/atomic_ref_count.h"
#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "base/version.h"
#include "components/update_client/crx_component.h"
#include "updater/util/updater_scope.h"

namespace updater {

class Configurator;
class PersistedData;

class HandleInconsistentAppsTask {
 public:
  // Works on the configurator's persisted data, on the calling sequence
  // of Run. The pings go out over `config`.
  HandleInconsistentAppsTask(base::RefPtr<Configurator> config,
                             UpdaterScope scope);
  HandleInconsistentAppsTask(const HandleInconsistentAppsTask&) = delete;
  HandleInconsistentAppsTask& operator=(const HandleInconsistentAppsTask&) =
      delete;

  // Runs `done` once, after the last ping. Needs a current sequenced task
  // runner and the thread pool.
  void Run(base::OnceClosure done);

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 protected:
  virtual ~HandleInconsistentAppsTask();

 private:
  struct Record {
    std::string app_id;
    base::Version registered_version;
    std::string version_key;
    base::FilePath version_path;
  };

  void FindUnregisteredApps(base::OnceClosure done);
  void PingOverinstalledApps(base::OnceClosure done);
  static std::vector<update_client::CrxComponent> FindOverinstalledApps(
      UpdaterScope scope, std::vector<Record> records);
  void SendOverinstallPings(base::OnceClosure done,
                            std::vector<update_client::CrxComponent> apps);

  base::RefPtr<Configurator> config_;
  base::RefPtr<PersistedData> persisted_data_;
  const UpdaterScope scope_;
  base::RefPtr<base::SequencedTaskRunner> task_runner_;
  mutable base::AtomicRefCount ref_count_;
};

}  // namespace updater

#endif  // UPDATER_INCONSISTENT_APPS_TASK_H_
