/*
 * Runs the update-apps mode. Initialize can bind the standard streams to a console. FirstTaskRun
 * checks the user against the scope and asks the client for the registered app states. UpdateNext
 * then updates the ids one at a time, and each completion callback starts the next update. Every
 * line goes through the print callback and is built by QuoteAppId, UpdateAppsStateLine or
 * UpdateAppsCompletionLine. Each pending callback holds a RefPtr to the App, which keeps the App
 * alive while a reply is outstanding.
 */
#include "updater/app/app_update_apps.h"

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/time/time.h"
#include "updater/app/mode_factories.h"
#include "updater/constants.h"
#include "updater/ipc/update_service_proxy.h"
#include "updater/util/win_util.h"

namespace updater {
namespace {

using State = UpdateService::UpdateState::State;

// Printed just before the mode ends with kErrorWrongUser.
constexpr char kIncompatibleUser[] =
    "The current user is not compatible with the current scope.";

class AppUpdateApps : public App {
 public:
  // Production constructor; the scope is left to App's default constructor.
  AppUpdateApps(
      bool open_console,
      base::RepeatingCallback<base::RefPtr<UpdateService>(UpdaterScope)>
          make_client,
      base::RepeatingCallback<void(const std::string&)> print)
      : open_console_(open_console),
        make_client_(std::move(make_client)),
        print_(std::move(print)) {}
  // Testing constructor: the scope is given and no console is ever opened.
  AppUpdateApps(
      UpdaterScope scope,
      base::RepeatingCallback<base::RefPtr<UpdateService>(UpdaterScope)>
          make_client,
      base::RepeatingCallback<void(const std::string&)> print)
      : App(scope),
        open_console_(false),
        make_client_(std::move(make_client)),
        print_(std::move(print)) {}

 private:
  ~AppUpdateApps() override = default;

  int32_t Initialize() override {
    if (!open_console_) return kErrorOk;
    // Uses the parent's console if it has one and otherwise creates one; if neither works, the
    // Win32 error becomes the result of Initialize.
    if (!::AttachConsole(ATTACH_PARENT_PROCESS) && !::AllocConsole()) {
      return static_cast<int32_t>(::GetLastError());
    }
    FILE* stream = nullptr;
    // Rebinds stdin, stdout and stderr to the console so that PrintLine output is visible; the
    // error from the first freopen_s that fails is returned.
    if (errno_t error = freopen_s(&stream, "CONIN$", "r", stdin)) return error;
    if (errno_t error = freopen_s(&stream, "CONOUT$", "w", stdout)) {
      return error;
    }
    if (errno_t error = freopen_s(&stream, "CONOUT$", "w", stderr)) {
      return error;
    }
    return kErrorOk;
  }

  void FirstTaskRun() override {
    // Only non-system scopes check the user, so the system scope never takes this path.
    if (GetScope() != UpdaterScope::kSystem &&
        IsUserIncompatibleWithScope(GetScope())) {
      print_.Run(kIncompatibleUser);
      Shutdown(kErrorWrongUser);
      return;
    }
    // The client is made only after the user check passes.
    client_ = make_client_.Run(GetScope());
    client_->GetAppStates(base::BindOnce(
        [](base::RefPtr<AppUpdateApps> self,
           const std::vector<UpdateService::AppState>& states) {
          // Only the ids are kept; an empty list goes straight to the "Done" line in UpdateNext.
          std::vector<std::string> ids;
          for (const UpdateService::AppState& state : states) {
            ids.push_back(state.app_id);
          }
          self->UpdateNext(std::move(ids));
        },
        base::RefPtr<AppUpdateApps>(this)));
  }

