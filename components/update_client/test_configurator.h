#ifndef COMPONENTS_UPDATE_CLIENT_TEST_CONFIGURATOR_H_
#define COMPONENTS_UPDATE_CLIENT_TEST_CONFIGURATOR_H_

// A configurator for tests of the engine and of its protocol steps: fixed
// values, the URLs, signing, fetchers and the CRX cache's listing that the
// test sets, no unzipper or patcher, and the engine persisted data over a
// real preference file in a temporary folder.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/files/scoped_temp_dir.h"
#include "base/memory/ref_ptr.h"
#include "base/task/manual_task_runner_for_testing.h"
#include "components/prefs/pref_service.h"
#include "components/update_client/configurator.h"
#include "components/update_client/crx_cache.h"
#include "components/update_client/persisted_data.h"
#include "url/url.h"

namespace update_client {

class TestConfigurator final : public Configurator {
 public:
  // kFromActiveIds: the persisted data asks `active_ids` for activity bits
  // (answered by a posted task) and has day counts. kNone: it has neither,
  // and records a check's date at once.
  enum class Activity { kNone, kFromActiveIds };
  explicit TestConfigurator(Activity activity = Activity::kNone);

  std::vector<url::Url> update_urls;  // Also the ping URLs.
  bool cup_signing = true;
  // Ids whose activity bit is set.
  std::set<std::string> active_ids;
  // What the CRX cache lists.
  CacheEntries cached_hashes;
  base::RefPtr<NetworkFetcherFactory> fetcher_factory;
  base::TimeDelta update_delay;

  base::TimeDelta RandomizedStartDelay() const override;
  base::TimeDelta GetCheckPeriod() const override;
  base::TimeDelta GetAuxiliaryDelay() const override;
  base::TimeDelta GetUpdateDelay() const override;
  std::vector<url::Url> GetUpdateUrls() const override;
  std::vector<url::Url> GetPingUrls() const override;
  std::string GetProdId() const override;
  base::Version GetProductVersion() const override;
  std::string GetChannel() const override;
  std::string GetLang() const override;
  std::string GetOsLongName() const override;
  std::map<std::string, std::string> GetExtraRequestParams() const override;
  std::string GetDownloadPreference() const override;
  base::RefPtr<NetworkFetcherFactory> GetNetworkFetcherFactory() override;
  base::RefPtr<DownloaderFactory> GetCrxDownloaderFactory() override;
  base::RefPtr<UnzipperFactory> GetUnzipperFactory() override;
  base::RefPtr<PatcherFactory> GetPatcherFactory() override;
  bool EnabledBackgroundDownloader() const override;
  bool EnabledCupSigning() const override;
  prefs::PrefService* GetPrefs() const override;
  EnginePersistedData* GetEnginePersistedData() const override;
  bool IsPerUserInstall() const override;
  std::unique_ptr<ProtocolFactory> GetProtocolHandlerFactory() const override;
  std::optional<bool> IsMachineExternallyManaged() const override;
  UpdaterStateProvider GetUpdaterStateProvider() const override;
  base::RefPtr<CrxCache> GetCrxCache() const override;
  bool AreUpdatesSuppressed() const override;

  // Runs the preference file's pending writes.
  void FlushWrites() { writes_->RunPendingTasks(); }

 private:
  ~TestConfigurator() override;

  base::ScopedTempDir temp_;
  base::RefPtr<base::ManualTaskRunner> writes_;
  std::unique_ptr<prefs::PrefService> prefs_;
  std::unique_ptr<EnginePersistedData> persisted_data_;
  base::RefPtr<CrxCache> crx_cache_;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_TEST_CONFIGURATOR_H_
