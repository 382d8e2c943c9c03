#ifndef UPDATER_NET_FALLBACK_NET_FETCHER_H_
#define UPDATER_NET_FALLBACK_NET_FETCHER_H_

// FallbackNetFetcher chains two fetchers: each exchange runs on the first,
// and when that does not end with net error 0 and HTTP status 200 it runs
// once more on the second, whose outcome is final (there is no third try).
// The second attempt gets the caller's own callbacks, so the caller sees
// response-started once per attempt. Without a second fetcher the first
// outcome is final.
//
// Used on one sequence; the owner keeps it until the complete callback has
// run. Destroying it destroys both fetchers.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/memory/ref_ptr.h"
#include "base/memory/weak_pointer.h"
#include "components/update_client/network.h"

namespace updater {

class FallbackNetFetcher : public update_client::NetworkFetcher {
 public:
  // `next` may be null.
  FallbackNetFetcher(std::unique_ptr<update_client::NetworkFetcher> impl,
                     std::unique_ptr<update_client::NetworkFetcher> next);
  ~FallbackNetFetcher() override;

  // update_client::NetworkFetcher:
  void PostRequest(
      const url::Url& url, const std::string& post_data,
      const std::string& content_type,
      const std::map<std::string, std::string>& additional_headers,
      ResponseStartedCallback response_started_callback,
      ProgressCallback progress_callback,
      PostRequestCompleteCallback post_request_complete_callback) override;
  // The returned closure cancels whichever attempt runs, also one that
  // starts after the cancellation.
  base::OnceClosure DownloadToFile(
      const url::Url& url, const base::FilePath& file_path,
      ResponseStartedCallback response_started_callback,
      ProgressCallback progress_callback,
      DownloadToFileCompleteCallback download_to_file_complete_callback)
      override;

 private:
  class Cancellation;

  ResponseStartedCallback RecordingResponseStarted(
      ResponseStartedCallback response_started_callback);
  void PostRequestDone(
      const url::Url& url, const std::string& post_data,
      const std::string& content_type,
      const std::map<std::string, std::string>& additional_headers,
      ResponseStartedCallback response_started_callback,
      ProgressCallback progress_callback,
      PostRequestCompleteCallback post_request_complete_callback,
      std::optional<std::string> response_body, int net_error,
      const std::string& header_etag,
      const std::string& header_x_cup_server_proof,
      const std::string& header_set_cookie, int64_t xheader_retry_after_sec);
  void DownloadToFileDone(
      const url::Url& url, const base::FilePath& file_path,
      ResponseStartedCallback response_started_callback,
      ProgressCallback progress_callback,
      DownloadToFileCompleteCallback download_to_file_complete_callback,
      int net_error, int64_t content_size);

  const std::unique_ptr<update_client::NetworkFetcher> impl_;
  const std::unique_ptr<update_client::NetworkFetcher> next_;
  // As the first fetcher reported it; -1 until then.
  int response_code_ = -1;
  const base::RefPtr<Cancellation> cancellation_;
  // Whether the first download has completed.
  bool first_download_done_ = false;
  base::WeakPointerFactory<FallbackNetFetcher> weak_factory_{this};
};

}  // namespace updater

#endif  // UPDATER_NET_FALLBACK_NET_FETCHER_H_
