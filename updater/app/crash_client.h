#ifndef UPDATER_APP_CRASH_CLIENT_H_
#define UPDATER_APP_CRASH_CLIENT_H_

// The client side of crash reporting in every updater process but the
// handler: starting the crash handler process (crash_handler.h), opening
// the crash database, routing dumps to the handler, logging the reports
// that earlier crashes left, and switching uploads on when the user
// consented.
//
// Everything here runs on the main thread during start-up, but for the
// handler's watcher thread.

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "updater/app/crash_database.h"
#include "updater/util/updater_scope.h"

namespace updater {

inline constexpr char kCrashProductName[] = "TarveluneUpdater";
inline constexpr char kMonitorSelfSwitch[] = "monitor-self";
inline constexpr char kMonitorSelfArgumentSwitch[] = "monitor-self-argument";

// The mode's arguments of the handler's command line, in order, each
// "--name" or "--name=value": "crash-handler", "system" in the system
// scope, and with "monitor-self" on `current`, "monitor-self" and (system
// scope) "monitor-self-argument=--system".
std::vector<std::string> CrashHandlerArguments(
    UpdaterScope scope, const base::CommandLine& current);

// Consent to uploads, first match: the tag's usage-stats attribute is true;
// the environment variable's value is exactly "1"; `any_app_consents`.
bool IsCrashUploadConsented(std::optional<bool> tag_usage_stats,
                            const std::optional<std::string>& environment_value,
                            const std::function<bool()>& any_app_consents);

// Starts the handler for this process and waits until it is ready; at most
// once per process. Logs "Crash handler launched and ready." at verbose
// level 1 on success, else "Failed to start handler.". Once started, a
// thread of its own starts the handler again whenever it ends before this
// process does.
void StartCrashHandler(UpdaterScope scope, const std::string& version);

// Whether `previous`, the unhandled-exception filter that ours replaced,
// is someone else's. The C run time installs one of its own before `main`
// in every process; only another one is worth an operator's attention.
bool IsForeignExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER previous);

class CrashClient {
 public:
  static CrashClient& Get();

  // At most once per process. Opens the database, installs the dump hook
  // and the exception filter, logs earlier reports and records consent.
  bool Initialize(UpdaterScope scope);

  // The open database; null until Initialize succeeded.
  CrashReportDatabase* database() { return database_ ? &*database_ : nullptr; }

 private:
  CrashClient() = default;

  bool initialized_ = false;
  std::optional<CrashReportDatabase> database_;
};

// Logs the reports of `database` as CrashClient::Initialize does: at most
// the 5 newest completed ones, then every pending one.
void LogCrashReports(const CrashReportDatabase& database);

}  // namespace updater

#endif  // UPDATER_APP_CRASH_CLIENT_H_
