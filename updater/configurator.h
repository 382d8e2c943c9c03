#ifndef UPDATER_CONFIGURATOR_H_
#define UPDATER_CONFIGURATOR_H_

// The updater's configuration of the update engine, built once per mode
// that talks to the engine, over the mode's preferences, the external
// constants and the scope. It owns the persisted data, the policy service,
// the CRX cache and, when the apps permit it, the telemetry logger; the
// fetcher and downloader factories are made on first use and kept.
//
// Made and used on the mode's main sequence (the lazily made factories
// are not guarded); the count is atomic because engine objects may drop
// their references on other sequences.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/memory/ref_ptr.h"
#include "base/time/time.h"
#include "components/update_client/configurator.h"
#include "updater/external_constants.h"
#include "updater/net/network.h"
#include "updater/util/updater_scope.h"

namespace update_client {
class CrxCache;
}  // namespace update_client

namespace updater {

class PersistedData;
class PolicyService;
class UpdaterPrefs;

class Configurator : public update_client::Configurator {
 public:
  Configurator(base::RefPtr<UpdaterPrefs> prefs,
               base::RefPtr<ExternalConstants> external_constants,
               UpdaterScope scope);

  // update_client::Configurator:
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
  base::RefPtr<update_client::NetworkFetcherFactory> GetNetworkFetcherFactory()
      override;
  base::RefPtr<update_client::DownloaderFactory> GetCrxDownloaderFactory()
      override;
  base::RefPtr<update_client::UnzipperFactory> GetUnzipperFactory() override;
  base::RefPtr<update_client::PatcherFactory> GetPatcherFactory() override;
  bool EnabledBackgroundDownloader() const override;
  bool EnabledCupSigning() const override;
  prefs::PrefService* GetPrefs() const override;
  update_client::EnginePersistedData* GetEnginePersistedData() const override;
  bool IsPerUserInstall() const override;
  std::unique_ptr<update_client::ProtocolFactory> GetProtocolHandlerFactory()
      const override;
  std::optional<bool> IsMachineExternallyManaged() const override;
  update_client::UpdaterStateProvider GetUpdaterStateProvider() const override;
  base::RefPtr<update_client::CrxCache> GetCrxCache() const override;
  bool AreUpdatesSuppressed() const override;

  // For the modes, the update service and the remote event logger.
  base::RefPtr<PersistedData> GetPersistedData() const;
  base::RefPtr<PolicyService> GetPolicyService() const;
  int32_t GetCrxVerifierFormat() const;
  void GetOptionalExternalValue(
      std::optional<std::vector<std::string>>* value) const;
  // The minimum cool-down between telemetry uploads.
  void GetExternalTimeSpan(base::TimeDelta* value) const;
  // None when remote event logging is not permitted.
  base::RefPtr<EventLogger> GetEventLogger() const;

 protected:
  ~Configurator() override;

 private:
  const UpdaterScope scope_;
  const base::RefPtr<UpdaterPrefs> prefs_;
  const base::RefPtr<ExternalConstants> external_constants_;
  base::RefPtr<PersistedData> persisted_data_;
  base::RefPtr<PolicyService> policy_service_;
  base::RefPtr<update_client::NetworkFetcherFactory> network_fetcher_factory_;
  base::RefPtr<update_client::DownloaderFactory> crx_downloader_factory_;
  base::RefPtr<update_client::CrxCache> crx_cache_;
  base::RefPtr<update_client::UnzipperFactory> unzipper_factory_;
  base::RefPtr<update_client::PatcherFactory> patcher_factory_;
  base::RefPtr<EventLogger> telemetry_logger_;
  std::optional<bool> is_managed_device_;
};

// The configuration for sending pings only, where no full configurator
// exists. Every operation that pings do not use stops the process.
// `scope` is the running process's.
base::RefPtr<update_client::Configurator> MakePingConfigurator(
    UpdaterScope scope);

}  // namespace updater

#endif  // UPDATER_CONFIGURATOR_H_
