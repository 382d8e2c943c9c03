#include "updater/policy/policy_fetcher.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/task/sequenced_task_runner.h"

namespace updater {

PolicyFetcher::PolicyFetcher(PersistedData* persisted_data,
                             std::optional<bool> managed_override,
                             base::TimeDelta timeout)
    : persisted_data_(persisted_data),
      managed_override_(managed_override),
      timeout_(timeout) {}

PolicyFetcher::~PolicyFetcher() = default;

void PolicyFetcher::FetchPolicies(int32_t reason, FetchCallback callback) {
  VLOG(1) << "FetchPolicies";
  (void)reason;
  VLOG(1) << "Failed to establish IPC connection with the companion app for "
             "policy fetch.";
  base::GetCurrentSequencedTaskRunner()->PostTask(
      FROM_HERE, base::BindOnce(std::move(callback),
                                kErrorPolicyFetchNoCompanion,
                                base::RefPtr<PolicyManagerInterface>()));
}

base::RefPtr<PolicyFetcher> CreatePolicyFetcher(
    PersistedData* persisted_data, std::optional<bool> managed_override,
    base::TimeDelta timeout) {
  return base::MakeRefCounted<PolicyFetcher>(persisted_data, managed_override,
                                             timeout);
}

}  // namespace updater
