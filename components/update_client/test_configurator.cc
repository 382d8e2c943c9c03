/*
 * Implements the configurator for engine tests. The product and timing queries get fixed answers.
 * URLs, signing, fetchers and the cache listing come from what the test set in the public fields.
 * The engine persisted data is built over a JSON preference file in a fresh temporary folder, and
 * writes to that file are queued on a manual task runner, so they reach disk only when FlushWrites
 * or the destructor runs them. The activity service and the cache read `active_ids` and
 * `cached_hashes` through pointers, so a test can change them after construction.
 */
#include "components/update_client/test_configurator.h"

#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/immediate_crash.h"
#include "base/location.h"
#include "base/task/sequenced_task_runner.h"
#include "components/prefs/json_pref_store.h"
#include "components/prefs/pref_registry.h"
#include "components/prefs/pref_service_factory.h"
#include "components/update_client/crx_downloader_factory.h"
#include "components/update_client/network.h"
#include "components/update_client/protocol_handler.h"

namespace update_client {

namespace {

// Answers activity queries from the configurator's `active_ids`. The reply holds the asked ids
// that are in the set, and it is always posted to the current sequence, never run inline. Clearing
// leaves the set unchanged, and the day counts are fixed at 3 and 4.
class ActivityFromIds final : public ActivityDataService {
 public:
  explicit ActivityFromIds(const std::set<std::string>* active)
      : active_(active) {}
  void GetActiveBits(const std::vector<std::string>& ids,
                     ActiveBitsCallback callback) const override {
    std::set<std::string> result;
    for (const std::string& id : ids) {
      if (active_->contains(id)) result.insert(id);
    }
    base::GetCurrentSequencedTaskRunner()->PostTask(
        FROM_HERE, base::BindOnce(std::move(callback), result));
  }
  void GetAndClearActiveBits(const std::vector<std::string>& ids,
                             ActiveBitsCallback callback) override {
    GetActiveBits(ids, std::move(callback));
  }
  int32_t GetDaysSinceLastActive(const std::string&) const override {
    return 3;
  }
  int32_t GetDaysSinceLastCheck(const std::string&) const override { return 4; }

 private:
  const std::set<std::string>* const active_;
};

// Lists what the test put in `hashes`.
class ListingCache final : public CrxCache {
 public:
  explicit ListingCache(const CacheEntries* hashes)
      : CrxCache(std::nullopt), hashes_(hashes) {}
  // The listing is copied when this is called, so the callback sees `cached_hashes` as it was at
  // that moment, not when the task runs.
  void ListHashesByAppId(
      base::OnceCallback<void(const CacheEntries&)> callback) override {
    base::GetCurrentSequencedTaskRunner()->PostTask(
        FROM_HERE, base::BindOnce(std::move(callback), *hashes_));
  }

 private:
  ~ListingCache() override = default;
  const CacheEntries* const hashes_;
};

}  // namespace

TestConfigurator::TestConfigurator(Activity activity)
    : writes_(base::MakeRefCounted<base::ManualTaskRunner>()),
      crx_cache_(base::MakeRefCounted<ListingCache>(&cached_hashes)) {
  // The preference file lives in this folder, so failing to create it stops the test at once.
  CHECK(temp_.CreateUniqueTempDir());
  auto registry = base::MakeRefCounted<prefs::PrefRegistry>();
  RegisterPersistedDataPrefs(registry.get());
  prefs::PrefServiceFactory factory;
  factory.SetUserPrefs(base::MakeRefCounted<prefs::JsonPrefStore>(
      temp_.GetPath().AppendComponent(L"prefs.json"), writes_));
  prefs_ = factory.Create(registry);
  std::unique_ptr<ActivityDataService> activity_service;
  // With Activity::kNone, a null activity service is passed to the persisted data.
  if (activity == Activity::kFromActiveIds) {
    activity_service = std::make_unique<ActivityFromIds>(&active_ids);
  }
  // The persisted data reaches the preferences through this callback, which returns the raw
  // `prefs_` pointer; so the persisted data must be destroyed before `prefs_`.
  persisted_data_ = CreateEnginePersistedData(
      base::BindRepeating([](prefs::PrefService* service) { return service; },
                          prefs_.get()),
      std::move(activity_service));
}

// Order matters. The persisted data goes before the preferences it reads, and then the writes
// still queued on `writes_` run while the temporary folder still exists. `temp_`, declared first,
// is destroyed only after this body.
TestConfigurator::~TestConfigurator() {
  persisted_data_.reset();
  prefs_.reset();
  writes_->RunPendingTasks();
}

base::TimeDelta TestConfigurator::RandomizedStartDelay() const { return {}; }
base::TimeDelta TestConfigurator::GetCheckPeriod() const { return {}; }
base::TimeDelta TestConfigurator::GetAuxiliaryDelay() const { return {}; }
base::TimeDelta TestConfigurator::GetUpdateDelay() const {
  return update_delay;
}
std::vector<url::Url> TestConfigurator::GetUpdateUrls() const {
  return update_urls;
}
// Pings go to the same URLs as update checks.
std::vector<url::Url> TestConfigurator::GetPingUrls() const {
  return update_urls;
}
std::string TestConfigurator::GetProdId() const { return "TarveluneUpdater"; }
base::Version TestConfigurator::GetProductVersion() const {
  return base::Version::ConstructFromString("1.2.3.4");
}
std::string TestConfigurator::GetChannel() const { return {}; }
std::string TestConfigurator::GetLang() const { return {}; }
std::string TestConfigurator::GetOsLongName() const { return "Windows"; }
std::map<std::string, std::string> TestConfigurator::GetExtraRequestParams()
    const {
  return {};
}
std::string TestConfigurator::GetDownloadPreference() const { return {}; }
base::RefPtr<NetworkFetcherFactory>
TestConfigurator::GetNetworkFetcherFactory() {
  return fetcher_factory;
}
base::RefPtr<DownloaderFactory> TestConfigurator::GetCrxDownloaderFactory() {
  return nullptr;
}
// The engine's and the protocol's own steps never unpack or patch.
base::RefPtr<UnzipperFactory> TestConfigurator::GetUnzipperFactory() {
  IMMEDIATE_CRASH();
}
base::RefPtr<PatcherFactory> TestConfigurator::GetPatcherFactory() {
  IMMEDIATE_CRASH();
}
bool TestConfigurator::EnabledBackgroundDownloader() const { return false; }
bool TestConfigurator::EnabledCupSigning() const { return cup_signing; }
prefs::PrefService* TestConfigurator::GetPrefs() const { return prefs_.get(); }
EnginePersistedData* TestConfigurator::GetEnginePersistedData() const {
  return persisted_data_.get();
}
// A per-user install makes the update checker mark the request as not machine-wide.
bool TestConfigurator::IsPerUserInstall() const { return true; }
std::unique_ptr<ProtocolFactory> TestConfigurator::GetProtocolHandlerFactory()
    const {
  return std::make_unique<JsonProtocolFactory>();
}
std::optional<bool> TestConfigurator::IsMachineExternallyManaged() const {
  return false;
}
UpdaterStateProvider TestConfigurator::GetUpdaterStateProvider() const {
  // The bool is ignored; the state returned is always empty.
  return base::BindRepeating([](bool) { return UpdaterStateAttributes(); });
}
base::RefPtr<CrxCache> TestConfigurator::GetCrxCache() const {
  return crx_cache_;
}
bool TestConfigurator::AreUpdatesSuppressed() const { return false; }

}  // namespace update_client
