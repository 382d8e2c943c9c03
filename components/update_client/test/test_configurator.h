/*
 * Declares a configurator whose public fields a test sets directly: the update URLs, whether CUP
 * signing is on, the active ids, the CRX cache's listing and the fetcher factory. It privately
 * keeps a temporary folder, a task runner for preference writes, a preference service and the
 * engine persisted data. Its destructor is private, so only the release of its last reference
 * destroys it.
 */
#ifndef COMPONENTS_UPDATE_CLIENT_TEST_TEST_CONFIGURATOR_H_
#define COMPONENTS_UPDATE_CLIENT_TEST_TEST_CONFIGURATOR_H_

// A configurator for tests of the protocol steps: URLs, signing and the
// CRX cache's listing are the test's; the persisted data lives in a
// preference file of a temporary folder; fetchers go through WinHTTP.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/files/scoped_temp_dir.h"
#include "base/memory/ref_ptr.h"
#include "base/task/manual_task_runner_for_testing.h"
#include "components/update_client/configurator.h"
#include "components/update_client/crx_cache.h"
#include "components/update_client/persisted_data.h"
#include "url/url.h"

namespace prefs {
// A forward declaration is enough, because `prefs_` is destroyed only in the out-of-line
// destructor.
class PrefService;
}  // namespace prefs

namespace update_client::test {

class TestConfigurator final : public Configurator {
 public:
  TestConfigurator();

  std::vector<url::Url> update_urls;
  // Signing stays on unless a test turns it off.
  bool cup_signing = true;
  // Ids whose activity bit is set.
  std::set<std::string> active_ids;
  // What the CRX cache lists.
  CacheEntries cached_hashes;
  // Null until a test sets it.
  base::RefPtr<NetworkFetcherFactory> fetcher_factory;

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

 private:
  ~TestConfigurator() override;

  // Declared first among the members, so it is destroyed after everything that may write into the
  // folder.
  base::ScopedTempDir temp_;
  base::RefPtr<base::ManualTaskRunner> writes_;
  std::unique_ptr<prefs::PrefService> prefs_;
  std::unique_ptr<EnginePersistedData> persisted_data_;
};

}  // namespace update_client::test

#endif  // COMPONENTS_UPDATE_CLIENT_TEST_TEST_CONFIGURATOR_H_
