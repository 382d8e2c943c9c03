/*
 * Downloads one URL into a new temporary folder through a fetcher that the factory makes, and
 * reports the outcome through OnDownloadComplete on the main task runner. DoStartDownload creates
 * the folder in a blocking pool task. StartURLFetch then runs as the reply, passes the fetcher
 * three callbacks, and keeps the closure it gets back as cancel_callback_. OnFetchStarted and
 * OnFetchProgress both go through EnforceMaxSize, which cancels an oversized transfer once.
 * OnNetworkFetcherComplete turns the outcome into a result and metrics, deletes the folder on
 * failure and posts the completion.
 */
#include "components/update_client/url_fetcher_downloader.h"

#include <windows.h>

#include <utility>

#include "base/files/file_operations.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/task/thread_pool.h"
#include "base/utf_string_conversions.h"
#include "components/update_client/task_traits.h"
#include "components/update_client/utils.h"

namespace update_client {

UrlFetcherDownloader::UrlFetcherDownloader(
    base::RefPtr<CrxDownloader> successor,
    base::RefPtr<NetworkFetcherFactory> factory, const std::string& prefix)
    : CrxDownloader(std::move(successor)),
      network_fetcher_factory_(std::move(factory)),
      prefix_(base::Utf8ToWide(prefix)) {}

UrlFetcherDownloader::~UrlFetcherDownloader() = default;

base::OnceClosure UrlFetcherDownloader::DoStartDownload(const url::Url& url) {
  // Each bound task holds this reference, so the downloader outlives the pool task, its reply and
  // any later use of the cancel closure.
  base::RefPtr<UrlFetcherDownloader> self(this);
  base::PostPoolTaskAndReply(
      FROM_HERE, kBlockingTaskTraits,
      base::BindOnce(
          [](base::RefPtr<UrlFetcherDownloader> self) {
            // This runs on a blocking pool sequence because creating a folder touches the disk.
            // StartURLFetch runs only after it, as the reply, so it reads download_dir_ once that
            // field is set.
            self->CreateDownloadFolder();
          },
          self),
      base::BindOnce([](base::RefPtr<UrlFetcherDownloader> self,
                        url::Url url) { self->StartURLFetch(url); },
                     self, url));
  // If cancel runs before the reply, it only sets cancelled_, and StartURLFetch then fails with
  // DOWNLOAD_CANCELLED. If it runs after the fetch started, it also runs the fetcher's own cancel
  // closure.
  return base::BindOnce(
      [](base::RefPtr<UrlFetcherDownloader> self) { self->Cancel(); }, self);
}

void UrlFetcherDownloader::CreateDownloadFolder() {
  base::FilePath dir;
  if (CreateTempDirWithPrefix(prefix_ + L"_quiren_url_fetcher_", dir)) {
    download_dir_ = dir;
  } else {
    // An empty path marks the failure, and StartURLFetch turns it into NO_DOWNLOAD_FOLDER.
    download_dir_ = base::FilePath();
  }
}

void UrlFetcherDownloader::Cancel() {
  cancelled_ = true;
  if (cancel_callback_) std::move(cancel_callback_).Run();
}

void UrlFetcherDownloader::EnforceMaxSize(int64_t bytes) {
  // A negative max_size() means no limit. too_large_ keeps this to one cancel per fetch. For
  // example, with a maximum of 1000, a content length of 1500 cancels the transfer, and the
  // completion later reports ERROR_FILE_TOO_LARGE.
  if (max_size() < 0 || bytes <= max_size() || too_large_) return;
  too_large_ = true;
  VLOG(1) << "The transfer passed its announced size of " << max_size()
          << " bytes: " << bytes;
  if (cancel_callback_) std::move(cancel_callback_).Run();
}

void UrlFetcherDownloader::StartURLFetch(const url::Url& url) {
  int32_t error = 0;
  if (cancelled_) {
    error = static_cast<int32_t>(CrxDownloaderError::DOWNLOAD_CANCELLED);
  } else if (download_dir_.empty()) {
    error = static_cast<int32_t>(CrxDownloaderError::NO_DOWNLOAD_FOLDER);
  }
  // No fetcher is made once the attempt has already failed; a factory that returns null becomes
  // GENERIC_ERROR.
  network_fetcher_ = error ? nullptr : network_fetcher_factory_->Create();
  if (!error && !network_fetcher_)
    error = static_cast<int32_t>(CrxDownloaderError::GENERIC_ERROR);
  if (error) {
    DownloadResult result;
    result.error = error;
    DownloadMetrics metrics;
    metrics.url = url;
    metrics.downloader = kDownloaderDirect;
    // metrics.error stays -1 here, while result.error carries the actual reason.
    metrics.error = -1;
    if (!download_dir_.empty()) {
      base::PostPoolTask(
          FROM_HERE, kBlockingTaskTraits,
          base::BindOnce(
              [](base::FilePath dir) {
                // Up to 5 tries, one second apart, so a folder that is briefly locked can still be
                // removed.
                RetryFileOperation(
                    base::BindRepeating(&base::DeletePathRecursively), dir, 5,
                    base::TimeDelta::FromSeconds(1));
              },
              download_dir_));
    }
    // The completion is posted rather than called, so it never runs inside the call that began
    // this download.
    main_task_runner()->PostTask(
        FROM_HERE,
        base::BindOnce(
            [](base::RefPtr<UrlFetcherDownloader> self, DownloadResult result,
               DownloadMetrics metrics) {
              self->OnDownloadComplete(false, result, metrics);
            },
            base::RefPtr<UrlFetcherDownloader>(this), result, metrics));
    return;
  }

  file_path_ = download_dir_.AppendComponent(DownloadFileNameForUrl(url));
  // These are reset before the fetcher can report, so the size check and the metrics start from
  // "unknown" (-1) and "not too large".
  response_code_ = -1;
  total_bytes_ = -1;
  too_large_ = false;
  base::RefPtr<UrlFetcherDownloader> self(this);
  cancel_callback_ = network_fetcher_->DownloadToFile(
      url, file_path_,
      base::BindRepeating(
          [](base::RefPtr<UrlFetcherDownloader> self, int code,
             int64_t length) { self->OnFetchStarted(code, length); },
          self),
      base::BindRepeating(
          [](base::RefPtr<UrlFetcherDownloader> self, int64_t current) {
            self->OnFetchProgress(current);
          },
          self),
      base::BindOnce(
          [](base::RefPtr<UrlFetcherDownloader> self, int net_error,
             int64_t size) { self->OnNetworkFetcherComplete(net_error, size); },
          self));
  // The clock starts once DownloadToFile has returned, so the time spent setting up the fetcher is
  // not counted.
  download_start_time_ = base::TimeTicksNow();
}

void UrlFetcherDownloader::OnFetchStarted(int response_code,
                                          int64_t content_length) {
  VLOG(1) << "url fetcher response started for: " << GetCurrentUrl().GetSpec();
  response_code_ = response_code;
  total_bytes_ = content_length;
  EnforceMaxSize(content_length);
}

void UrlFetcherDownloader::OnFetchProgress(int64_t current) {
  EnforceMaxSize(current);
  if (too_large_) return;
  ReportProgress(current, total_bytes_);
}

void UrlFetcherDownloader::OnNetworkFetcherComplete(int net_error,
                                                    int64_t content_size) {
  base::TimeDelta elapsed = base::TimeTicksNow() - download_start_time_;
  // A negative elapsed time is clamped to zero before the cast to an unsigned count of
  // milliseconds.
  if (elapsed < base::TimeDelta()) elapsed = base::TimeDelta();
  const uint64_t time_ms = static_cast<uint64_t>(elapsed.InMilliseconds());

  int32_t error = 0;
  int32_t extra_code = 0;
  // The size cancel takes precedence over whatever error the cancelled fetch reports. Success
  // needs both no network error and status 200. A response code still at -1 means no headers
  // arrived, so the network error stands alone. Otherwise the HTTP status is the error and the
  // network error becomes extra_code1. For example, a 404 gives error 404 and extra_code1 0.
  if (too_large_) {
    error = static_cast<int32_t>(HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE));
  } else if (net_error == 0 && response_code_ == 200) {
  } else if (response_code_ == -1) {
    error = net_error;
  } else {
    error = response_code_;
    extra_code = net_error;
  }

