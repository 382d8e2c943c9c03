/*
 * Runs the attempt loop behind every downloader kind: StartDownload checks its input and starts
 * the first URL through DoStartDownload, the subclass ends each attempt with OnDownloadComplete, a
 * fetched file is hash-checked on the thread pool, and HandleDownloadError moves to the next URL
 * or hands the rest to the successor. StartDownload stores the URL list, index, hash and callback
 * that these later steps read.
 */
#include "components/update_client/crx_downloader.h"

#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/task/thread_pool.h"
#include "base/utf_string_conversions.h"
#include "components/update_client/task_traits.h"
#include "components/update_client/utils.h"

namespace update_client {
namespace {

// Returns 0 when the file has the expected hash; otherwise deletes it (and
// its folder when that is then empty) and returns the mismatch code.
int32_t CheckDownloadedFileHash(const base::FilePath& file,
                                const std::string& expected_hash) {
  if (VerifyFileSha256(file, expected_hash)) return 0;
  DeleteFileThenEmptyParent(file);
  return static_cast<int32_t>(CrxDownloaderError::HASH_MISMATCH);
}

// Accepts 1 to 200 characters that are not "." or "..", do not end in a dot or space, and hold no
// control character below 0x20 nor any of <>:"/\|?*; percent escapes count as plain characters, so
// "a%2F..%2Fb" passes.
bool IsPlainFileName(std::wstring_view name) {
  if (name.empty() || name.size() > 200) return false;
  if (name == L"." || name == L"..") return false;
  if (name.back() == L'.' || name.back() == L' ') return false;
  for (wchar_t c : name) {
    if (c < 0x20 ||
        std::wstring_view(L"<>:\"/\\|?*").find(c) != std::wstring_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::wstring DownloadFileNameForUrl(const url::Url& url) {
  std::wstring name = base::Utf8ToWide(url.ExtractFileName());
  return IsPlainFileName(name) ? name : std::wstring(L"download");
}

// CHECK stops the process when no sequenced task runner is current, since every callback and retry
// is posted to this one.
CrxDownloader::CrxDownloader(base::RefPtr<CrxDownloader> successor)
    : main_task_runner_(base::GetCurrentSequencedTaskRunner()),
      successor_(std::move(successor)) {
  CHECK(main_task_runner_);
}

CrxDownloader::~CrxDownloader() = default;

base::OnceClosure CrxDownloader::StartDownload(
    const std::vector<url::Url>& urls, const std::string& expected_hash,
    DownloadCallback download_callback) {
  int32_t error = 0;
  // NO_URL is tested first, so empty URLs with an empty hash report NO_URL. The error is posted,
  // so the callback never runs inside StartDownload, no metrics are recorded and the returned
  // closure does nothing.
  if (urls.empty()) {
    error = static_cast<int32_t>(CrxDownloaderError::NO_URL);
  } else if (expected_hash.empty()) {
    error = static_cast<int32_t>(CrxDownloaderError::NO_HASH);
  }
  if (error) {
    DownloadResult result;
    result.error = error;
    main_task_runner_->PostTask(
        FROM_HERE, base::BindOnce(std::move(download_callback), result));
    return base::BindOnce([] {});
  }
  urls_ = urls;
  expected_hash_ = expected_hash;
  current_url_ = 0;
  download_callback_ = std::move(download_callback);
  return DoStartDownload(urls_[current_url_]);
}

void CrxDownloader::SetProgressCallback(ProgressCallback progress_callback) {
  progress_callback_ = std::move(progress_callback);
}

url::Url CrxDownloader::GetCurrentUrl() const {
  return current_url_ < urls_.size() ? urls_[current_url_] : url::Url();
}

std::vector<DownloadMetrics> CrxDownloader::GetDownloadMetrics() const {
  std::vector<DownloadMetrics> metrics = download_metrics_;
  if (successor_) {
    for (DownloadMetrics& m : successor_->GetDownloadMetrics()) {
      metrics.push_back(std::move(m));
    }
  }
  return metrics;
}

void CrxDownloader::ReportProgress(int64_t downloaded, int64_t total) {
  if (progress_callback_) progress_callback_.Run(downloaded, total);
}

void CrxDownloader::OnDownloadComplete(bool handled,
                                       const DownloadResult& result,
                                       const DownloadMetrics& metrics) {
  // Dropped at the end of every attempt, so only this downloader's first attempt reports progress.
  progress_callback_.Reset();
  // Bound into the posted tasks, this reference keeps the downloader alive until they run, even if
  // its owner lets go.
  base::RefPtr<CrxDownloader> self(this);
  if (result.error) {
    main_task_runner_->PostTask(
        FROM_HERE, base::BindOnce(
                       [](base::RefPtr<CrxDownloader> self, bool handled,
                          DownloadResult result, DownloadMetrics metrics) {
                         self->HandleDownloadError(handled, result, metrics);
                       },
                       self, handled, result, metrics));
    return;
  }
  // Reading and hashing the file blocks, so it runs as a pool task; the reply hands the code to
  // OnHashChecked.
  base::PostPoolTaskAndReplyWithResult(
      FROM_HERE, kBlockingTaskTraits,
      base::BindOnce(&CheckDownloadedFileHash, result.response, expected_hash_),
      base::BindOnce(
          [](base::RefPtr<CrxDownloader> self, bool handled,
             DownloadResult result, DownloadMetrics metrics, int32_t code) {
            self->OnHashChecked(handled, std::move(result), std::move(metrics),
                                code);
          },
          self, handled, result, metrics));
}

void CrxDownloader::OnHashChecked(bool /*handled*/, DownloadResult result,
                                  DownloadMetrics metrics, int32_t code) {
  // A verified file ends the download: its record is kept and the callback is moved out, so it
  // runs once.
  if (code == 0) {
    download_metrics_.push_back(metrics);
    main_task_runner_->PostTask(
        FROM_HERE, base::BindOnce(std::move(download_callback_), result));
    return;
  }
  // The check already deleted the file, so its path is cleared; the mismatch is passed as handled,
  // which removes the URL so no successor fetches it again.
  result.response = base::FilePath();
  result.error = code;
  metrics.error = code;
  main_task_runner_->PostTask(
      FROM_HERE, base::BindOnce(
                     [](base::RefPtr<CrxDownloader> self, DownloadResult result,
                        DownloadMetrics metrics) {
                       self->HandleDownloadError(true, result, metrics);
                     },
                     base::RefPtr<CrxDownloader>(this), result, metrics));
}

void CrxDownloader::HandleDownloadError(bool handled,
                                        const DownloadResult& result,
                                        const DownloadMetrics& metrics) {
  download_metrics_.push_back(metrics);
  if (handled) {
    // Erasing leaves current_url_ on the next URL: with [A, B], a conclusive answer from A leaves
    // [B] at index 0, while any other failure moves to index 1 and keeps A for the successor.
    urls_.erase(urls_.begin() + current_url_);
  } else {
    ++current_url_;
  }
  if (current_url_ < urls_.size()) {
    DoStartDownload(urls_[current_url_]);
    return;
  }
  // The successor gets only the URLs no conclusive answer removed, with the size bound and the
  // callback; when every URL was removed it is never started and the last attempt's result goes to
  // the callback.
  if (successor_ && !urls_.empty()) {
    successor_->SetMaxSize(max_size_);
    successor_->StartDownload(urls_, expected_hash_,
                              std::move(download_callback_));
    return;
  }
  main_task_runner_->PostTask(
      FROM_HERE, base::BindOnce(std::move(download_callback_), result));
}

}  // namespace update_client
