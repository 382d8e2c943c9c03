/*
 * Keeps the update engine's per-app protocol values in one preference dictionary, and its throttle
 * time and last-error values in separate keys. Each access asks the provider for the service
 * again, so the service can disappear between calls; reads then give defaults and writes are
 * skipped. Per-app values sit under "apps", keyed by the app id in lower case. Activity data comes
 * from an optional ActivityDataService; SetDateLastData merges its reply with the recorded day
 * through a weak pointer, so a reply that arrives after this object is destroyed is dropped along
 * with the caller's callback.
 */
#include "components/update_client/persisted_data.h"

#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/memory/weak_pointer.h"
#include "base/string_util.h"
#include "base/task/sequenced_task_runner.h"
#include "base/uuid.h"
#include "base/values.h"
#include "components/prefs/pref_registry.h"
#include "components/prefs/pref_service.h"
#include "components/prefs/scoped_user_pref_update.h"

namespace update_client {
namespace {

constexpr char kPersistedDataPreference[] = "updateclientdata";
constexpr char kThrottleUntilPreference[] = "updateclientthrottleuntil";
constexpr char kLastUpdateCheckErrorPreference[] =
    "updateclientlastupdatecheckerror";
constexpr char kLastUpdateCheckErrorCategoryPreference[] =
    "updateclientlastupdatecheckerrorcategory";
constexpr char kLastUpdateCheckErrorExtraCode1Preference[] =
    "updateclientlastupdatecheckerrorextracode1";

// Returned for a day or day count that cannot be read; it is kept apart from -1, which marks a day
// still to be filled.
constexpr int32_t kUnknown = -2;

class EnginePersistedDataImpl : public EnginePersistedData {
 public:
  EnginePersistedDataImpl(
      base::RepeatingCallback<prefs::PrefService*()> pref_service_provider,
      std::unique_ptr<ActivityDataService> activity_data_service)
      : pref_service_provider_(std::move(pref_service_provider)),
        activity_data_service_(std::move(activity_data_service)) {
    prefs::PrefService* service = pref_service_provider_.Run();
    // A missing service is accepted here, but a present one must already have the dictionary
    // registered (see RegisterPersistedDataPrefs), or the process stops.
    CHECK(!service || service->FindPreference(kPersistedDataPreference));
  }

  void SetLastUpdateCheckError(const CategorizedError& error) override {
    prefs::PrefService* service = pref_service_provider_.Run();
    if (!service) return;
    service->SetInt(kLastUpdateCheckErrorPreference, error.code);
    service->SetInt(kLastUpdateCheckErrorCategoryPreference,
                    static_cast<int32_t>(error.category));
    service->SetInt(kLastUpdateCheckErrorExtraCode1Preference, error.extra);
  }

  int32_t GetDateLastCheck(const std::string& id) const override {
    return GetDay(id, "dlrc");
  }
  int32_t GetDateLastActive(const std::string& id) const override {
    return GetDay(id, "dla");
  }

  std::string GetPingFreshness(const std::string& id) const override {
    const std::string freshness = GetString(id, "pf");
    // The token is stored without braces and they are added on read: a stored "x" comes back as
    // "{x}", and nothing stored gives empty text rather than "{}".
    return freshness.empty() ? std::string() : "{" + freshness + "}";
  }

  void SetDateLastData(const std::vector<std::string>& ids, int32_t datenum,
                       base::OnceClosure callback) override {
    // Without a store the activity bits must not be cleared: they would be
    // lost.
    if (datenum < 0 || !pref_service_provider_.Run()) {
      // Posted rather than run inline, so the callback runs after this call returns; on this path
      // no activity bits are read or cleared.
      base::GetCurrentSequencedTaskRunner()->PostTask(FROM_HERE,
                                                      std::move(callback));
      return;
    }
    // The ids and the callback are bound by value; the active set arrives later, perhaps after
    // this object is gone, which the weak pointer detects.
    auto record = base::BindOnce(
        [](base::WeakPointer<EnginePersistedDataImpl> self,
           std::vector<std::string> ids, int32_t datenum,
           base::OnceClosure callback, const std::set<std::string>& active) {
          if (self) {
            self->SetDateLastDataWithBits(ids, datenum, std::move(callback),
                                          active);
          }
        },
        weak_factory_.GetWeakPointer(), ids, datenum, std::move(callback));
    if (activity_data_service_) {
      activity_data_service_->GetAndClearActiveBits(ids, std::move(record));
    } else {
      // Without an activity service no app counts as active, and the recording, callback included,
      // runs before SetDateLastData returns.
      std::move(record).Run(std::set<std::string>());
    }
  }

