/*
 * Works out which policy-forced app ids still need installing, folds the results of parallel
 * installs into one, and gathers results from several threads until a fixed total has arrived.
 */
#include "updater/force_install.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace updater {

std::vector<std::string> GetAppsToForceInstall(
    std::vector<std::string> forced, std::vector<std::string> registered) {
  // std::string orders by unsigned bytes, as the ids must be compared.
  std::sort(forced.begin(), forced.end());
  std::sort(registered.begin(), registered.end());
  std::vector<std::string> to_install;
  // set_difference needs both ranges sorted and keeps duplicates by count: forced {b, b} minus
  // registered {b} leaves one b.
  std::set_difference(forced.begin(), forced.end(), registered.begin(),
                      registered.end(), std::back_inserter(to_install));
  return to_install;
}

UpdateService::Result CombineForceInstallResults(
    const std::vector<UpdateService::Result>& results) {
  for (UpdateService::Result result : results) {
    if (result != UpdateService::Result::kSuccess) return result;
  }
  return UpdateService::Result::kSuccess;
}

ResultCollector::ResultCollector(size_t expected, Completion completion)
    : expected_(expected), completion_(std::move(completion)) {}

ResultCollector::~ResultCollector() = default;

void ResultCollector::Add(UpdateService::Result result) {
  std::vector<UpdateService::Result> results;
  Completion completion;
  {
    base::AutoLock lock(lock_);
    results_.push_back(result);
    // With expected_ 0 the size after a push is never 0, so the completion never runs.
    if (results_.size() != expected_) return;
    results = std::move(results_);
    completion = std::move(completion_);
  }
  if (completion) std::move(completion).Run(std::move(results));
}

}  // namespace updater
