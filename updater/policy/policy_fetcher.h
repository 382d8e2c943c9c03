#ifndef UPDATER_POLICY_POLICY_FETCHER_H_
#define UPDATER_POLICY_POLICY_FETCHER_H_

// Refreshes the cloud policies through the enterprise companion, which
// writes them into the policy cache, and then reads them back into a new
// device-management policy manager. One fetcher serves one fetch.
//
// This build has no client of the companion yet: every fetch ends, posted
// to the calling sequence, as a failed connection (kErrorPolicyFetchNoCompanion)
// without a manager, which is what a machine without the companion sees.

#include <cstdint>
#include <optional>

#include "base/atomic_ref_count.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/time/time.h"
#include "updater/policy/manager.h"

namespace updater {

class PersistedData;

// The companion's own app id, under which its cohort is kept.
inline constexpr char kEnterpriseCompanionAppId[] =
    "{d6acc642-8982-441d-949b-312d5ccb559f}";

// Results of a fetch.
inline constexpr int32_t kErrorPolicyFetchEnrollmentMandatory = 75033;
inline constexpr int32_t kErrorPolicyFetchNoAnswer = 75035;
inline constexpr int32_t kErrorPolicyFetchNoCompanion = 75076;
inline constexpr int32_t kErrorPolicyFetchFailedStatus = 75079;

class PolicyFetcher {
 public:
  // The result code and, after a successful fetch, the new manager (none
  // when the cache holds no settings).
  using FetchCallback =
      base::OnceCallback<void(int32_t, base::RefPtr<PolicyManagerInterface>)>;

  PolicyFetcher(PersistedData* persisted_data,
                std::optional<bool> managed_override, base::TimeDelta timeout);
  PolicyFetcher(const PolicyFetcher&) = delete;
  PolicyFetcher& operator=(const PolicyFetcher&) = delete;

  // `reason` is the update service's: 0, 18 (periodic) or 21 (on demand).
  // Runs `callback` once, on the calling sequence.
  virtual void FetchPolicies(int32_t reason, FetchCallback callback);

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 protected:
  virtual ~PolicyFetcher();

 private:
  PersistedData* const persisted_data_;
  const std::optional<bool> managed_override_;
  const base::TimeDelta timeout_;
  mutable base::AtomicRefCount ref_count_;
};

base::RefPtr<PolicyFetcher> CreatePolicyFetcher(
    PersistedData* persisted_data, std::optional<bool> managed_override,
    base::TimeDelta timeout);

}  // namespace updater

#endif  // UPDATER_POLICY_POLICY_FETCHER_H_
