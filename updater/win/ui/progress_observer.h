#ifndef UPDATER_WIN_UI_PROGRESS_OBSERVER_H_
#define UPDATER_WIN_UI_PROGRESS_OBSERVER_H_

// What the install mode reports to an install window, and the outcome of
// an interactive install as the windows show it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time/time.h"
#include "base/version.h"
#include "url/url.h"

namespace updater {

// How the window presents an app's or a whole install's end.
enum CompletionCode : uint32_t {
  kCompletionCodeSuccess = 1,
  kCompletionCodeExitSilently = 2,
  kCompletionCodeError = 3,
  kCompletionCodeRestartAllBrowsers = 4,
  kCompletionCodeReboot = 5,
  kCompletionCodeRestartBrowser = 6,
  kCompletionCodeRestartAllBrowsersNoticeOnly = 7,
  kCompletionCodeRebootNoticeOnly = 8,
  kCompletionCodeRestartBrowserNoticeOnly = 9,
  kCompletionCodeLaunchCommand = 10,
  kCompletionCodeExitSilentlyOnLaunchCommand = 11,
  kCompletionCodeInstallFinishedBeforeCancel = 12,
};

// The rank of `code` when apps' codes compete (0 lowest); a code outside 1
// to 12 stops the process.
int GetCompletionCodePriority(uint32_t code);

struct AppCompletionEntry {
  std::string app_id;
  std::wstring display_name;
  std::wstring completion_message;
  uint32_t completion_code = kCompletionCodeSuccess;
  int32_t error_code = 0;
  int32_t extra_code = 0;
  bool is_canceled = false;
  bool is_noupdate = false;
  std::string post_install_launch_command_line;
  url::Url post_install_url;
};

struct CompletionSummary {
  uint32_t completion_code = kCompletionCodeSuccess;
  std::wstring completion_text;
  url::Url help_url;
  std::vector<AppCompletionEntry> apps_info;
};

// Launches, un-elevated, the command line of every app whose error code is
// not negative and whose code is 10 or 11; true when every launch succeeded
// (also when there was none).
bool LaunchCmdLines(const CompletionSummary& summary);

// Progress reports, called on the user-interface thread. Deleting the
// observer deletes the window object behind it.
class ProgressObserver {
 public:
  virtual ~ProgressObserver() = default;
  virtual void OnCheckingForUpdates() = 0;
  virtual void OnUpdateAvailable(const std::string& app_id,
                                 const std::wstring& app_name,
                                 const base::Version& version) = 0;
  virtual void OnWaitingToDownload(const std::string& app_id,
                                   const std::wstring& app_name) = 0;
  // `position` is a percentage, 0 to 100.
  virtual void OnDownloading(
      const std::string& app_id, const std::wstring& app_name,
      const std::optional<base::TimeDelta>& time_remaining, int position) = 0;
  virtual void OnWaitingRetryDownload(const std::string& app_id,
                                      const std::wstring& app_name,
                                      base::Time next_retry_time) = 0;
  virtual void OnWaitingToInstall(const std::string& app_id,
                                  const std::wstring& app_name) = 0;
  virtual void OnInstalling(
      const std::string& app_id, const std::wstring& app_name,
      const std::optional<base::TimeDelta>& time_remaining, int position) = 0;
  virtual void OnPause() = 0;
  virtual void OnComplete(const CompletionSummary& summary) = 0;
};

}  // namespace updater

#endif  // UPDATER_WIN_UI_PROGRESS_OBSERVER_H_