  void SetDateLastActive(const std::string& id, int32_t dla) override {
    SetValue(id, "dla", base::Value(dla));
  }
  void SetDateLastCheck(const std::string& id, int32_t dlrc) override {
    SetValue(id, "dlrc", base::Value(dlrc));
  }
  int32_t GetInstallDate(const std::string& id) const override {
    return GetDay(id, "installdate");
  }
  void SetInstallDate(const std::string& id, int32_t date) override {
    SetValue(id, "installdate", base::Value(date));
  }
  std::string GetInstallId(const std::string& id) const override {
    return GetString(id, "iid");
  }
  void SetInstallId(const std::string& id,
                    const std::string& install_id) override {
    SetValue(id, "iid", base::Value(install_id));
  }
  std::string GetCohort(const std::string& id) const override {
    return GetString(id, "cohort");
  }
  std::string GetCohortHint(const std::string& id) const override {
    return GetString(id, "cohorthint");
  }
  std::string GetCohortName(const std::string& id) const override {
    return GetString(id, "cohortname");
  }
  void SetCohort(const std::string& id, const std::string& cohort) override {
    SetValue(id, "cohort", base::Value(cohort));
  }
  void SetCohortHint(const std::string& id,
                     const std::string& cohort_hint) override {
    SetValue(id, "cohorthint", base::Value(cohort_hint));
  }
  void SetCohortName(const std::string& id,
                     const std::string& cohort_name) override {
    SetValue(id, "cohortname", base::Value(cohort_name));
  }

  void GetActiveBits(
      const std::vector<std::string>& ids,
      ActivityDataService::ActiveBitsCallback callback) const override {
    if (activity_data_service_) {
      activity_data_service_->GetActiveBits(ids, std::move(callback));
      return;
    }
    // Posted with an empty set so the callback runs after this call returns.
    base::GetCurrentSequencedTaskRunner()->PostTask(
        FROM_HERE,
        base::BindOnce(std::move(callback), std::set<std::string>()));
  }

  int32_t GetDaysSinceLastCheck(const std::string& id) const override {
    return activity_data_service_
               ? activity_data_service_->GetDaysSinceLastCheck(id)
               : kUnknown;
  }
  int32_t GetDaysSinceLastActive(const std::string& id) const override {
    return activity_data_service_
               ? activity_data_service_->GetDaysSinceLastActive(id)
               : kUnknown;
  }

  base::Version GetProductVersion(const std::string& id) const override {
    return base::Version::ConstructFromString(GetString(id, "pv"));
  }
  void SetProductVersion(const std::string& id,
                         const base::Version& version) override {
    CHECK(version.IsValid());
    SetValue(id, "pv", base::Value(version.GetString()));
  }
  base::Version GetMaxPreviousProductVersion(
      const std::string& id) const override {
    return base::Version::ConstructFromString(GetString(id, "max_pv"));
  }
  void SetMaxPreviousProductVersion(const std::string& id,
                                    const base::Version& version) override {
    CHECK(version.IsValid());
    // A missing or invalid stored version is replaced by any valid one; otherwise only a strictly
    // greater version replaces it: 1.2 replaces 1.1, but neither 1.1 nor an equal 1.2 replaces
    // 1.2.
    const base::Version max = GetMaxPreviousProductVersion(id);
    if (!max.IsValid() || version.IsGreaterThan(max)) {
      SetValue(id, "max_pv", base::Value(version.GetString()));
    }
  }
  std::string GetFingerprint(const std::string& id) const override {
    return GetString(id, "fp");
  }
  void SetFingerprint(const std::string& id,
                      const std::string& fingerprint) override {
    SetValue(id, "fp", base::Value(fingerprint));
  }

  base::Time GetThrottleUpdatesUntil() const override {
    prefs::PrefService* service = pref_service_provider_.Run();
    return service ? service->GetTime(kThrottleUntilPreference) : base::Time();
  }
  void SetThrottleUpdatesUntil(base::Time time) override {
    prefs::PrefService* service = pref_service_provider_.Run();
    if (service) service->SetTime(kThrottleUntilPreference, time);
  }

 private:
  // The app's dictionary, or null.
  const base::ValueDict* GetAppDict(const std::string& id) const {
    prefs::PrefService* service = pref_service_provider_.Run();
    if (!service) return nullptr;
    // A missing "apps" dictionary or app entry gives null, which the callers turn into their
    // defaults.
    const base::ValueDict* apps =
        service->GetDict(kPersistedDataPreference).FindDict("apps");
    // Ids are lower-cased here and in EnsureAppDict, so "ABC" and "abc" address the same entry.
    return apps ? apps->FindDict(base::ToLowerAscii(id)) : nullptr;
  }

