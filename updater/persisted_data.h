#ifndef UPDATER_PERSISTED_DATA_H_
#define UPDATER_PERSISTED_DATA_H_

// `PersistedData` is the updater's record of every registered application
// and of a few facts about itself, kept in a preference service (the
// global or local preferences). It serves the update engine through the
// engine's per-app store, which it owns and to which it hands each engine
// operation, mirroring a few values into the apps' registry keys where
// installers and the applications read them ("pv", "brand", "ap", "lang",
// the cohort). App ids compare without regard to ASCII case; an app's
// dictionary lives under its lower-case id.
//
// Shared by reference (the count is atomic; it may be released on any
// thread); every operation runs on the sequence of its `PrefService`,
// which must outlive it. Registry access is synchronous.

#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/atomic_ref_count.h"
#include "base/files/file_path.h"
#include "base/time/time.h"
#include "base/version.h"
#include "components/update_client/persisted_data.h"
#include "updater/activity.h"
#include "updater/util/registry_util.h"
#include "updater/util/updater_scope.h"

namespace prefs {
class PrefRegistry;
class PrefService;
}  // namespace prefs

namespace updater {

struct RemoteLoggingCookie {
  std::string value;
  base::Time expiration;
};

class PersistedData : public update_client::EnginePersistedData {
 public:
  // `pref_service` must not be null and must have the engine's keys
  // registered. `activity_store` may be null.
  PersistedData(UpdaterScope scope, prefs::PrefService* pref_service,
                std::unique_ptr<ActivityStore> activity_store);
  PersistedData(const PersistedData&) = delete;
  PersistedData& operator=(const PersistedData&) = delete;

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

  // update_client::EnginePersistedData:
  void SetLastUpdateCheckError(
      const update_client::CategorizedError& error) override;
  int32_t GetDateLastCheck(const std::string& id) const override;
  int32_t GetDateLastActive(const std::string& id) const override;
  std::string GetPingFreshness(const std::string& id) const override;
  void SetDateLastData(const std::vector<std::string>& ids, int32_t datenum,
                       base::OnceClosure callback) override;
  void SetDateLastActive(const std::string& id, int32_t dla) override;
  void SetDateLastCheck(const std::string& id, int32_t dlrc) override;
  int32_t GetInstallDate(const std::string& id) const override;
  void SetInstallDate(const std::string& id, int32_t date) override;
  std::string GetInstallId(const std::string& id) const override;
  void SetInstallId(const std::string& id,
                    const std::string& install_id) override;
  std::string GetCohort(const std::string& id) const override;
  std::string GetCohortHint(const std::string& id) const override;
  std::string GetCohortName(const std::string& id) const override;
  // Also the default value of the app's cohort key.
  void SetCohort(const std::string& id, const std::string& cohort) override;
  void SetCohortHint(const std::string& id,
                     const std::string& cohort_hint) override;
  // Also "name" of the app's cohort key.
  void SetCohortName(const std::string& id,
                     const std::string& cohort_name) override;
  void GetActiveBits(const std::vector<std::string>& ids,
                     update_client::ActivityDataService::ActiveBitsCallback
                         callback) const override;
  int32_t GetDaysSinceLastCheck(const std::string& id) const override;
  int32_t GetDaysSinceLastActive(const std::string& id) const override;
  base::Version GetProductVersion(const std::string& id) const override;
  // Also "pv" of the app's ClientState key.
  void SetProductVersion(const std::string& id,
                         const base::Version& version) override;
  base::Version GetMaxPreviousProductVersion(
      const std::string& id) const override;
  void SetMaxPreviousProductVersion(const std::string& id,
                                    const base::Version& version) override;
  std::string GetFingerprint(const std::string& id) const override;
  void SetFingerprint(const std::string& id,
                      const std::string& fingerprint) override;
  base::Time GetThrottleUpdatesUntil() const override;
  void SetThrottleUpdatesUntil(base::Time time) override;

  // Registered apps with a valid version, lower case, in key order.
  std::vector<std::string> GetAppIds() const;
  bool HasApp(const std::string& id) const;
  // Stores what the request carries; empty or absent fields keep the
  // stored values.
  void RegisterApp(const RegistrationRequest& request);
  // Deletes the app's ClientState key (and in system scope its
  // ClientStateMedium key) and its record; true when a record was removed.
  bool RemoveApp(const std::string& id);

  base::FilePath GetProductVersionPath(const std::string& id) const;
  void SetProductVersionPath(const std::string& id, const base::FilePath& path);
  std::string GetProductVersionKey(const std::string& id) const;
  base::FilePath GetExistenceCheckerPath(const std::string& id) const;
  void SetExistenceCheckerPath(const std::string& id,
                               const base::FilePath& path);
  // The registry's "brand" wins when it differs and is not empty; else the
  // stored brand is written back to the registry.
  std::string GetBrandCode(const std::string& id);
  // Only while no brand is known: a brand is never replaced.
  void SetBrandCode(const std::string& id, const std::string& brand);
  base::FilePath GetBrandPath(const std::string& id) const;
  void SetBrandPath(const std::string& id, const base::FilePath& path);
  // The registry's "ap" when not empty (then also stored), else the stored.
  std::string GetAP(const std::string& id);
  void SetAP(const std::string& id, const std::string& ap);
  base::FilePath GetAPPath(const std::string& id) const;
  void SetAPPath(const std::string& id, const base::FilePath& path);
  std::string GetAPKey(const std::string& id) const;
  // A differing, non-empty "lang" of the Clients key (else of the
  // ClientState key) wins and is stored.
  std::string GetLang(const std::string& id);
  void SetLang(const std::string& id, const std::string& lang);

  bool GetHadApps() const;
  void SetHadApps();
  bool GetEulaRequired() const;
  // Also makes "eulaaccepted" = 0 exist exactly while required.
  void SetEulaRequired(bool eula_required);
  base::Time GetLastChecked() const;
  void SetLastChecked(base::Time time);
  base::Time GetLastStarted() const;
  void SetLastStarted(base::Time time);
  base::Time GetNextLoggingAttemptTime() const;
  void SetNextLoggingAttemptTime(base::Time time);
  std::optional<RemoteLoggingCookie> GetRemoteLoggingCookie() const;
  void SetRemoteLoggingCookie(const std::string& value, base::Time expiration);
  void ClearRemoteLoggingCookie();
  // Present only when the stored text decodes to a whole record.
  std::optional<OSVERSIONINFOEXW> GetLastOSVersion() const;
  void SetLastOSVersion();

  UpdaterScope scope() const { return scope_; }

 private:
  ~PersistedData() override;

  std::string GetAppString(const std::string& id, std::string_view key) const;
  void SetAppString(const std::string& id, std::string_view key,
                    const std::string& value);
  base::Time GetTimePref(const char* key) const;

  mutable base::AtomicRefCount ref_count_;
  const UpdaterScope scope_;
  prefs::PrefService* const pref_service_;
  const std::unique_ptr<update_client::EnginePersistedData> engine_;
};

// Registers the updater's own top-level keys with their defaults.
void RegisterUpdaterPersistedDataPrefs(prefs::PrefRegistry* registry);

}  // namespace updater

#endif  // UPDATER_PERSISTED_DATA_H_
