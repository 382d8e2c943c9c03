/*
 * Runs each request on a first fetcher and, unless that attempt ends with net error 0 and a
 * recorded HTTP status of 200, runs the same request once more on the second fetcher with the
 * caller's own callbacks. The first attempt's completion is bound with copies of every request
 * argument, so the done handlers can restart the exchange without the caller. The status comes
 * only from a wrapped response-started callback that is given to the first fetcher. Downloads
 * share one ref-counted Cancellation holding the cancel closure of whichever attempt runs, so the
 * closure returned to the caller also reaches a second attempt that starts later.
 */
#include "updater/net/fallback_net_fetcher.h"

#include <utility>

#include "base/atomic_ref_count.h"
#include "base/functional/bind.h"
#include "base/functional/callback_helpers.h"
#include "base/logging.h"
#include "url/url.h"

namespace updater {

// Holds the cancel closure of the download that runs; a cancellation made
// before a closure arrives runs that closure as soon as it is handed over.
class FallbackNetFetcher::Cancellation {
 public:
  // Any closure already held is replaced without being run; after Cancel the new closure runs at
  // once, so an attempt started after cancelling stops as soon as it is handed over.
  void RunNowOrQueueCallback(base::OnceClosure cancel) {
    if (cancelled_) {
      std::move(cancel).Run();
      return;
    }
    cancel_ = std::move(cancel);
  }
  void Cancel() {
    cancelled_ = true;
    // Taken out first: running it may hand over the next closure.
    base::OnceClosure cancel = std::move(cancel_);
    if (cancel) std::move(cancel).Run();
  }
  // Called when the first attempt ends, so a later cancel does not run the closure of an attempt
  // that has finished.
  void Clear() { cancel_ = base::OnceClosure(); }

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 private:
  // Set by the first Cancel and never reset by this class.
  bool cancelled_ = false;
  base::OnceClosure cancel_;
  mutable base::AtomicRefCount ref_count_;
};

FallbackNetFetcher::FallbackNetFetcher(
    std::unique_ptr<update_client::NetworkFetcher> impl,
    std::unique_ptr<update_client::NetworkFetcher> next)
    : impl_(std::move(impl)),
      next_(std::move(next)),
      cancellation_(base::MakeRefCounted<Cancellation>()) {}

FallbackNetFetcher::~FallbackNetFetcher() = default;

FallbackNetFetcher::ResponseStartedCallback
FallbackNetFetcher::RecordingResponseStarted(
    ResponseStartedCallback response_started_callback) {
  return base::BindRepeating(
      [](base::WeakPointer<FallbackNetFetcher> self,
         ResponseStartedCallback callback, int response_code,
         int64_t content_length) {
        // The weak pointer skips the record once this fetcher is gone; the caller's callback still
        // runs.
        if (self) self->response_code_ = response_code;
        callback.Run(response_code, content_length);
      },
      weak_factory_.GetWeakPointer(), std::move(response_started_callback));
}

void FallbackNetFetcher::PostRequest(
    const url::Url& url, const std::string& post_data,
    const std::string& content_type,
    const std::map<std::string, std::string>& additional_headers,
    ResponseStartedCallback response_started_callback,
    ProgressCallback progress_callback,
    PostRequestCompleteCallback post_request_complete_callback) {
  // The bound copies of the request and of the caller's callbacks let PostRequestDone resend the
  // identical request to the second fetcher.
  PostRequestCompleteCallback done = base::BindOnce(
      // The fetchers are owned here: their callbacks cannot outlive this.
      &FallbackNetFetcher::PostRequestDone, this, url, post_data, content_type,
      additional_headers, response_started_callback, progress_callback,
      std::move(post_request_complete_callback));
  impl_->PostRequest(url, post_data, content_type, additional_headers,
                     RecordingResponseStarted(response_started_callback),
                     progress_callback, std::move(done));
}

void FallbackNetFetcher::PostRequestDone(
    const url::Url& url, const std::string& post_data,
    const std::string& content_type,
    const std::map<std::string, std::string>& additional_headers,
    ResponseStartedCallback response_started_callback,
    ProgressCallback progress_callback,
    PostRequestCompleteCallback post_request_complete_callback,
    std::optional<std::string> response_body, int net_error,
    const std::string& header_etag,
    const std::string& header_x_cup_server_proof,
    const std::string& header_set_cookie, int64_t xheader_retry_after_sec) {
  // Example: a first attempt with net error E_FAIL never reports a status, so response_code_ stays
  // -1 and the request falls back; net error 0 with status 404 falls back too; without a second
  // fetcher either outcome is final.
  if ((net_error == 0 && response_code_ == 200) || !next_) {
    std::move(post_request_complete_callback)
        .Run(std::move(response_body), net_error, header_etag,
             header_x_cup_server_proof, header_set_cookie,
             xheader_retry_after_sec);
    return;
  }
  VLOG(1) << "PostRequestDone"
          << " Falling back to next NetFetcher for " << url.GetSpec()
          << ", error: " << net_error << ", HTTP status: " << response_code_;
  // The second fetcher gets the caller's completion directly, so its outcome never comes back here
  // and there is no third try.
  next_->PostRequest(url, post_data, content_type, additional_headers,
                     std::move(response_started_callback),
                     std::move(progress_callback),
                     std::move(post_request_complete_callback));
}

base::OnceClosure FallbackNetFetcher::DownloadToFile(
    const url::Url& url, const base::FilePath& file_path,
    ResponseStartedCallback response_started_callback,
    ProgressCallback progress_callback,
    DownloadToFileCompleteCallback download_to_file_complete_callback) {
  DownloadToFileCompleteCallback done =
      base::BindOnce(&FallbackNetFetcher::DownloadToFileDone, this, url,
                     file_path, response_started_callback, progress_callback,
                     std::move(download_to_file_complete_callback));
  // Reset before starting, because the first fetcher may complete inside this call and set it
  // again.
  first_download_done_ = false;
  base::OnceClosure cancel_first = impl_->DownloadToFile(
      url, file_path, RecordingResponseStarted(response_started_callback),
      progress_callback, std::move(done));
  // A first attempt that ended inside the call has already handed over the
  // second one's closure, which must stay.
  if (!first_download_done_) {
    // If Cancel has already run, this closure runs at once.
    cancellation_->RunNowOrQueueCallback(std::move(cancel_first));
  }
  // The returned closure holds its own reference to the Cancellation and cancels through it, never
  // through an attempt's closure directly.
  return base::BindOnce(&Cancellation::Cancel, cancellation_);
}

void FallbackNetFetcher::DownloadToFileDone(
    const url::Url& url, const base::FilePath& file_path,
    ResponseStartedCallback response_started_callback,
    ProgressCallback progress_callback,
    DownloadToFileCompleteCallback download_to_file_complete_callback,
    int net_error, int64_t content_size) {
  first_download_done_ = true;
  cancellation_->Clear();
  if ((net_error == 0 && response_code_ == 200) || !next_) {
    std::move(download_to_file_complete_callback).Run(net_error, content_size);
    return;
  }
  VLOG(1) << "DownloadToFileDone"
          << " Falling back to next NetFetcher for " << url.GetSpec();
  // Example: when Cancel ends a held first attempt, it arrives here with no recorded status and
  // falls back; the Cancellation is already cancelled, so the second attempt's closure runs at
  // once and the caller gets one completion with the cancelled error.
  cancellation_->RunNowOrQueueCallback(next_->DownloadToFile(
      url, file_path, std::move(response_started_callback),
      std::move(progress_callback),
      std::move(download_to_file_complete_callback)));
}

}  // namespace updater
