#ifndef UPDATER_REMOVE_UNINSTALLED_APPS_TASK_H_
#define UPDATER_REMOVE_UNINSTALLED_APPS_TASK_H_

// Apps are uninstalled without telling the updater. This task finds the
// registered apps whose own Clients key has gone, forgets them, records
// each removal in the event history and, once the licence is accepted,
// tells the update server with an uninstall ping.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/atomic_ref_count.h"
#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/version.h"
#include "components/update_client/update_client.h"
#include "updater/util/updater_scope.h"

namespace updater {

class Configurator;
class PersistedData;

// Why an app counts as uninstalled: 0 when its Clients key opens for
// reading in neither registry view; none while it is still there. The
// existence-checker path is not looked at. Blocking.
std::optional<int32_t> GetAppUninstallReason(
    UpdaterScope scope, const std::string& app_id,
    const base::FilePath& existence_checker_path);

class RemoveUninstalledAppsTask {
 public:
  // One app to forget.
  struct Removal {
    std::string app_id;
    base::Version version;
    int32_t reason = 0;
  };

  // Works on the configurator's persisted data, on the calling sequence
  // of Run; the pings go out over the configurator.
  RemoveUninstalledAppsTask(base::RefPtr<Configurator> config,
                            UpdaterScope scope);
  RemoveUninstalledAppsTask(const RemoveUninstalledAppsTask&) = delete;
  RemoveUninstalledAppsTask& operator=(const RemoveUninstalledAppsTask&) =
      delete;

  // Runs `done` once, after the last removal and its ping. Needs a current
  // sequenced task runner and the thread pool.
  void Run(base::OnceClosure done);

  // Forgets one app, between an UNINSTALL start and end record; false when
  // it was not registered (the end record then carries an error).
  static bool RemoveRegistration(PersistedData& persisted_data,
                                 const Removal& removal);

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 protected:
  virtual ~RemoveUninstalledAppsTask();

 private:
  struct Candidate {
    std::string app_id;
    base::Version version;
    base::FilePath ecp;
  };

  static std::vector<Removal> FindRemovals(UpdaterScope scope,
                                           std::vector<Candidate> candidates);
  void OnRemovals(base::OnceClosure done, std::vector<Removal> removals);

  base::RefPtr<Configurator> config_;
  base::RefPtr<update_client::UpdateClient> update_client_;
  base::RefPtr<PersistedData> persisted_data_;
  const UpdaterScope scope_;
  mutable base::AtomicRefCount ref_count_;
};

}  // namespace updater

#endif  // UPDATER_REMOVE_UNINSTALLED_APPS_TASK_H_
