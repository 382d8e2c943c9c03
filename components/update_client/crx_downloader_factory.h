#ifndef COMPONENTS_UPDATE_CLIENT_CRX_DOWNLOADER_FACTORY_H_
#define COMPONENTS_UPDATE_CLIENT_CRX_DOWNLOADER_FACTORY_H_

// Builds the chain of downloaders for one download: the direct downloader
// over the network fetchers, behind the background (BITS) downloader when
// the download may run in the background. Made once per configurator;
// shared across sequences, while each downloader it makes belongs to the
// sequence that uses it.

#include <string>

#include "base/atomic_ref_count.h"
#include "base/memory/ref_ptr.h"

namespace update_client {

class CrxDownloader;
class NetworkFetcherFactory;

class DownloaderFactory {
 public:
  DownloaderFactory(const DownloaderFactory&) = delete;
  DownloaderFactory& operator=(const DownloaderFactory&) = delete;

  // `prefix` starts the names of the downloaders' temporary folders.
  virtual base::RefPtr<CrxDownloader> MakeDownloader(
      const std::string& prefix, bool background_download_enabled) const = 0;

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 protected:
  DownloaderFactory() = default;
  virtual ~DownloaderFactory() = default;

 private:
  mutable base::AtomicRefCount ref_count_;
};

base::RefPtr<DownloaderFactory> MakeDownloaderFactory(
    base::RefPtr<NetworkFetcherFactory> network_fetcher_factory);

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_CRX_DOWNLOADER_FACTORY_H_
