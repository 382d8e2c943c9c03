#ifndef COMPONENTS_UPDATE_CLIENT_URL_FETCHER_DOWNLOADER_H_
#define COMPONENTS_UPDATE_CLIENT_URL_FETCHER_DOWNLOADER_H_

// The direct downloader: fetches each URL with a network fetcher into a new
// folder of its own under the secure temporary folder, named by the product
// prefix and "_quiren_url_fetcher_". A failed attempt deletes its folder;
// a folder left by a killed process is never reused (each attempt makes a
// new one, and the hash check guards whatever is handed on). A transfer
// that announces or passes the maximum size is cancelled as soon as it
// does, and fails with ERROR_FILE_TOO_LARGE as a conclusive answer.

#include <cstdint>
#include <memory>
#include <string>

#include "base/files/file_path.h"
#include "base/time/time.h"
#include "components/update_client/crx_downloader.h"
#include "components/update_client/network.h"

namespace update_client {

class UrlFetcherDownloader : public CrxDownloader {
 public:
  UrlFetcherDownloader(base::RefPtr<CrxDownloader> successor,
                       base::RefPtr<NetworkFetcherFactory> factory,
                       const std::string& prefix);

 private:
  ~UrlFetcherDownloader() override;

  base::OnceClosure DoStartDownload(const url::Url& url) override;

  void CreateDownloadFolder();
  void StartURLFetch(const url::Url& url);
  void Cancel();
  // Cancels the transfer when `bytes` passes the maximum size.
  void EnforceMaxSize(int64_t bytes);
  void OnFetchStarted(int response_code, int64_t content_length);
  void OnFetchProgress(int64_t current);
  void OnNetworkFetcherComplete(int net_error, int64_t content_size);

  const base::RefPtr<NetworkFetcherFactory> network_fetcher_factory_;
  const std::wstring prefix_;
  std::unique_ptr<NetworkFetcher> network_fetcher_;
  // Written by the pool task before its reply is posted.
  base::FilePath download_dir_;
  base::FilePath file_path_;
  base::TimeTicks download_start_time_;
  base::OnceClosure cancel_callback_;
  bool cancelled_ = false;
  bool too_large_ = false;
  int response_code_ = -1;
  int64_t total_bytes_ = -1;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_URL_FETCHER_DOWNLOADER_H_
