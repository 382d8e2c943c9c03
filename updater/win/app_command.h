#ifndef UPDATER_WIN_APP_COMMAND_H_
#define UPDATER_WIN_APP_COMMAND_H_

// Application commands: command lines that an app registers under its
// clients key ("Commands\<command id>", value "CommandLine") with numbered
// placeholders %1 to %9. The updater loads one, checks that its program may
// run in the scope, fills the placeholders with texts that a caller gives,
// runs it hidden, collects what it writes to standard output and error, and
// records the run in the event history.
//
// The format comes from the registry, which only the app's installer may
// write; the substitutions come from callers and are outside input. Each
// substitution ends up inside one argument, quoted so that the program
// reads it back as it was: it never changes the program or the number and
// order of the arguments. Texts that quoting cannot carry are refused
// (E_INVALIDARG): a NUL (it would cut the command line), and, for a program
// that is a command interpreter (cmd.exe, a .bat or .cmd file), any
// character that the interpreter acts on.
//
// Results are HRESULTs: E_INVALIDARG, E_UNEXPECTED, a registry error as
// HRESULT_FROM_WIN32, kErrorAppCommandLaunchFailed and
// kErrorAppCommandTimedOut.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/atomic_ref_count.h"
#include "base/files/file_path.h"
#include "base/memory/ref_ptr.h"
#include "base/process/process.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/time/time.h"
#include "updater/util/updater_scope.h"
#include "updater/util/win_util.h"

namespace updater {

class AppCommandEndEvent;

// The process could not be started.
inline constexpr HRESULT kErrorAppCommandLaunchFailed =
    static_cast<HRESULT>(0x80040901);
// The process did not end within the time limit (it is left running).
inline constexpr HRESULT kErrorAppCommandTimedOut =
    static_cast<HRESULT>(0x80040904);

// The time limit of a run: `AppCommandRunner::kTimeLimit`, from a file of
// its own (app_command_time_limit.cc) that test programs replace at link
// time.
base::TimeDelta AppCommandTimeLimit();

// One loaded command. Shared by its caller and a run in progress, so the
// caller may drop it while the process still runs.
class AppCommandRunner {
 public:
  static constexpr base::TimeDelta kTimeLimit =
      base::TimeDelta::FromMinutes(15);

  AppCommandRunner(const AppCommandRunner&) = delete;
  AppCommandRunner& operator=(const AppCommandRunner&) = delete;

  // Loads `command_id` of `app_id`. In the system scope the legacy form (a
  // "cmd" value beside "pv" and "name" in the app's clients key) is taken
  // for old apps of the maker; loading never launches anything.
  static HResultOr<base::RefPtr<AppCommandRunner>> LoadFromRegistry(
      UpdaterScope scope, const std::wstring& app_id,
      const std::wstring& command_id);

  // Starts the command with `substitutions` for %1..%9 and blocks until it
  // has started or failed to start. On S_OK `process` holds a handle to
  // it; the output and the end are collected by a pool task.
  HRESULT Run(const std::vector<std::wstring>& substitutions,
              base::Process& process);

  // True when the last run has completed (ended, timed out or failed to
  // start) within `wait`; zero only polls.
  bool TimedWait(base::TimeDelta wait);

  // What the last run wrote so far (bytes, read as UTF-8 by callers).
  std::string GetOutput();

  const base::FilePath& executable() const { return executable_; }
  const std::vector<std::wstring>& parameters() const { return parameters_; }

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 private:
  struct LaunchRecord;

  explicit AppCommandRunner(std::wstring app_id);
  ~AppCommandRunner();

  // On the pool: runs `command_line`, then completes the run.
  void LaunchAndWait(const std::wstring& command_line,
                     base::RefPtr<LaunchRecord> record,
                     base::TimeDelta time_limit, AppCommandEndEvent end);

  const std::wstring app_id_;
  base::FilePath executable_;
  std::vector<std::wstring> parameters_;
  base::WaitableEvent completion_event_;
  base::Lock lock_;
  std::string output_;  // Guarded by `lock_`.
  mutable base::AtomicRefCount ref_count_;
};

// The runners of the app's commands that are marked "AutoRunOnOSUpgrade"
// and load; the others are skipped silently.
std::vector<base::RefPtr<AppCommandRunner>> LoadAutoRunOnOsUpgradeAppCommands(
    UpdaterScope scope, const std::wstring& app_id);

// Splits `format` as CommandLineToArgvW does into the program and its
// parameters. The program must be absolute and, in the system scope, lie
// inside a program-files folder.
HRESULT GetAppCommandFormatComponents(UpdaterScope scope,
                                      const std::wstring& format,
                                      base::FilePath& executable,
                                      std::vector<std::wstring>& parameters);

// `parameter` with %1..%9 replaced by `substitutions` and "%%" by "%";
// nothing for any other "%", a placeholder without a substitution, or a
// substitution that holds a NUL.
std::optional<std::wstring> FormatParameter(
    const std::wstring& parameter,
    const std::vector<std::wstring>& substitutions);

// Every parameter formatted and quoted as needed, joined by spaces; nothing
// when one cannot be formatted.
std::optional<std::wstring> FormatAppCommandLine(
    const std::vector<std::wstring>& parameters,
    const std::vector<std::wstring>& substitutions);

}  // namespace updater

#endif  // UPDATER_WIN_APP_COMMAND_H_
