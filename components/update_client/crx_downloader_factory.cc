/*
 * Implements DownloaderFactory: each MakeDownloader call builds a new chain ending in a
 * UrlFetcherDownloader over the stored network fetcher factory, and puts a BackgroundDownloader
 * with the same prefix in front of it when background download is enabled.
 */
#include "components/update_client/crx_downloader_factory.h"

#include <utility>

#include "components/update_client/background_downloader_win.h"
#include "components/update_client/crx_downloader.h"
#include "components/update_client/network.h"
#include "components/update_client/url_fetcher_downloader.h"

namespace update_client {
namespace {

class DownloaderFactoryImpl : public DownloaderFactory {
 public:
  explicit DownloaderFactoryImpl(
      base::RefPtr<NetworkFetcherFactory> network_fetcher_factory)
      : network_fetcher_factory_(std::move(network_fetcher_factory)) {}

  base::RefPtr<CrxDownloader> MakeDownloader(
      const std::string& prefix,
      bool background_download_enabled) const override {
    // Made with a null successor, the direct downloader is the last of the chain, so its final
    // result is the one the callback gets.
    base::RefPtr<CrxDownloader> direct =
        base::MakeRefCounted<UrlFetcherDownloader>(
            nullptr, network_fetcher_factory_, prefix);
    if (!background_download_enabled) return direct;
    return base::MakeRefCounted<BackgroundDownloader>(direct, prefix);
  }

 private:
  ~DownloaderFactoryImpl() override = default;

  const base::RefPtr<NetworkFetcherFactory> network_fetcher_factory_;
};

}  // namespace

base::RefPtr<DownloaderFactory> MakeDownloaderFactory(
    base::RefPtr<NetworkFetcherFactory> network_fetcher_factory) {
  return base::MakeRefCounted<DownloaderFactoryImpl>(
      std::move(network_fetcher_factory));
}

}  // namespace update_client