  // Days are the server's day counts, or -1 for one still to be filled.
  // The file can be edited by hand: a day below -1 reads as missing, like
  // one of the wrong kind.
  int32_t GetDay(const std::string& id, std::string_view key) const {
    const base::ValueDict* app = GetAppDict(id);
    if (!app) return kUnknown;
    const std::optional<int32_t> day = app->FindInt(key);
    // For example, 5 and -1 come back as stored, while -3 or a string value both give -2.
    return day && *day >= -1 ? *day : kUnknown;
  }

  std::string GetString(const std::string& id, std::string_view key) const {
    const base::ValueDict* app = GetAppDict(id);
    if (!app) return std::string();
    const std::string* value = app->FindString(key);
    return value ? *value : std::string();
  }

  // The app's dictionary inside `update`, made with an unknown install date
  // when missing.
  static base::ValueDict& EnsureAppDict(prefs::ScopedDictPrefUpdate& update,
                                        const std::string& id) {
    base::ValueDict& apps = update->EnsureDict("apps");
    const std::string key = base::ToLowerAscii(id);
    if (base::ValueDict* app = apps.FindDict(key)) return *app;
    // A new entry starts with installdate -1, so the next SetDateLastData fills it with that
    // check's day.
    base::Value* app =
        apps.SetDict(key, base::ValueDict().WithInt("installdate", -1));
    return app->GetDict();
  }

  void SetValue(const std::string& id, std::string_view key,
                base::Value value) {
    prefs::PrefService* service = pref_service_provider_.Run();
    if (!service) return;
    prefs::ScopedDictPrefUpdate update(service, kPersistedDataPreference);
    // Every setter creates the entry when it is missing, so SetCohort on an unseen id also gives
    // that app installdate -1.
    EnsureAppDict(update, id).SetValue(key, std::move(value));
  }

  void SetDateLastDataWithBits(const std::vector<std::string>& ids,
                               int32_t datenum, base::OnceClosure callback,
                               const std::set<std::string>& active_ids) {
    // The service is asked for again because it may have gone since SetDateLastData checked it;
    // the callback runs either way.
    prefs::PrefService* service = pref_service_provider_.Run();
    if (!service) {
      std::move(callback).Run();
      return;
    }
    prefs::ScopedDictPrefUpdate update(service, kPersistedDataPreference);
    // One update covers every id; an id that appears twice in `ids` is written twice with the same
    // values.
    for (const std::string& id : ids) {
      base::ValueDict& app = EnsureAppDict(update, id);
      app.SetInt("dlrc", datenum);
      // Each answered check stores a new random freshness token, which GetPingFreshness returns in
      // braces.
      app.SetStringMove("pf", base::GenerateRandomUuid());
      // Only the placeholder -1 is replaced: a real install date stays, and so does a missing or
      // non-integer one, which reads as -2. For a new entry and datenum 6000, installdate becomes
      // 6000.
      if (app.FindInt("installdate").value_or(kUnknown) == -1) {
        app.SetInt("installdate", datenum);
      }
      // Active apps get this day as their last active day and lose their install id; inactive apps
      // keep both values.
      if (active_ids.contains(id)) {
        app.SetInt("dla", datenum);
        app.Remove("iid");
      }
    }
    std::move(callback).Run();
  }

  // Run on each access rather than cached, so a replaced or vanished service takes effect at once.
  const base::RepeatingCallback<prefs::PrefService*()> pref_service_provider_;
  const std::unique_ptr<ActivityDataService> activity_data_service_;
  // Supplies the weak pointer bound into the reply of SetDateLastData; declared last, so it is
  // destroyed first and invalidates that pointer before the other members go.
  base::WeakPointerFactory<EnginePersistedDataImpl> weak_factory_{this};
};

}  // namespace

std::unique_ptr<EnginePersistedData> CreateEnginePersistedData(
    base::RepeatingCallback<prefs::PrefService*()> pref_service_provider,
    std::unique_ptr<ActivityDataService> activity_data_service) {
  return std::make_unique<EnginePersistedDataImpl>(
      std::move(pref_service_provider), std::move(activity_data_service));
}

// Registers the data dictionary, a null throttle time and zero for each last-error part;
// registering the dictionary is what satisfies the CHECK in the constructor.
void RegisterPersistedDataPrefs(prefs::PrefRegistry* registry) {
  registry->RegisterDict(kPersistedDataPreference);
  registry->RegisterTime(kThrottleUntilPreference, base::Time());
  registry->RegisterInt(kLastUpdateCheckErrorPreference, 0);
  registry->RegisterInt(kLastUpdateCheckErrorCategoryPreference, 0);
  registry->RegisterInt(kLastUpdateCheckErrorExtraCode1Preference, 0);
}

}  // namespace update_client
