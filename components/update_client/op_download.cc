/*
 * Runs the download step of an app's update: it measures free disk space, starts a downloader,
 * reports one event per metrics entry, and checks the size of the finished file. DownloadOperation
 * packs its arguments into a DownloadJob and asks for free space on a pool task.
 * HandleAvailableSpace then either refuses the download or starts it, with DownloadComplete bound
 * as the downloader's callback. DownloadComplete turns the metrics into events and histograms and
 * builds the OperationResult. The job passes between steps by ownership, and a shared Cancellation
 * connects the returned closure to the running download.
 */
#include "components/update_client/op_download.h"

#include <limits>
#include <utility>

#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/metrics/histogram_functions.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/thread_pool.h"
#include "components/update_client/crx_downloader.h"
#include "components/update_client/crx_downloader_factory.h"
#include "components/update_client/protocol_definition.h"
#include "components/update_client/task_traits.h"
#include "components/update_client/update_client_errors.h"
#include "components/update_client/utils.h"

namespace update_client {
namespace {

// This state value is reported to state_callback when the step begins.
constexpr int32_t kStateDownloading = 3;

using Completion = base::OnceCallback<void(const OperationResult&)>;

// Holds everything the later steps need and is owned by whichever step is running. Its callback
// runs once, from the step that finishes.
struct DownloadJob {
  base::RefPtr<Configurator> config;
  std::string app_id;
  bool is_foreground = false;
  std::vector<url::Url> urls;
  int64_t size = 0;
  std::string expected_hash;
  PipelineEventCallback event_callback;
  DownloadProgressCallback download_progress_callback;
  base::RefPtr<Cancellation> cancellation;
  Completion callback;
};

const char* DownloaderName(int32_t kind) {
  switch (kind) {
    case kDownloaderDirect:
      return "direct";
    case kDownloaderBits:
      return "bits";
    case kDownloaderBackgroundSession:
      return "nsurlsession_background";
    default:
      return "unknown";
  }
}

// Byte counts and times go into events only when a double holds them
// exactly; -1 (unknown) is left out.
void SetIfExact(base::ValueDict& event, const char* key, uint64_t value) {
  // Every integer below 2^53 has an exact double. A -1 cast to uint64_t becomes 2^64-1, so it is
  // left out.
  if (value < (uint64_t{1} << 53)) {
    event.SetDouble(key, static_cast<double>(value));
  }
}

void DownloadComplete(std::unique_ptr<DownloadJob> job,
                      base::RefPtr<CrxDownloader> downloader,
                      const DownloadResult& result) {
  job->cancellation->Clear();
  // One event is sent per entry in the downloader's metrics, and it is marked success only when
  // that entry's error is 0.
  for (const DownloadMetrics& metrics : downloader->GetDownloadMetrics()) {
    base::ValueDict event;
    event.SetInt("eventtype", kEventDownload);
    event.SetInt("eventresult",
                 metrics.error == 0 ? kEventResultSuccess : kEventResultError);
    event.SetStringView("downloader", DownloaderName(metrics.downloader));
    if (metrics.error) event.SetInt("errorcode", metrics.error);
    if (metrics.extra_code1) event.SetInt("extracode1", metrics.extra_code1);
    event.SetStringView("url", metrics.url.GetSpec());
    SetIfExact(event, "total", static_cast<uint64_t>(metrics.total_bytes));
    SetIfExact(event, "downloaded",
               static_cast<uint64_t>(metrics.downloaded_bytes));
    SetIfExact(event, "download_time_ms", metrics.download_time_ms);
    job->event_callback.Run(std::move(event));
    if (metrics.error == 0) {
      // Millisecond counts above INT64_MAX/1000 would overflow the conversion, so they are clamped
      // to TimeDelta::Max.
      const base::TimeDelta time =
          metrics.download_time_ms >
                  static_cast<uint64_t>(std::numeric_limits<int64_t>::max() /
                                        1000)
              ? base::TimeDelta::Max()
              : base::TimeDelta::FromMilliseconds(
                    static_cast<int64_t>(metrics.download_time_ms));
      // Each successful time goes to both the per-app histogram and the overall one, with a range
      // of 1 ms to 1 h in 50 buckets.
      for (const std::string& name :
           {"UpdateClient.DownloadTime2." + job->app_id,
            std::string("UpdateClient.DownloadTime2")}) {
        base::RecordCustomTimesSample(name, time,
                                      base::TimeDelta::FromMilliseconds(1),
                                      base::TimeDelta::FromHours(1), 50);
      }
    }
  }
  OperationResult outcome = result.response;
  // Cancellation takes precedence over both the result and any download error. Otherwise a
  // download error becomes a kDownload error that keeps its extra code.
  if (job->cancellation->IsCancelled()) {
    outcome = CategorizedError{
        ErrorCategory::kService,
        static_cast<int32_t>(ServiceError::OPERATION_CANCELLED), 0};
  } else if (result.error != 0) {
    outcome = CategorizedError{ErrorCategory::kDownload, result.error,
                               result.extra_code1};
  } else {
    // A file larger than the response announced is refused, even with the
    // right hash: the announced size is what the disk check allowed for.
    base::PostPoolTaskAndReplyWithResult(
        FROM_HERE, kBlockingTaskTraits,
        base::BindOnce(
            [](base::FilePath file, int64_t size) {
              // This runs on a blocking pool task. A file whose size cannot be read is treated
              // like one that is too large: it is deleted along with its emptied folder.
              const std::optional<int64_t> actual =
                  base::GetFileSizeOptional(file);
              if (actual && *actual <= size) return true;
              DeleteFileThenEmptyParent(file);
              return false;
            },
            result.response, job->size),
        base::BindOnce(
            [](Completion callback, base::FilePath file, bool ok) {
              std::move(callback).Run(
                  ok ? OperationResult(file)
                     : OperationResult(CategorizedError{
                           ErrorCategory::kDownload,
                           static_cast<int32_t>(
                               CrxDownloaderError::GENERIC_ERROR),
                           0}));
            },
            std::move(job->callback), result.response));
    return;
  }
  // The result is posted rather than run directly, so the callback runs in a later task on this
  // sequence for cancel and error too.
  base::GetCurrentSequencedTaskRunner()->PostTask(
      FROM_HERE, base::BindOnce(std::move(job->callback), outcome));
}

void HandleAvailableSpace(std::unique_ptr<DownloadJob> job,
                          int64_t available_bytes) {
  // Free space must be more than twice the size. With 1000 bytes free, a 500-byte download is
  // refused and a 499-byte one goes ahead. A failed probe reports 0, which refuses every size of 0
  // or more.
  if (job->size >= available_bytes / 2) {
    VLOG(1) << "available_bytes: " << available_bytes
            << ", download size: " << job->size;
    base::GetCurrentSequencedTaskRunner()->PostTask(
        FROM_HERE,
        base::BindOnce(
            std::move(job->callback),
            OperationResult(CategorizedError{
                ErrorCategory::kDownload,
                static_cast<int32_t>(CrxDownloaderError::NOT_ENOUGH_DISK_SPACE),
                0})));
    return;
  }
  base::RefPtr<DownloaderFactory> factory =
      job->config->GetCrxDownloaderFactory();
  // The background downloader is requested only when the size is not negative, the update is not
  // in the foreground, and the configuration enables it.
  base::RefPtr<CrxDownloader> downloader =
      factory ? factory->MakeDownloader(
                    job->config->GetProdId(),
                    job->size >= 0 && !job->is_foreground &&
                        job->config->EnabledBackgroundDownloader())
              : nullptr;
  // Having no factory or getting no downloader both end as a generic download error.
  if (!downloader) {
    base::GetCurrentSequencedTaskRunner()->PostTask(
        FROM_HERE,
        base::BindOnce(
            std::move(job->callback),
            OperationResult(CategorizedError{
                ErrorCategory::kDownload,
                static_cast<int32_t>(CrxDownloaderError::GENERIC_ERROR), 0})));
    return;
  }
  downloader->SetMaxSize(job->size);
  // Adapts the downloader's progress to (downloaded, announced size) and ignores the downloader's
  // own total.
  downloader->SetProgressCallback(base::BindRepeating(
      [](DownloadProgressCallback progress, int64_t size, int64_t downloaded,
         int64_t /*total*/) { progress.Run(downloaded, size); },
      job->download_progress_callback, job->size));
  // These are copied out before job is moved into the completion. The call's arguments are
  // evaluated in no fixed order, so reading job in the same call could see moved-from fields.
  base::RefPtr<Cancellation> cancellation = job->cancellation;
  const std::vector<url::Url> urls = job->urls;
  const std::string hash = job->expected_hash;
  base::OnceClosure cancel = downloader->StartDownload(
      urls, hash,
      base::BindOnce(&DownloadComplete, std::move(job), downloader));
  // The cancel closure from StartDownload is handed to the shared Cancellation, which is how a
  // later cancel reaches the downloader.
  cancellation->OnCancel(std::move(cancel));
}

}  // namespace

base::OnceClosure DownloadOperation(
    base::RefPtr<Configurator> config, const std::string& app_id,
    AvailableSpaceCallback get_available_space, bool is_foreground,
    const std::vector<url::Url>& urls, int64_t size,
    const std::string& expected_hash, PipelineEventCallback event_callback,
    PipelineStateCallback state_callback,
    DownloadProgressCallback download_progress_callback,
    const base::FilePath& /*input*/, Completion callback) {
  // The state and a progress of (-1, -1) go out synchronously, before any space check or byte is
  // read.
  state_callback.Run(kStateDownloading);
  download_progress_callback.Run(-1, -1);
  auto job = std::make_unique<DownloadJob>();
  job->config = std::move(config);
  job->app_id = app_id;
  job->is_foreground = is_foreground;
  job->urls = urls;
  job->size = size;
  job->expected_hash = expected_hash;
  job->event_callback = std::move(event_callback);
  job->download_progress_callback = std::move(download_progress_callback);
  job->cancellation = base::MakeRefCounted<Cancellation>();
  job->callback = std::move(callback);
  base::RefPtr<Cancellation> cancellation = job->cancellation;

  // Free space is measured in a fresh temporary folder on a blocking pool task. If that folder
  // cannot be made, 0 bytes are reported.
  base::PostPoolTaskAndReplyWithResult(
      FROM_HERE, kBlockingTaskTraits,
      base::BindOnce(
          [](AvailableSpaceCallback get_available_space) -> int64_t {
            base::ScopedTempDir probe;
            if (!CreateScopedTempDir(probe)) return 0;
            return get_available_space.Run(probe.GetPath());
          },
          std::move(get_available_space)),
      base::BindOnce(&HandleAvailableSpace, std::move(job)));
  // Cancelling sets the shared Cancellation. DownloadComplete checks it and reports
  // OPERATION_CANCELLED whatever the downloader returned.
  return base::BindOnce(
      [](base::RefPtr<Cancellation> cancellation) { cancellation->Cancel(); },
      cancellation);
}

}  // namespace update_client