  const bool succeeded = error == 0;
  DownloadResult result;
  result.error = error;
  result.extra_code1 = extra_code;
  if (succeeded) result.response = file_path_;
  // A success, an oversized transfer and a 5xx status count as handled. A 404 or a network failure
  // does not.
  const bool handled = succeeded || too_large_ || IsServerErrorStatus(error);

  DownloadMetrics metrics;
  metrics.url = GetCurrentUrl();
  metrics.downloader = kDownloaderDirect;
  metrics.error = error;
  metrics.extra_code1 = extra_code;
  // Failed downloads report -1 bytes rather than a partial count.
  metrics.downloaded_bytes = succeeded ? content_size : -1;
  metrics.total_bytes = total_bytes_;
  metrics.download_time_ms = time_ms;

  VLOG(1) << "Downloaded " << content_size << " bytes in " << time_ms
          << "ms from " << metrics.url.GetSpec() << " to " << result.response;

  // A successful download keeps its folder, because result.response points at the file inside it.
  if (!succeeded && !download_dir_.empty()) {
    base::PostPoolTask(
        FROM_HERE, kBlockingTaskTraits,
        base::BindOnce(
            [](base::FilePath dir) {
              RetryFileOperation(
                  base::BindRepeating(&base::DeletePathRecursively), dir, 5,
                  base::TimeDelta::FromSeconds(1));
            },
            download_dir_));
  }
  main_task_runner()->PostTask(
      FROM_HERE,
      base::BindOnce(
          [](base::RefPtr<UrlFetcherDownloader> self, bool handled,
             DownloadResult result, DownloadMetrics metrics) {
            self->OnDownloadComplete(handled, result, metrics);
          },
          base::RefPtr<UrlFetcherDownloader>(this), handled, result, metrics));
  // After this, a late Cancel or EnforceMaxSize finds no closure to run on the finished fetcher.
  cancel_callback_.Reset();
  // The fetcher may still be on the stack that called this.
  main_task_runner()->DeleteSoon(FROM_HERE, std::move(network_fetcher_));
}

}  // namespace update_client
