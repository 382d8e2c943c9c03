#ifndef UPDATER_FORCE_INSTALL_H_
#define UPDATER_FORCE_INSTALL_H_

// What forced installs need besides the engine: which of the apps that
// policy forces are still to install, and one result for installs that run
// side by side.

#include <cstddef>
#include <string>
#include <vector>

#include "base/atomic_ref_count.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "updater/update_service.h"

namespace updater {

// The ids of `forced` that are not in `registered`, in byte order. Ids are
// compared byte by byte, so letter case counts.
std::vector<std::string> GetAppsToForceInstall(
    std::vector<std::string> forced, std::vector<std::string> registered);

// The first result that is not kSuccess, else kSuccess.
UpdateService::Result CombineForceInstallResults(
    const std::vector<UpdateService::Result>& results);

// Collects a fixed number of results in the order they arrive and hands
// them over when the last one has. Results may arrive on any thread; the
// completion runs on the thread of the last, outside the lock. A collector
// whose results do not all arrive never completes.
class ResultCollector {
 public:
  using Completion =
      base::OnceCallback<void(std::vector<UpdateService::Result>)>;

  ResultCollector(size_t expected, Completion completion);
  ResultCollector(const ResultCollector&) = delete;
  ResultCollector& operator=(const ResultCollector&) = delete;

  void Add(UpdateService::Result result);

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 private:
  ~ResultCollector();

  const size_t expected_;
  base::Lock lock_;
  std::vector<UpdateService::Result> results_;  // Guarded by `lock_`.
  Completion completion_;                       // Guarded by `lock_`.
  mutable base::AtomicRefCount ref_count_;
};

}  // namespace updater

#endif  // UPDATER_FORCE_INSTALL_H_
