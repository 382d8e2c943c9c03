#include "components/update_client/test_configurator.h"

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/immediate_crash.h"
#include "components/prefs/json_pref_store.h"
#include "components/prefs/pref_registry.h"
#include "components/prefs/pref_service_factory.h"
#include "components/update_client/crx_cache.h"
#include "components/update_client/crx_downloader_factory.h"
#include "components/update_client/network.h"

namespace update_client {

TestConfigurator::TestConfigurator()
    : writes_(base::MakeRefCounted<base::ManualTaskRunner>()),
      crx_cache_(new CrxCache(std::nullopt)) {
  CHECK(temp_.CreateUniqueTempDir());
  auto registry = base::MakeRefCounted<prefs::PrefRegistry>();
  RegisterPersistedDataPrefs(registry.get());
  prefs::PrefServiceFactory factory;
  factory.SetUserPrefs(base::MakeRefCounted<prefs::JsonPrefStore>(
      temp_.GetPath().AppendComponent(L"prefs.json"), writes_));
  prefs_ = factory.Create(registry);
  persisted_data_ = CreateEnginePersistedData(
      base::BindRepeating([](prefs::PrefService* service) { return service; },
                          prefs_.get()),
      nullptr);
}

TestConfigurator::~TestConfigurator() {
  persisted_data_.reset();
  prefs_.reset();
  writes_->RunPendingTasks();
}

base::TimeDelta TestConfigurator::RandomizedStartDelay() const { return {}; }
base::TimeDelta TestConfigurator::GetCheckPeriod() const { return {}; }
base::TimeDelta TestConfigurator::GetAuxiliaryDelay() const { return {}; }
base::TimeDelta TestConfigurator::GetUpdateDelay() const {
  return update_delay_;
}
std::vector<url::Url> TestConfigurator::GetUpdateUrls() const { return {}; }
std::vector<url::Url> TestConfigurator::GetPingUrls() const { return {}; }
std::string TestConfigurator::GetProdId() const { return "TestUpdater"; }
base::Version TestConfigurator::GetProductVersion() const {
  return base::Version::ConstructFromString("1.0");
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
  return nullptr;
}
base::RefPtr<DownloaderFactory> TestConfigurator::GetCrxDownloaderFactory() {
  return nullptr;
}
base::RefPtr<UnzipperFactory> TestConfigurator::GetUnzipperFactory() {
  // The engine's own steps never ask for it.
  IMMEDIATE_CRASH();
}
base::RefPtr<PatcherFactory> TestConfigurator::GetPatcherFactory() {
  // The engine's own steps never ask for it.
  IMMEDIATE_CRASH();
}
bool TestConfigurator::EnabledBackgroundDownloader() const { return false; }
bool TestConfigurator::EnabledCupSigning() const { return false; }
prefs::PrefService* TestConfigurator::GetPrefs() const { return prefs_.get(); }
EnginePersistedData* TestConfigurator::GetEnginePersistedData() const {
  return persisted_data_.get();
}
bool TestConfigurator::IsPerUserInstall() const { return true; }
std::unique_ptr<ProtocolFactory> TestConfigurator::GetProtocolHandlerFactory()
    const {
  IMMEDIATE_CRASH();
}
std::optional<bool> TestConfigurator::IsMachineExternallyManaged() const {
  return std::nullopt;
}
UpdaterStateProvider TestConfigurator::GetUpdaterStateProvider() const {
  return base::BindRepeating([](bool) { return UpdaterStateAttributes(); });
}
base::RefPtr<CrxCache> TestConfigurator::GetCrxCache() const {
  return crx_cache_;
}
bool TestConfigurator::AreUpdatesSuppressed() const { return false; }

}  // namespace update_client
