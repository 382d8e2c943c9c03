#ifndef UPDATER_POLICY_POLICY_FETCHER_H_
#define UPDATER_POLICY_POLICY_FETCHER_H_

// Refreshes the cloud policies through the enterprise companion, which
// writes them into the policy cache, and then reads them back into a new
// device-management policy manager. One fetcher serves one fetch.
//
// The fetcher reaches the companion's named message-pipe endpoint,
// starting the companion from its install folder when the first attempt
// finds no one listening, and asks it over "EnterpriseCompanion" to fetch.
// Exactly one result is delivered, on the calling sequence: the
// companion's answer, the time-out (no answer, a dropped pipe or a reply
// that fails validation: kErrorPolicyFetchNoAnswer), or the fetcher's
// destruction (the same code).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/atomic_ref_count.h"
#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/memory/weak_pointer.h"
#include "base/time/time.h"
#include "enterprise_companion/device_management_storage/dm_storage.h"
#include "updater/policy/manager.h"

namespace conduit {
class IsolatedPipeConnection;
}
namespace enterprise_companion::ipcdef {
class EnterpriseCompanionRemote;
struct EnterpriseCompanionStatus;
}  // namespace enterprise_companion::ipcdef

namespace updater {

class PersistedData;

// The companion's own app id, under which its cohort is kept.
inline constexpr char kEnterpriseCompanionAppId[] =
    "{d6acc642-8982-441d-949b-312d5ccb559f}";
inline constexpr wchar_t kCompanionServerName[] =
    L"VelmoriaEnterpriseCompanionService";
inline constexpr char kCompanionUsageStatsSwitch[] = "enable-usage-stats";
inline constexpr char kCompanionCohortSwitch[] = "cohort-id";

// Results of a fetch.
inline constexpr int32_t kErrorPolicyFetchEnrollmentMandatory = 75033;
inline constexpr int32_t kErrorPolicyFetchNoAnswer = 75035;
inline constexpr int32_t kErrorPolicyFetchNoCompanion = 75076;
inline constexpr int32_t kErrorPolicyFetchFailedStatus = 75079;

// Where a fetcher finds the companion. Tests name an endpoint, a program
// and a storage of their own.
struct CompanionLocation {
  std::wstring server_name = kCompanionServerName;
  // Unset: FindCompanionExecutable().
  std::optional<base::FilePath> program;
  // The storage the companion writes; null: GetDefaultDMStorage().
  base::RepeatingCallback<base::RefPtr<enterprise_companion::DMStorage>()>
      storage;
};

// The 32-bit program-files folder (the program-files folder on an x86
// machine) + "Velmoria\VelmoriaEnterpriseCompanion"; nullopt when unknown.
std::optional<base::FilePath> GetCompanionInstallDirectory();
// That folder's "enterprise_companion.exe" when it exists.
std::optional<base::FilePath> FindCompanionExecutable();
// `program` with "enable-usage-stats" when `usage_stats`, and "cohort-id"
// when `cohort` is not empty.
base::CommandLine CompanionCommandLine(const base::FilePath& program,
                                       bool usage_stats,
                                       const std::string& cohort);
// The update service's reason on the wire: 0 to 0, 21 to 1, 18 to 2; any
// other value stops the process.
int32_t ToWireFetchReason(int32_t reason);

// The bound remote and the connection it runs over, or neither.
struct CompanionConnection {
  CompanionConnection();
  CompanionConnection(CompanionConnection&&);
  CompanionConnection& operator=(CompanionConnection&&);
  ~CompanionConnection();

  std::unique_ptr<conduit::IsolatedPipeConnection> connection;
  std::unique_ptr<enterprise_companion::ipcdef::EnterpriseCompanionRemote>
      remote;
};

// Connects to the companion's endpoint from the thread pool, starting
// `program` (when given) after the first failed attempt and retrying 30,
// 60, 90 ... ms apart until `timeout` has passed; `callback` runs on the
// calling sequence.
void ConnectAndLaunchServer(
    const base::Clock* clock, base::TimeDelta timeout, bool usage_stats,
    const std::string& cohort,
    base::OnceCallback<void(CompanionConnection)> callback,
    const std::wstring& server_name,
    const std::optional<base::FilePath>& program);

class PolicyFetcher {
 public:
  // The result code and, after a successful fetch, the new manager (none
  // when the cache holds no settings).
  using FetchCallback =
      base::OnceCallback<void(int32_t, base::RefPtr<PolicyManagerInterface>)>;

  PolicyFetcher(PersistedData* persisted_data,
                std::optional<bool> managed_override, base::TimeDelta timeout,
                CompanionLocation location = CompanionLocation());
  PolicyFetcher(const PolicyFetcher&) = delete;
  PolicyFetcher& operator=(const PolicyFetcher&) = delete;

  // `reason` is the update service's: 0, 18 (periodic) or 21 (on demand).
  // Runs `callback` once, on the calling sequence. One fetch per fetcher.
  virtual void FetchPolicies(int32_t reason, FetchCallback callback);

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 protected:
  virtual ~PolicyFetcher();

 private:
  void OnConnected(int32_t reason, CompanionConnection connection);
  void OnPoliciesFetched(
      std::optional<enterprise_companion::ipcdef::EnterpriseCompanionStatus>
          status);
  void Deliver(int32_t result, base::RefPtr<PolicyManagerInterface> manager);

  PersistedData* const persisted_data_;
  const std::optional<bool> managed_override_;
  const base::TimeDelta timeout_;
  const CompanionLocation location_;
  CompanionConnection connection_;
  bool fetching_ = false;
  FetchCallback pending_callback_;
  mutable base::AtomicRefCount ref_count_;
  base::WeakPointerFactory<PolicyFetcher> weak_factory_{this};
};

base::RefPtr<PolicyFetcher> CreatePolicyFetcher(
    PersistedData* persisted_data, std::optional<bool> managed_override,
    base::TimeDelta timeout);

}  // namespace updater

#endif  // UPDATER_POLICY_POLICY_FETCHER_H_
