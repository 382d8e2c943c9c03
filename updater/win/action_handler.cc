/*
 * Runs an action program in the thread pool and tells the update engine's callback whether it
 * ended within the handler's time limit, and with what exit code. The program gets no arguments
 * and its first window is hidden. Handle posts RunAction as a blocking, best-effort pool task. The
 * ActionResult then comes back to the calling sequence, where the callback runs. The handler keeps
 * only its time limit, so runs share no state.
 */
#include "updater/win/action_handler.h"

#include <utility>

#include "base/command_line.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/task/thread_pool.h"
#include "base/utf_string_conversions.h"

namespace updater {
namespace {

// The defaults (false, 0, 0) are the answer for a program that did not start or outlived the
// limit; extra_code1 is never set.
struct ActionResult {
  bool succeeded = false;
  int error_code = 0;
  int extra_code1 = 0;
};

ActionResult RunAction(const base::FilePath& action,
                       base::TimeDelta time_limit) {
  const base::CommandLine command_line = base::CommandLine::FromProgram(action);
  VLOG(1) << "run command: "
          << base::WideToUtf8(command_line.ToCommandLineText());
  base::ProcessLaunchOptions options;
  options.hide_first_window = true;
  const base::Process process =
      base::LaunchProcessFromCommandLine(command_line, options);
  ActionResult result;
  uint32_t exit_code = 0;
  // An exit code counts only when the wait ends before `time_limit`; a program still running then
  // is not stopped, and its answer keeps the defaults.
  if (process.HasValidHandle() &&
      process.WaitForExitWithTimeout(time_limit, &exit_code)) {
    result.succeeded = true;
    result.error_code = static_cast<int>(exit_code);
  }
  return result;
}

}  // namespace

CommandActionHandler::CommandActionHandler(base::TimeDelta time_limit)
    : time_limit_(time_limit) {}

CommandActionHandler::~CommandActionHandler() = default;

void CommandActionHandler::Handle(const base::FilePath& action,
                                  const std::string& /*session_id*/,
                                  Callback callback) {
  base::PostPoolTaskAndReplyWithResult(
      FROM_HERE,
      base::TaskTraits().WithMayBlock().WithBaseSyncPrimitives().WithPriority(
          base::TaskPriority::kBestEffort),
      base::BindOnce(&RunAction, action, time_limit_),
      base::BindOnce(
          [](Callback callback, ActionResult result) {
            std::move(callback).Run(result.succeeded, result.error_code,
                                    result.extra_code1);
          },
          std::move(callback)));
}

base::RefPtr<update_client::ActionHandler> MakeCommandActionHandler() {
  return base::MakeRefCounted<CommandActionHandler>();
}

}  // namespace updater
