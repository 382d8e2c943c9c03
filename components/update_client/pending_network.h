#ifndef COMPONENTS_UPDATE_CLIENT_PENDING_NETWORK_H_
#define COMPONENTS_UPDATE_CLIENT_PENDING_NETWORK_H_

// The network fetcher as the engine's downloaders use it.

#include <cstdint>
#include <memory>

#include "base/atomic_ref_count.h"
#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "url/url.h"

namespace update_client {

class NetworkFetcher {
 public:
  using ResponseStartedCallback =
      base::OnceCallback<void(int response_code, int64_t content_length)>;
  using ProgressCallback = base::RepeatingCallback<void(int64_t current)>;
  using DownloadToFileCompleteCallback =
      base::OnceCallback<void(int net_error, int64_t content_size)>;

  NetworkFetcher() = default;
  NetworkFetcher(const NetworkFetcher&) = delete;
  NetworkFetcher& operator=(const NetworkFetcher&) = delete;
  virtual ~NetworkFetcher() = default;

  // Writes the body to `file_path`; the callbacks run on the calling
  // sequence, the completion once. Returns a closure that stops the
  // transfer.
  virtual base::OnceClosure DownloadToFile(
      const url::Url& url, const base::FilePath& file_path,
      ResponseStartedCallback response_started_callback,
      ProgressCallback progress_callback,
      DownloadToFileCompleteCallback download_to_file_complete_callback) = 0;
};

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

#endif  // COMPONENTS_UPDATE_CLIENT_PENDING_NETWORK_H_