  // Updates the first app of `ids`, then the rest; one at a time, and a
  // failed app does not stop the others.
  void UpdateNext(std::vector<std::string> ids) {
    if (ids.empty()) {
      print_.Run("Done running `--update-apps`");
      Shutdown(kErrorOk);
      return;
    }
    // The id is copied before the erase, because erase would invalidate the reference that front()
    // returns.
    const std::string app_id = ids.front();
    ids.erase(ids.begin());
    // Each update runs at foreground priority with same-version updates not allowed, and every
    // state change prints one line.
    client_->Update(
        app_id, std::string(), UpdateService::Priority::kForeground,
        UpdateService::PolicySameVersionUpdate::kNotAllowed, std::string(),
        base::BindRepeating(
            [](base::RepeatingCallback<void(const std::string&)> print,
               const UpdateService::UpdateState& state) {
              print.Run(UpdateAppsStateLine(state));
            },
            print_),
        base::BindOnce(
            [](base::RefPtr<AppUpdateApps> self, std::string app_id,
               std::vector<std::string> rest, UpdateService::Result result) {
              // The remaining ids travel inside this callback, so the next update starts only when
              // this one's completion arrives, whatever its result.
              self->print_.Run(UpdateAppsCompletionLine(app_id, result));
              self->UpdateNext(std::move(rest));
            },
            base::RefPtr<AppUpdateApps>(this), app_id, std::move(ids)));
  }

  const bool open_console_;
  const base::RepeatingCallback<base::RefPtr<UpdateService>(UpdaterScope)>
      make_client_;
  const base::RepeatingCallback<void(const std::string&)> print_;
  // Null until FirstTaskRun creates it.
  base::RefPtr<UpdateService> client_;
};

// Appends the line end and flushes, so each line appears at once even when stdout is buffered.
void PrintLine(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

// Example: x"y\z becomes "x\"y\\z", with each quote and backslash preceded by a backslash.
std::string QuoteAppId(const std::string& app_id) {
  std::string quoted = "\"";
  for (char c : app_id) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string UpdateAppsStateLine(const UpdateService::UpdateState& state) {
  std::string line = QuoteAppId(state.app_id);
  // Known states get fixed wording. Any other state falls to the default branch, which prints the
  // name from UpdateStateName or else the numeric value.
  switch (state.state) {
    case State::kCheckingForUpdates:
      return line + ": checking for updates...";
    case State::kUpdateAvailable:
      return line + ": update available, version: " + state.next_version;
    case State::kDownloading:
      return line + ": downloading update, downloaded bytes: " +
             std::to_string(state.downloaded_bytes) +
             ", total bytes: " + std::to_string(state.total_bytes);
    case State::kDecompressing:
      return line + ": decompressing update...";
    case State::kPatching:
      return line + ": applying patches...";
    case State::kInstalling:
      // The progress is printed as an int; an unset value prints -1, as the tests expect.
      return line + ": installing update: " +
             std::to_string(static_cast<int>(state.install_progress));
    case State::kUpdated:
      return line + ": updated version: " + state.next_version;
    case State::kNoUpdate:
      return line + ": up-to-date.";
    case State::kUpdateError:
      return line + ": update failed" +
             ", error code: " + std::to_string(state.error_code) +
             ", extra code: " + std::to_string(state.extra_code1);
    default: {
      const std::optional<std::string_view> name = UpdateStateName(state.state);
      line += ": update state: ";
      line += name ? std::string(*name)
                   : std::to_string(static_cast<int>(state.state));
      return line;
    }
  }
}

std::string UpdateAppsCompletionLine(const std::string& app_id,
                                     UpdateService::Result result) {
  std::string line = QuoteAppId(app_id);
  if (result == UpdateService::Result::kSuccess) {
    return line + ": update completed successfully";
  }
  // A result without a name prints its number instead; for example, 99 gives "Unknown
  // UpdateService_Result value: 99".
  const std::optional<std::string_view> name = ResultName(result);
  line += ": update failed, result = ";
  line += name ? std::string(*name)
               : "Unknown UpdateService_Result value: " +
                     std::to_string(static_cast<int32_t>(result));
  return line;
}

base::RefPtr<App> MakeAppUpdateAppsForTesting(
    UpdaterScope scope,
    base::RepeatingCallback<base::RefPtr<UpdateService>(UpdaterScope)>
        make_client,
    base::RepeatingCallback<void(const std::string&)> print) {
  return base::MakeRefCounted<AppUpdateApps>(scope, std::move(make_client),
                                             std::move(print));
}

// Production factory: it opens a console, makes a real proxy for the scope with a zero TimeDelta,
// and prints to stdout.
base::RefPtr<App> MakeAppUpdateApps() {
  return base::MakeRefCounted<AppUpdateApps>(
      /*open_console=*/true, base::BindRepeating([](UpdaterScope scope) {
        return MakeUpdateServiceProxy(scope, base::TimeDelta());
      }),
      base::BindRepeating(&PrintLine));
}

}  // namespace updater
