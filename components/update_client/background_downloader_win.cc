/*
 * Downloads one URL through Windows BITS on a blocking-capable COM sequence and reports back on
 * the main sequence. DoStartDownload posts BeginDownload, which creates the BITS manager, sweeps
 * stale jobs, reuses or creates a job and resumes it. Polling then alternates between the two
 * sequences: StartTimer arms a one-shot timer on the main sequence, OnTimer posts OnDownloading to
 * the COM sequence, and OnDownloading reads the job's state and either posts StartTimer again or
 * calls EndDownload. EndDownload gathers metrics, cancels the job on failure, drops job_ and
 * bits_manager_, and posts OnDownloadComplete. Every posted task holds a reference to the
 * downloader.
 */
#include <initguid.h>  // Defines the BITS ids that bits.h declares.

#include "components/update_client/background_downloader_win.h"

#include <objbase.h>

#include <atomic>
#include <limits>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/task/thread_pool.h"
#include "base/utf_string_conversions.h"
#include "components/update_client/utils.h"

namespace update_client {
namespace {

using Microsoft::WRL::ComPtr;

// Wall-clock time of the last sweep, in microseconds; shared by every
// downloader of the process.
std::atomic<int64_t> g_last_sweep_us{0};

// A job seen in the queued, connecting or suspended state for this long since the start, or since
// it was last seen transferring, ends the download with E_ABORT.
constexpr base::TimeDelta kJobStuckTimeout = base::TimeDelta::FromMinutes(15);
constexpr ULONG kMinimumRetryDelaySeconds = 60;
// 86400 seconds is one day without progress before BITS itself gives up on the job.
constexpr ULONG kNoProgressTimeoutSeconds = 86400;
// A new download is refused with kBitsTooManyJobs once ten live jobs with this downloader's
// display name exist.
constexpr size_t kMaxQueuedJobs = 10;
// Jobs and temp folders older than three days are removed by SweepStaleJobs.
constexpr base::TimeDelta kStaleAge = base::TimeDelta::FromDays(3);

// Crashes unless the calling thread is in the multi-threaded apartment, which every COM-sequence
// entry point requires.
void CheckMta() {
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  CHECK(SUCCEEDED(CoGetApartmentType(&type, &qualifier)) && type == APTTYPE_MTA)
      << "BITS calls need the multi-threaded apartment";
}

// For example, a total of BG_SIZE_UNKNOWN, the largest UINT64 value, is above the int64_t maximum
// and becomes -1, the same value EndDownload uses for an unknown count.
int64_t ClampBytes(UINT64 bytes) {
  return bytes > static_cast<UINT64>(std::numeric_limits<int64_t>::max())
             ? -1
             : static_cast<int64_t>(bytes);
}

// Takes ownership of a string allocated by COM and frees it even when it is null, in which case
// the result is empty.
std::wstring TakeCoString(wchar_t* text) {
  std::wstring result = text ? text : L"";
  CoTaskMemFree(text);
  return result;
}

// A job counts as this downloader's own only when its display name equals kBitsJobName; a failed
// lookup counts as not own.
bool IsOwnJob(IBackgroundCopyJob* job) {
  wchar_t* name = nullptr;
  if (FAILED(job->GetDisplayName(&name))) return false;
  return TakeCoString(name) == kBitsJobName;
}

// An own job that can still transfer. Windows drops cancelled and
// acknowledged jobs from the list at once; Wine's service lists them until
// its transfer thread next wakes, which only a resumed job does, so ten
// jobs cancelled in a row would otherwise refuse every later download.
bool IsLiveOwnJob(IBackgroundCopyJob* job) {
  BG_JOB_STATE state;
  if (FAILED(job->GetState(&state)) || state == BG_JOB_STATE_CANCELLED ||
      state == BG_JOB_STATE_ACKNOWLEDGED) {
    return false;
  }
  return IsOwnJob(job);
}

// The user's jobs; empty when they cannot be listed.
HRESULT ListJobs(IBackgroundCopyManager* manager,
                 std::vector<ComPtr<IBackgroundCopyJob>>* jobs) {
  ComPtr<IEnumBackgroundCopyJobs> enumerator;
  // The 0 flag lists the current user's jobs. An item whose Next call fails is skipped, and the
  // listing still returns S_OK.
  HRESULT hr = manager->EnumJobs(0, &enumerator);
  if (FAILED(hr)) return hr;
  ULONG count = 0;
  hr = enumerator->GetCount(&count);
  if (FAILED(hr)) return hr;
  for (ULONG i = 0; i < count; ++i) {
    ComPtr<IBackgroundCopyJob> job;
    if (enumerator->Next(1, &job, nullptr) == S_OK && job) {
      jobs->push_back(std::move(job));
    }
  }
  return S_OK;
}

// Unlike ListJobs, stops at the first failed item and returns its error, keeping the files that
// were already added.
HRESULT ListFiles(IBackgroundCopyJob* job,
                  std::vector<ComPtr<IBackgroundCopyFile>>* files) {
  ComPtr<IEnumBackgroundCopyFiles> enumerator;
  HRESULT hr = job->EnumFiles(&enumerator);
  if (FAILED(hr)) return hr;
  ULONG count = 0;
  hr = enumerator->GetCount(&count);
  if (FAILED(hr)) return hr;
  for (ULONG i = 0; i < count; ++i) {
    ComPtr<IBackgroundCopyFile> file;
    hr = enumerator->Next(1, &file, nullptr);
    if (hr != S_OK || !file) return FAILED(hr) ? hr : E_UNEXPECTED;
    files->push_back(std::move(file));
  }
  return S_OK;
}

// Cancels `job` and deletes its local files, with their folders when empty.
void CancelJobAndDeleteFiles(IBackgroundCopyJob* job) {
  // A null job does nothing, so callers can pass a job that was never created.
  if (!job) return;
  std::vector<ComPtr<IBackgroundCopyFile>> files;
  ListFiles(job, &files);
  std::vector<base::FilePath> paths;
  for (const auto& file : files) {
    wchar_t* name = nullptr;
    if (SUCCEEDED(file->GetLocalName(&name))) {
      paths.push_back(base::FilePath(TakeCoString(name)));
    }
  }
  // Local names are gathered while the job still lists its files; the files are deleted only after
  // the cancel.
  job->Cancel();
  for (const base::FilePath& path : paths) DeleteFileThenEmptyParent(path);
}

// The returned HRESULT says whether the error could be read; the job's own error goes into `code`.
HRESULT GetJobError(IBackgroundCopyJob* job, HRESULT* code) {
  ComPtr<IBackgroundCopyError> error;
  HRESULT hr = job->GetError(&error);
  if (FAILED(hr)) return hr;
  BG_ERROR_CONTEXT context;
  return error->GetError(&context, code);
}

}  // namespace

// For example, 0x801901F4 has 0x8019 in its top half and 0x1F4 = 500 in its low half, which lies
// in 100..505, so the result is 500. A low half of 50, or any other top half, gives 0.
int BitsErrorToHttpStatus(HRESULT error) {
  const uint32_t value = static_cast<uint32_t>(error);
  const uint32_t status = value & 0xFFFF;
  if ((value >> 16) == 0x8019 && status >= 100 && status <= 505) {
    return static_cast<int>(status);
  }
  return 0;
}

// Delegates with default BitsDownloadTimes.
BackgroundDownloader::BackgroundDownloader(
    base::RefPtr<CrxDownloader> successor, const std::string& prefix)
    : BackgroundDownloader(std::move(successor), prefix, BitsDownloadTimes()) {}

BackgroundDownloader::BackgroundDownloader(
    base::RefPtr<CrxDownloader> successor, const std::string& prefix,
    BitsDownloadTimes times)
    : CrxDownloader(std::move(successor)),
      prefix_(base::Utf8ToWide(prefix)),
      times_(times),
      com_task_runner_(base::CreatePoolSequencedTaskRunner(
          base::TaskTraits()
              .WithMayBlock()
              .WithPriority(base::TaskPriority::kBestEffort)
              .WithShutdownBehavior(
                  base::TaskShutdownBehavior::kContinueOnShutdown))) {}

BackgroundDownloader::~BackgroundDownloader() = default;

// The work runs on the COM sequence, and the reference bound into the task keeps the downloader
// alive until BeginDownload returns. The returned closure does nothing.
base::OnceClosure BackgroundDownloader::DoStartDownload(const url::Url& url) {
  com_task_runner_->PostTask(
      FROM_HERE, base::BindOnce([](base::RefPtr<BackgroundDownloader> self,
                                   url::Url url) { self->BeginDownload(url); },
                                base::RefPtr<BackgroundDownloader>(this), url));
  return base::BindOnce([] {});
}

void BackgroundDownloader::BeginDownload(const url::Url& url) {
  CheckMta();
  url_ = url;
  // Both clocks start here; OnStateTransferring later moves only the stuck clock.
  download_start_time_ = job_stuck_begin_time_ = base::TimeTicksNow();
  bits_manager_.Reset();
  // Any manager held from an earlier download is released before a new one is created.
  HRESULT hr = CoCreateInstance(CLSID_BackgroundCopyManager, nullptr,
                                CLSCTX_ALL, IID_PPV_ARGS(&bits_manager_));
  if (SUCCEEDED(hr)) {
    job_.Reset();
    hr = EnqueueJob(url);
  }
  // A failure at creation or at enqueueing reports through EndDownload and never starts polling.
  if (FAILED(hr)) {
    EndDownload(hr);
    return;
  }
  VLOG(1) << "Starting BITS download for: " << url.GetSpec();
  // The timer lives on the main sequence, so polling is started there.
  main_task_runner()->PostTask(
      FROM_HERE,
      base::BindOnce(
          [](base::RefPtr<BackgroundDownloader> self) { self->StartTimer(); },
          base::RefPtr<BackgroundDownloader>(this)));
}

HRESULT BackgroundDownloader::EnqueueJob(const url::Url& url) {
  // The sweep runs first, so stale jobs are gone before the live ones are counted against
  // kMaxQueuedJobs.
  SweepStaleJobs();
  size_t count = 0;
  // A failure to count is treated like a full queue.
  if (FAILED(CountOwnJobs(&count)) || count >= kMaxQueuedJobs) {
    return kBitsTooManyJobs;
  }
  ComPtr<IBackgroundCopyJob> job;
  HRESULT hr = FindOrCreateJob(url, &job);
  if (FAILED(hr)) {
    // The job may be one reused from the list or one freshly created and half configured; either
    // way it is cancelled and its files deleted. A null job is skipped.
    CancelJobAndDeleteFiles(job.Get());
    return hr;
  }
  hr = job->Resume();
  if (FAILED(hr)) {
    CancelJobAndDeleteFiles(job.Get());
    return hr;
  }
  job_ = std::move(job);
  return S_OK;
}

// Counts only live own jobs, so cancelled or acknowledged jobs that are still listed do not use up
// the limit.
HRESULT BackgroundDownloader::CountOwnJobs(size_t* count) {
  std::vector<ComPtr<IBackgroundCopyJob>> jobs;
  HRESULT hr = ListJobs(bits_manager_.Get(), &jobs);
  if (FAILED(hr)) return hr;
  *count = 0;
  for (const auto& job : jobs) {
    if (IsLiveOwnJob(job.Get())) ++*count;
  }
  return S_OK;
}

HRESULT BackgroundDownloader::FindOrCreateJob(
    const url::Url& url, ComPtr<IBackgroundCopyJob>* result) {
  std::vector<ComPtr<IBackgroundCopyJob>> jobs;
  // A job is reused only when one of its files has a valid remote URL whose spec equals the
  // requested one. A failed listing falls through to creating a new job.
  if (SUCCEEDED(ListJobs(bits_manager_.Get(), &jobs))) {
    for (const auto& job : jobs) {
      if (!IsLiveOwnJob(job.Get())) continue;
      std::vector<ComPtr<IBackgroundCopyFile>> files;
      ListFiles(job.Get(), &files);
      for (const auto& file : files) {
        wchar_t* remote = nullptr;
        if (FAILED(file->GetRemoteName(&remote))) continue;
        const url::Url remote_url(base::WideToUtf8(TakeCoString(remote)));
        if (remote_url.IsValid() && remote_url.GetSpec() == url.GetSpec()) {
          *result = job;
          return S_OK;
        }
      }
    }
  }
  GUID id;
  ComPtr<IBackgroundCopyJob> job;
  HRESULT hr =
      bits_manager_->CreateJob(kBitsJobName, BG_JOB_TYPE_DOWNLOAD, &id, &job);
  if (FAILED(hr)) return hr;
  // The job is handed back even when configuring it fails, so EnqueueJob can cancel it and delete
  // its folder.
  hr = ConfigureNewJob(job.Get(), url);
  *result = std::move(job);
  return hr;
}

HRESULT BackgroundDownloader::ConfigureNewJob(IBackgroundCopyJob* job,
                                              const url::Url& url) {
  base::FilePath folder;
  // Each job gets a fresh temp folder whose name starts with the prefix that SweepStaleJobs
  // matches.
  if (!base::CreateNewTempDirectory(prefix_ + L"_quiren_BITS_", &folder)) {
    return E_FAIL;
  }
  const std::wstring name = DownloadFileNameForUrl(url);
  const std::wstring remote = base::Utf8ToWide(url.GetSpec());
  const std::wstring local = folder.AppendComponent(name).value();
  // Each job holds exactly one file, which FinishJob relies on when it reads files[0]. The setters
  // stop at the first failure.
  HRESULT hr = job->AddFile(remote.c_str(), local.c_str());
  if (SUCCEEDED(hr)) hr = job->SetDescription(name.c_str());
  if (SUCCEEDED(hr)) hr = job->SetPriority(BG_JOB_PRIORITY_NORMAL);
  if (SUCCEEDED(hr)) hr = job->SetMinimumRetryDelay(kMinimumRetryDelaySeconds);
  if (SUCCEEDED(hr)) hr = job->SetNoProgressTimeout(kNoProgressTimeoutSeconds);
  return hr;
}

void BackgroundDownloader::SweepStaleJobs() {
  const int64_t now_us =
      base::TimeNow().ToDeltaSinceWindowsEpoch().InMicroseconds();
  int64_t last = g_last_sweep_us.load();
  // A stored 0 means no sweep has run yet in this process. Otherwise the sweep is skipped inside
  // the interval; with an interval of one hour, a call 30 minutes after the last sweep returns
  // here.
  if (last != 0 && now_us - last < times_.sweep_interval.InMicroseconds()) {
    return;
  }
  // When two downloaders race, only the one whose exchange succeeds sweeps; the other returns.
  if (!g_last_sweep_us.compare_exchange_strong(last, now_us)) return;

  const base::Time now = base::TimeNow();
  std::vector<ComPtr<IBackgroundCopyJob>> jobs;
  ListJobs(bits_manager_.Get(), &jobs);
  for (const auto& job : jobs) {
    BG_JOB_TIMES times;
    if (FAILED(job->GetTimes(&times)) || !IsOwnJob(job.Get())) continue;
    // Joins the two 32-bit halves of the creation FILETIME into the 64-bit value TimeFromFileTime
    // takes.
    const base::Time created = base::TimeFromFileTime(
        (uint64_t{times.CreationTime.dwHighDateTime} << 32) |
        times.CreationTime.dwLowDateTime);
    // Ownership is judged by display name alone, and a stale job is cancelled whatever its state.
    if (created + kStaleAge < now) CancelJobAndDeleteFiles(job.Get());
  }
  base::FilePath temp;
  if (base::GetSecureTempDirectory(&temp)) {
    // Also removes temp folders older than kStaleAge that match the download folders' name
    // pattern, such as folders whose job was never cancelled.
    SweepStaleFolders(temp, prefix_ + L"_quiren_BITS_*", kStaleAge);
  }
}

void BackgroundDownloader::StartTimer() {
  // A new one-shot timer is made for each poll, on the main sequence.
  timer_ = std::make_unique<base::OneShotTaskTimer>();
  timer_->Start(
      FROM_HERE, times_.polling_period,
      base::BindOnce(
          [](base::RefPtr<BackgroundDownloader> self) { self->OnTimer(); },
          base::RefPtr<BackgroundDownloader>(this)));
}

void BackgroundDownloader::OnTimer() {
  // The timer is still running this callback, so its deletion is deferred to a later task on the
  // main sequence.
  main_task_runner()->DeleteSoon(FROM_HERE, std::move(timer_));
  com_task_runner_->PostTask(FROM_HERE,
                             base::BindOnce(
                                 [](base::RefPtr<BackgroundDownloader> self) {
                                   self->OnDownloading();
                                 },
                                 base::RefPtr<BackgroundDownloader>(this)));
}

// Runs on the COM sequence. job_ is set here, since polling starts only after EnqueueJob succeeds
// and stops at every path that calls EndDownload.
void BackgroundDownloader::OnDownloading() {
  CheckMta();
  BG_JOB_STATE state;
  HRESULT hr = job_->GetState(&state);
  if (FAILED(hr)) {
    EndDownload(hr);
    return;
  }
  bool keep_polling = true;
  switch (state) {
    case BG_JOB_STATE_QUEUED:
    case BG_JOB_STATE_CONNECTING:
    case BG_JOB_STATE_SUSPENDED:
      if (job_stuck_begin_time_ + kJobStuckTimeout < base::TimeTicksNow()) {
        EndDownload(E_ABORT);
        keep_polling = false;
      }
      break;
    case BG_JOB_STATE_TRANSFERRING:
      OnStateTransferring();
      break;
    case BG_JOB_STATE_ERROR:
      OnJobError();
      keep_polling = false;
      break;
    case BG_JOB_STATE_TRANSIENT_ERROR:
      // Polling stops only when OnJobTransientError has already ended the download; other
      // transient errors are left to BITS to retry.
      keep_polling = !OnJobTransientError();
      break;
    case BG_JOB_STATE_TRANSFERRED:
      EndDownload(FinishJob());
      keep_polling = false;
      break;
    case BG_JOB_STATE_ACKNOWLEDGED:
    case BG_JOB_STATE_CANCELLED:
      EndDownload(E_UNEXPECTED);
      keep_polling = false;
      break;
    // Any other state, such as one not listed here, keeps polling.
    default:
      break;
  }
  if (!keep_polling) return;
  main_task_runner()->PostTask(
      FROM_HERE,
      base::BindOnce(
          [](base::RefPtr<BackgroundDownloader> self) { self->StartTimer(); },
          base::RefPtr<BackgroundDownloader>(this)));
}

void BackgroundDownloader::OnStateTransferring() {
  // Seeing a transfer resets the stuck clock, so kJobStuckTimeout counts only from the last
  // observed transfer.
  job_stuck_begin_time_ = base::TimeTicksNow();
  BG_JOB_PROGRESS progress;
  // If progress cannot be read, no report is posted for this poll.
  if (FAILED(job_->GetProgress(&progress))) return;
  main_task_runner()->PostTask(
      FROM_HERE,
      base::BindOnce(
          [](base::RefPtr<BackgroundDownloader> self, int64_t downloaded,
             int64_t total) { self->ReportProgress(downloaded, total); },
          base::RefPtr<BackgroundDownloader>(this),
          ClampBytes(progress.BytesTransferred),
          ClampBytes(progress.BytesTotal)));
}

void BackgroundDownloader::OnJobError() {
  HRESULT code = S_OK;
  HRESULT hr = GetJobError(job_.Get(), &code);
  if (FAILED(hr)) {
    EndDownload(hr);
  } else {
    // A job in the error state with a success code still ends as a failure, through E_FAIL.
    EndDownload(FAILED(code) ? code : E_FAIL);
  }
}

// Returns true only when it ended the download, which happens when the error's code maps to an
// HTTP status that IsServerErrorStatus accepts.
bool BackgroundDownloader::OnJobTransientError() {
  HRESULT code = S_OK;
  if (SUCCEEDED(GetJobError(job_.Get(), &code)) &&
      IsServerErrorStatus(BitsErrorToHttpStatus(code))) {
    OnJobError();
    return true;
  }
  return false;
}

HRESULT BackgroundDownloader::FinishJob() {
  // Complete hands the job's file over to its local path; every later check works on that file.
  HRESULT hr = job_->Complete();
  if (FAILED(hr)) return hr;
  std::vector<ComPtr<IBackgroundCopyFile>> files;
  hr = ListFiles(job_.Get(), &files);
  if (FAILED(hr)) return hr;
  // A completed job with no file fails with E_UNEXPECTED; only the first file is checked, which is
  // the only one ConfigureNewJob adds.
  if (files.empty()) return E_UNEXPECTED;
  wchar_t* name = nullptr;
  hr = files[0]->GetLocalName(&name);
  if (FAILED(hr)) return hr;
  const base::FilePath local(TakeCoString(name));
  BG_FILE_PROGRESS progress;
  hr = files[0]->GetProgress(&progress);
  if (FAILED(hr)) return hr;
  // A completed job whose file is short is the service's fault; it is
  // refused rather than handed on.
  if (!progress.Completed ||
      (progress.BytesTotal != BG_SIZE_UNKNOWN &&
       progress.BytesTotal != progress.BytesTransferred)) {
    DeleteFileThenEmptyParent(local);
    return E_UNEXPECTED;
  }
  // The path stays in response_ and is handed on only by a successful EndDownload.
  response_ = local;
  return S_OK;
}

void BackgroundDownloader::EndDownload(HRESULT hr) {
  base::TimeDelta elapsed = base::TimeTicksNow() - download_start_time_;
  // Elapsed time is clamped to zero so a negative value never reaches the unsigned milliseconds
  // field.
  if (elapsed < base::TimeDelta()) elapsed = base::TimeDelta();

  int64_t downloaded = -1;
  int64_t total = -1;
  BG_JOB_PROGRESS progress;
  // Progress is read before the job is cancelled and reset; if it cannot be read, both counts stay
  // -1.
  if (job_ && SUCCEEDED(job_->GetProgress(&progress))) {
    downloaded = ClampBytes(progress.BytesTransferred);
    total = ClampBytes(progress.BytesTotal);
  }
  // Only a failed download deletes its files; on success the downloaded file stays in place for
  // the caller.
  if (FAILED(hr)) CancelJobAndDeleteFiles(job_.Get());
  job_.Reset();
  bits_manager_.Reset();

  const int32_t error = SUCCEEDED(hr) ? 0 : hr;
  // `handled` is true on success, and on failures whose code maps to a server error status.
  const bool handled =
      error == 0 || IsServerErrorStatus(BitsErrorToHttpStatus(hr));
  DownloadMetrics metrics;
  metrics.url = url_;
  metrics.downloader = kDownloaderBits;
  metrics.error = error;
  metrics.downloaded_bytes = downloaded;
  metrics.total_bytes = total;
  metrics.download_time_ms = static_cast<uint64_t>(elapsed.InMilliseconds());
  DownloadResult result;
  result.error = error;
  // The response path is set only on success; a failure carries just the error.
  if (error == 0) result.response = response_;

  // The result goes back to the main sequence, and the bound reference keeps the downloader alive
  // until it is delivered.
  main_task_runner()->PostTask(
      FROM_HERE,
      base::BindOnce(
          [](base::RefPtr<BackgroundDownloader> self, bool handled,
             DownloadResult result, DownloadMetrics metrics) {
            self->OnDownloadComplete(handled, result, metrics);
          },
          base::RefPtr<BackgroundDownloader>(this), handled, result, metrics));
}

}  // namespace update_client
