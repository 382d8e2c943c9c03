#ifndef COMPONENTS_UPDATE_CLIENT_NETWORK_H_
#define COMPONENTS_UPDATE_CLIENT_NETWORK_H_

// The engine's view of the network: a `NetworkFetcher` carries one HTTP
// request or one download, and the shared `NetworkFetcherFactory` makes
// them. The embedder implements both over its HTTP stack. Callbacks come
// back on the sequence that started the request; destroying a fetcher ends
// its request.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/atomic_ref_count.h"
#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "url/url.h"

namespace update_client {

class NetworkFetcher {
 public:
  // The HTTP status and the announced content length (-1 when unknown).
  using ResponseStartedCallback =
      base::OnceCallback<void(int32_t response_code, int64_t content_length)>;
  // Bytes received so far.
  using ProgressCallback = base::RepeatingCallback<void(int64_t current)>;
  // The body (absent on failure), the network error (0 for none), the
  // "ETag", "X-Cup-Server-Proof" and "Set-Cookie" values (empty when
  // absent) and "X-Retry-After" in seconds (-1 when absent).
  using PostRequestCompleteCallback = base::OnceCallback<void(
      std::optional<std::string> response_body, int32_t net_error,
      const std::string& header_etag,
      const std::string& header_x_cup_server_proof,
      const std::string& header_set_cookie, int64_t xheader_retry_after_sec)>;
  // The network error (0 for none) and the bytes written.
  using DownloadToFileCompleteCallback =
      base::OnceCallback<void(int32_t net_error, int64_t content_size)>;

  NetworkFetcher() = default;
  NetworkFetcher(const NetworkFetcher&) = delete;
  NetworkFetcher& operator=(const NetworkFetcher&) = delete;
  virtual ~NetworkFetcher() = default;

  virtual void PostRequest(
      const url::Url& url, const std::string& post_data,
      const std::string& content_type,
      const std::map<std::string, std::string>& post_additional_headers,
      ResponseStartedCallback response_started_callback,
      ProgressCallback progress_callback,
      PostRequestCompleteCallback post_request_complete_callback) = 0;

  // Writes the body to `file_path`. The response-started callback, when a
  // response arrives, comes before the completion, which runs once. The
  // returned closure stops the transfer.
  virtual base::OnceClosure DownloadToFile(
      const url::Url& url, const base::FilePath& file_path,
      ResponseStartedCallback response_started_callback,
      ProgressCallback progress_callback,
      DownloadToFileCompleteCallback download_to_file_complete_callback) = 0;
};

// Shared across sequences (thread-safe count).
class NetworkFetcherFactory {
 public:
  NetworkFetcherFactory(const NetworkFetcherFactory&) = delete;
  NetworkFetcherFactory& operator=(const NetworkFetcherFactory&) = delete;

  // A new fetcher for one request or download; may give none.
  virtual std::unique_ptr<NetworkFetcher> Create() const = 0;

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 protected:
  NetworkFetcherFactory() = default;
  virtual ~NetworkFetcherFactory() = default;

 private:
  mutable base::AtomicRefCount ref_count_;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_NETWORK_H_
