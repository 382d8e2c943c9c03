#ifndef COMPONENTS_UPDATE_CLIENT_CRX_DOWNLOADER_H_
#define COMPONENTS_UPDATE_CLIENT_CRX_DOWNLOADER_H_

// CrxDownloader fetches one file of a pipeline (a CRX3 package or a patch)
// from a list of URLs, one URL after another, checks the SHA-256 of what it
// fetched and keeps one DownloadMetrics record per attempt. When its own
// kind of transfer has failed on every URL it hands the URLs that are left
// to its successor. A URL that gave a conclusive answer (success, a hash
// mismatch, a server error) is removed from the list, so no downloader of
// the chain tries it again.
//
// A downloader serves one StartDownload and is used on the sequence that
// made it (its main sequence); the download callback runs there exactly
// once per chain. A file that fails the hash check is deleted before the
// callback runs, so only verified files ever leave a downloader.

#include <cstdint>
#include <string>
#include <vector>

#include "base/atomic_ref_count.h"
#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "components/update_client/update_client_errors.h"
#include "url/url.h"

namespace update_client {

enum DownloaderKind : int32_t {
  kDownloaderNone = 0,
  kDownloaderDirect = 1,
  kDownloaderBits = 2,
  kDownloaderBackgroundSession = 3,
};

struct DownloadResult {
  int32_t error = 0;
  int32_t extra_code1 = 0;
  // The downloaded file; empty unless `error` is 0.
  base::FilePath response;
};

struct DownloadMetrics {
  url::Url url;
  int32_t downloader = kDownloaderNone;
  int32_t error = 0;
  int32_t extra_code1 = 0;
  // -1 when unknown.
  int64_t downloaded_bytes = -1;
  int64_t total_bytes = -1;
  uint64_t download_time_ms = 0;
};

// The file name a download of `url` is written under: the URL's file name
// when it is a plain name, "download" otherwise (a server never chooses a
// path).
std::wstring DownloadFileNameForUrl(const url::Url& url);

class CrxDownloader {
 public:
  using DownloadCallback = base::OnceCallback<void(const DownloadResult&)>;
  using ProgressCallback =
      base::RepeatingCallback<void(int64_t downloaded, int64_t total)>;

  CrxDownloader(const CrxDownloader&) = delete;
  CrxDownloader& operator=(const CrxDownloader&) = delete;

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

  // Returns a closure that cancels the first attempt's transfer.
  base::OnceClosure StartDownload(const std::vector<url::Url>& urls,
                                  const std::string& expected_hash,
                                  DownloadCallback download_callback);
  void SetProgressCallback(ProgressCallback progress_callback);
  // The size the update response announced for the file. A transfer that
  // announces or passes more is abandoned at once and its partial file
  // deleted: a server must not fill the disk before the hash check can
  // refuse the file. Negative: no bound but the fetcher's own. Handed on to
  // the successor with the URLs.
  void SetMaxSize(int64_t max_size) { max_size_ = max_size; }
  // An empty Url when every URL has been tried.
  url::Url GetCurrentUrl() const;
  // This downloader's records in attempt order, then its successor's.
  std::vector<DownloadMetrics> GetDownloadMetrics() const;

 protected:
  explicit CrxDownloader(base::RefPtr<CrxDownloader> successor);
  virtual ~CrxDownloader();

  // Starts one attempt on `url`; returns a closure that cancels it.
  virtual base::OnceClosure DoStartDownload(const url::Url& url) = 0;

  // Ends the current attempt. `handled` marks a conclusive answer from the
  // URL.
  void OnDownloadComplete(bool handled, const DownloadResult& result,
                          const DownloadMetrics& metrics);
  void ReportProgress(int64_t downloaded, int64_t total);
  int64_t max_size() const { return max_size_; }

  const base::RefPtr<base::SequencedTaskRunner>& main_task_runner() const {
    return main_task_runner_;
  }

 private:
  void OnHashChecked(bool handled, DownloadResult result,
                     DownloadMetrics metrics, int32_t code);
  void HandleDownloadError(bool handled, const DownloadResult& result,
                           const DownloadMetrics& metrics);

  mutable base::AtomicRefCount ref_count_;
  const base::RefPtr<base::SequencedTaskRunner> main_task_runner_;
  std::vector<url::Url> urls_;
  std::string expected_hash_;
  base::RefPtr<CrxDownloader> successor_;
  DownloadCallback download_callback_;
  ProgressCallback progress_callback_;
  size_t current_url_ = 0;
  int64_t max_size_ = -1;
  std::vector<DownloadMetrics> download_metrics_;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_CRX_DOWNLOADER_H_
