#ifndef COMPONENTS_UPDATE_CLIENT_CONFIGURATOR_H_
#define COMPONENTS_UPDATE_CLIENT_CONFIGURATOR_H_

// `Configurator` is where the update engine takes all of its settings and
// collaborators from: delays, server URLs, the product name and version it
// reports, the factories of network fetchers, downloaders, unzippers and
// patchers, the preferences, the per-app persisted data, the package cache
// and a few switches. The embedder implements it.
//
// Reference counted with a thread-safe count; the engine reads it from the
// sequence that made it. The slot order of the operations is fixed.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/atomic_ref_count.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/time/time.h"
#include "base/version.h"
#include "url/url.h"

namespace prefs {
class PrefService;
}  // namespace prefs

namespace update_client {

class CrxCache;
class DownloaderFactory;
class EnginePersistedData;
class NetworkFetcherFactory;
class PatcherFactory;
class ProtocolFactory;
class UnzipperFactory;

// Attributes describing the updater itself, sent with update checks.
using UpdaterStateAttributes = std::map<std::string, std::string>;
using UpdaterStateProvider =
    base::RepeatingCallback<UpdaterStateAttributes(bool is_machine)>;

class Configurator {
 public:
  Configurator(const Configurator&) = delete;
  Configurator& operator=(const Configurator&) = delete;

  // Delay before the first periodic check.
  virtual base::TimeDelta RandomizedStartDelay() const = 0;
  // Time between periodic checks.
  virtual base::TimeDelta GetCheckPeriod() const = 0;
  virtual base::TimeDelta GetAuxiliaryDelay() const = 0;
  // Caps the measured duration of one app's update; the engine waits that
  // long before updating the next app.
  virtual base::TimeDelta GetUpdateDelay() const = 0;
  virtual std::vector<url::Url> GetUpdateUrls() const = 0;
  virtual std::vector<url::Url> GetPingUrls() const = 0;
  // Names the product in requests and prefixes temporary folder names.
  virtual std::string GetProdId() const = 0;
  virtual base::Version GetProductVersion() const = 0;
  virtual std::string GetChannel() const = 0;
  virtual std::string GetLang() const = 0;
  virtual std::string GetOsLongName() const = 0;
  // Extra attributes of the request's root element.
  virtual std::map<std::string, std::string> GetExtraRequestParams() const = 0;
  virtual std::string GetDownloadPreference() const = 0;
  virtual base::RefPtr<NetworkFetcherFactory> GetNetworkFetcherFactory() = 0;
  virtual base::RefPtr<DownloaderFactory> GetCrxDownloaderFactory() = 0;
  virtual base::RefPtr<UnzipperFactory> GetUnzipperFactory() = 0;
  virtual base::RefPtr<PatcherFactory> GetPatcherFactory() = 0;
  // Whether background sessions may download through BITS.
  virtual bool EnabledBackgroundDownloader() const = 0;
  // Whether update checks are signed and their answers verified.
  virtual bool EnabledCupSigning() const = 0;
  // Not a new reference; may be null.
  virtual prefs::PrefService* GetPrefs() const = 0;
  // Not a new reference; outlives the engine.
  virtual EnginePersistedData* GetEnginePersistedData() const = 0;
  virtual bool IsPerUserInstall() const = 0;
  // A new factory of request writers and response parsers.
  virtual std::unique_ptr<ProtocolFactory> GetProtocolHandlerFactory()
      const = 0;
  // Empty when unknown.
  virtual std::optional<bool> IsMachineExternallyManaged() const = 0;
  virtual UpdaterStateProvider GetUpdaterStateProvider() const = 0;
  virtual base::RefPtr<CrxCache> GetCrxCache() const = 0;
  // True ends every update before its download with the service error for
  // disabled updates.
  virtual bool AreUpdatesSuppressed() const = 0;

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 protected:
  Configurator() = default;
  virtual ~Configurator() = default;

 private:
  mutable base::AtomicRefCount ref_count_;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_CONFIGURATOR_H_
