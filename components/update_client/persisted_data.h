#ifndef COMPONENTS_UPDATE_CLIENT_PERSISTED_DATA_H_
#define COMPONENTS_UPDATE_CLIENT_PERSISTED_DATA_H_

// The update engine's per-app protocol state (versions, fingerprints, day
// numbers of the last answered check and of the last activity, cohorts,
// install ids) and the global throttle and last-error values, kept in a
// preference service under "updateclientdata"/"apps"/<app id in lower case>
// and a few top-level keys.
// Missing integers read as -2, missing strings as empty text and missing
// versions as an invalid `Version`. Used on the sequence of its service.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/functional/callback.h"
#include "base/time/time.h"
#include "base/version.h"
#include "components/update_client/update_client_errors.h"

namespace prefs {
class PrefRegistry;
class PrefService;
}  // namespace prefs

namespace update_client {

// Which apps were used since their bits were last cleared; implemented by
// the embedder over its own records. Replies come back on the calling
// sequence.
class ActivityDataService {
 public:
  using ActiveBitsCallback =
      base::OnceCallback<void(const std::set<std::string>&)>;

  // The ids among `ids` whose activity bit is set.
  virtual void GetActiveBits(const std::vector<std::string>& ids,
                             ActiveBitsCallback callback) const = 0;
  // The same, clearing every id's bit after reading it.
  virtual void GetAndClearActiveBits(const std::vector<std::string>& ids,
                                     ActiveBitsCallback callback) = 0;
  // -2 means unknown.
  virtual int32_t GetDaysSinceLastActive(const std::string& id) const = 0;
  virtual int32_t GetDaysSinceLastCheck(const std::string& id) const = 0;
  virtual ~ActivityDataService() = default;
};

class EnginePersistedData {
 public:
  virtual ~EnginePersistedData() = default;

  virtual void SetLastUpdateCheckError(const CategorizedError& error) = 0;
  virtual int32_t GetDateLastCheck(const std::string& id) const = 0;
  virtual int32_t GetDateLastActive(const std::string& id) const = 0;
  // The freshness token in braces; empty when none is stored.
  virtual std::string GetPingFreshness(const std::string& id) const = 0;
  // Records an answered check of `ids` on day `datenum` (ignored when
  // negative), asking the activity service which of them were active (clearing
  // their bits); `callback` runs afterwards on the calling sequence.
  virtual void SetDateLastData(const std::vector<std::string>& ids,
                               int32_t datenum, base::OnceClosure callback) = 0;
  virtual void SetDateLastActive(const std::string& id, int32_t dla) = 0;
  virtual void SetDateLastCheck(const std::string& id, int32_t dlrc) = 0;
  virtual int32_t GetInstallDate(const std::string& id) const = 0;
  virtual void SetInstallDate(const std::string& id, int32_t date) = 0;
  virtual std::string GetInstallId(const std::string& id) const = 0;
  virtual void SetInstallId(const std::string& id,
                            const std::string& install_id) = 0;
  virtual std::string GetCohort(const std::string& id) const = 0;
  virtual std::string GetCohortHint(const std::string& id) const = 0;
  virtual std::string GetCohortName(const std::string& id) const = 0;
  virtual void SetCohort(const std::string& id, const std::string& cohort) = 0;
  virtual void SetCohortHint(const std::string& id,
                             const std::string& cohort_hint) = 0;
  virtual void SetCohortName(const std::string& id,
                             const std::string& cohort_name) = 0;
  virtual void GetActiveBits(
      const std::vector<std::string>& ids,
      ActivityDataService::ActiveBitsCallback callback) const = 0;
  virtual int32_t GetDaysSinceLastCheck(const std::string& id) const = 0;
  virtual int32_t GetDaysSinceLastActive(const std::string& id) const = 0;
  virtual base::Version GetProductVersion(const std::string& id) const = 0;
  // `version` must be valid.
  virtual void SetProductVersion(const std::string& id,
                                 const base::Version& version) = 0;
  virtual base::Version GetMaxPreviousProductVersion(
      const std::string& id) const = 0;
  // Keeps the greatest valid version; `version` must be valid.
  virtual void SetMaxPreviousProductVersion(const std::string& id,
                                            const base::Version& version) = 0;
  virtual std::string GetFingerprint(const std::string& id) const = 0;
  virtual void SetFingerprint(const std::string& id,
                              const std::string& fingerprint) = 0;
  virtual base::Time GetThrottleUpdatesUntil() const = 0;
  virtual void SetThrottleUpdatesUntil(base::Time time) = 0;
};

// `pref_service_provider` yields the service on every use (it may yield
// null: reads then give their defaults and writes do nothing). A service
// without "updateclientdata" registered stops the process.
std::unique_ptr<EnginePersistedData> CreateEnginePersistedData(
    base::RepeatingCallback<prefs::PrefService*()> pref_service_provider,
    std::unique_ptr<ActivityDataService> activity_data_service);

// Registers the engine's keys with their defaults.
void RegisterPersistedDataPrefs(prefs::PrefRegistry* registry);

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_PERSISTED_DATA_H_
