#ifndef COMPONENTS_UPDATE_CLIENT_NETWORK_H_
#define COMPONENTS_UPDATE_CLIENT_NETWORK_H_

// The engine's view of the network: a fetcher carries one POST or one
// download; the embedder's factory makes them. Every callback runs on the
// sequence that started the exchange, and destroying a fetcher ends it.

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
  using ResponseStartedCallback =
      base::OnceCallback<void(int32_t response_code, int64_t content_length)>;
  using ProgressCallback = base::RepeatingCallback<void(int64_t current)>;
  // The body is absent on failure; `net_error` is 0 on success. Header
  // values are empty when absent; `retry_after_sec` is -1 then.
  using PostRequestCompleteCallback = base::OnceCallback<void(
      std::optional<std::string> response_body, int32_t net_error,
      const std::string& header_etag,
      const std::string& header_x_cup_server_proof,
      const std::string& header_set_cookie, int64_t retry_after_sec)>;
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

  // Returns a closure that stops the transfer.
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

  // May give none.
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
