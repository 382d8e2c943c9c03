/*
 * Ranks completion codes and launches the post-install command lines of apps. The rank is an index
 * into a fixed order and is used to choose the code that wins among several apps. The launcher
 * runs only the commands that an app's completion code asks for.
 */
#include "updater/win/ui/progress_observer.h"

#include <windows.h>

#include <iterator>

#include "base/check.h"
#include "base/utf_string_conversions.h"
#include "updater/util/win_util.h"

namespace updater {

int GetCompletionCodePriority(uint32_t code) {
  // Lowest first.
  constexpr uint32_t kOrder[] = {
      kCompletionCodeExitSilently,
      kCompletionCodeExitSilentlyOnLaunchCommand,
      kCompletionCodeSuccess,
      kCompletionCodeLaunchCommand,
      kCompletionCodeRestartBrowserNoticeOnly,
      kCompletionCodeRestartAllBrowsersNoticeOnly,
      kCompletionCodeRestartBrowser,
      kCompletionCodeRestartAllBrowsers,
      kCompletionCodeRebootNoticeOnly,
      kCompletionCodeReboot,
      kCompletionCodeError,
      kCompletionCodeInstallFinishedBeforeCancel,
  };
  // The rank is the index in kOrder: reboot (index 9) outranks restart browser (index 6), and
  // error (index 10) outranks both.
  for (size_t i = 0; i < std::size(kOrder); ++i) {
    if (kOrder[i] == code) return static_cast<int>(i);
  }
  // Any code not in kOrder stops the process here.
  CHECK(false) << "completion code " << code;
  return -1;
}

bool LaunchCmdLines(const CompletionSummary& summary) {
  bool all_launched = true;
  for (const AppCompletionEntry& app : summary.apps_info) {
    if (app.error_code < 0 || app.post_install_launch_command_line.empty() ||
        (app.completion_code != kCompletionCodeLaunchCommand &&
         app.completion_code != kCompletionCodeExitSilentlyOnLaunchCommand)) {
      continue;
    }
    // An app that reaches this point with a launch code must not be a no-update result.
    CHECK(!app.is_noupdate);
    if (FAILED(RunDeElevatedCommandLine(
            base::Utf8ToWide(app.post_install_launch_command_line)))) {
      all_launched = false;
    }
  }
  return all_launched;
}

}  // namespace updater
