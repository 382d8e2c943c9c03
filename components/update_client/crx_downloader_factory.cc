#include "components/update_client/crx_downloader_factory.h"

#include "components/update_client/network.h"

namespace update_client {

// Until the downloaders exist there is no factory; the download operation
// treats a missing factory as a failed download.
base::RefPtr<DownloaderFactory> MakeDownloaderFactory(
    base::RefPtr<NetworkFetcherFactory> /*network_fetcher_factory*/) {
  return nullptr;
}

}  // namespace update_client
