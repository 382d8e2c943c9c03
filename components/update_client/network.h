#ifndef COMPONENTS_UPDATE_CLIENT_NETWORK_H_
#define COMPONENTS_UPDATE_CLIENT_NETWORK_H_

// The engine's only way to the network: a factory that makes one fetcher
// per request or download.
//
// A fetcher serves one PostRequest or one DownloadToFile. Every callback
// runs on the sequence that started the exchange: response-started at most
// once and before any progress, progress zero or more times with
// non-decreasing values, and the complete callback exactly once and last.
// An exchange that fails at once (a scheme other than http or https, a
// failed connect) completes inside the starting call. The net error is an
// HRESULT, 0 on success; an HTTP error status is no net error (it arrives
// through response-started). Destroying the fetcher ends its exchange.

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
  // (HTTP status, content length or -1). Repeating, so that a chain of
  // fetchers can hand the same one to each attempt; one fetcher runs it at
  // most once.
  using ResponseStartedCallback = base::RepeatingCallback<void(
      int32_t response_code, int64_t content_length)>;
  // Bytes received so far.
  using ProgressCallback = base::RepeatingCallback<void(int64_t current)>;
  // The body is always present, possibly empty, also on failure. Absent
  // headers arrive as empty texts and "X-Retry-After" as -1.
  using PostRequestCompleteCallback = base::OnceCallback<void(
      std::optional<std::string> response_body, int32_t net_error,
      const std::string& header_etag,
      const std::string& header_x_cup_server_proof,
      const std::string& header_set_cookie, int64_t xheader_retry_after_sec)>;
  using DownloadToFileCompleteCallback =
      base::OnceCallback<void(int32_t net_error, int64_t content_size)>;

  NetworkFetcher() = default;
  NetworkFetcher(const NetworkFetcher&) = delete;
  NetworkFetcher& operator=(const NetworkFetcher&) = delete;
  virtual ~NetworkFetcher() = default;

  // `additional_headers` are sent as given; a "Content-Type" among them
  // wins over `content_type`.
  virtual void PostRequest(
      const url::Url& url, const std::string& post_data,
      const std::string& content_type,
      const std::map<std::string, std::string>& additional_headers,
      ResponseStartedCallback response_started_callback,
      ProgressCallback progress_callback,
      PostRequestCompleteCallback post_request_complete_callback) = 0;

  // Returns a closure that cancels the download; download-complete still
  // runs once.
  virtual base::OnceClosure DownloadToFile(
      const url::Url& url, const base::FilePath& file_path,
      ResponseStartedCallback response_started_callback,
      ProgressCallback progress_callback,
      DownloadToFileCompleteCallback download_to_file_complete_callback) = 0;
};

// Shared by reference with a thread-safe count; may be used from several
// sequences.
class NetworkFetcherFactory {
 public:
  NetworkFetcherFactory(const NetworkFetcherFactory&) = delete;
  NetworkFetcherFactory& operator=(const NetworkFetcherFactory&) = delete;

  // A new fetcher for one exchange; may be null.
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
