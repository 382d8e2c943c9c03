#ifndef COMPONENTS_UPDATE_CLIENT_BACKGROUND_DOWNLOADER_WIN_H_
#define COMPONENTS_UPDATE_CLIENT_BACKGROUND_DOWNLOADER_WIN_H_

// The BITS downloader: one BITS download job with one file per URL, named
// "Quiren Component Updater", polled every 4 seconds. Jobs outlive the
// process: a job that an earlier process made for the same URL is picked
// up again (its file still passes the hash check before anyone takes it),
// and jobs and folders older than 3 days are swept at most once a day.
//
// Every BITS call runs on a sequence of the downloader's own, in the
// multi-threaded COM apartment; the timer, progress and results live on
// the main sequence.

#include <windows.h>

#include <bits.h>
#include <wrl/client.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/files/file_path.h"
#include "base/task/sequenced_task_runner.h"
#include "base/time/time.h"
#include "base/timer/timer.h"
#include "components/update_client/crx_downloader.h"

namespace update_client {

inline constexpr wchar_t kBitsJobName[] = L"Quiren Component Updater";
// 10 or more own jobs, or a failure to count them.
inline constexpr HRESULT kBitsTooManyJobs = static_cast<HRESULT>(0x80040200);

// The HTTP status a BITS error carries, or 0.
int BitsErrorToHttpStatus(HRESULT error);

// The pace of a BITS download; tests shorten both.
struct BitsDownloadTimes {
  // The delay between two looks at a job.
  base::TimeDelta polling_period = base::TimeDelta::FromSeconds(4);
  // How long after the process's last sweep of stale jobs and folders an
  // attempt sweeps again.
  base::TimeDelta sweep_interval = base::TimeDelta::FromDays(1);
};

class BackgroundDownloader : public CrxDownloader {
 public:
  BackgroundDownloader(base::RefPtr<CrxDownloader> successor,
                       const std::string& prefix);
  BackgroundDownloader(base::RefPtr<CrxDownloader> successor,
                       const std::string& prefix, BitsDownloadTimes times);

 private:
  ~BackgroundDownloader() override;

  base::OnceClosure DoStartDownload(const url::Url& url) override;

  // On the BITS sequence.
  void BeginDownload(const url::Url& url);
  HRESULT EnqueueJob(const url::Url& url);
  HRESULT CountOwnJobs(size_t* count);
  HRESULT FindOrCreateJob(const url::Url& url,
                          Microsoft::WRL::ComPtr<IBackgroundCopyJob>* job);
  HRESULT ConfigureNewJob(IBackgroundCopyJob* job, const url::Url& url);
  void SweepStaleJobs();
  void OnDownloading();
  void OnStateTransferring();
  bool OnJobTransientError();
  void OnJobError();
  HRESULT FinishJob();
  void EndDownload(HRESULT hr);

  // On the main sequence.
  void StartTimer();
  void OnTimer();

  const std::wstring prefix_;
  const BitsDownloadTimes times_;
  const base::RefPtr<base::SequencedTaskRunner> com_task_runner_;
  std::unique_ptr<base::OneShotTaskTimer> timer_;
  Microsoft::WRL::ComPtr<IBackgroundCopyManager> bits_manager_;
  Microsoft::WRL::ComPtr<IBackgroundCopyJob> job_;
  base::TimeTicks download_start_time_;
  base::TimeTicks job_stuck_begin_time_;
  base::FilePath response_;
  url::Url url_;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_BACKGROUND_DOWNLOADER_WIN_H_
