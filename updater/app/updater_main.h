#ifndef UPDATER_APP_UPDATER_MAIN_H_
#define UPDATER_APP_UPDATER_MAIN_H_

// The whole life of an updater process: harden it, fix the command line
// and the logging switches, decide the scope, open the log and the history,
// bring up crash reporting, the thread pool, COM, the message pipes and the
// main thread's executor, run exactly one mode, and tear everything down in
// reverse order.
//
// RunUpdaterProcess holds the order; UpdaterProcess is the set of pieces it
// calls, so that the order can be watched with a recording fake.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/command_line.h"
#include "base/memory/ref_ptr.h"
#include "updater/app/app.h"
#include "updater/util/updater_scope.h"

namespace updater {

// The modes, in the order in which their switches are looked for.
enum class Mode : int32_t {
  kNone = 0,
  kTest,
  kCrashHandler,
  kForceInstall,
  kInstall,  // "install" or "handoff"
  kServer,
  kUpdate,
  kUpdateApps,
  kWindowsService,
  kHealthCheck,
  kUninstall,  // "uninstall" or "uninstall-if-unused"
  kUninstallSelf,
  kRecover,  // "recover" or "browser-version"
  kWake,
  kWakeAll,
  kPatchWorker,
  kUnzipWorker,
};

// The mode of the first switch found; kNone when there is none.
Mode SelectMode(const base::CommandLine& command_line);

// The switch named in the process's last log line; empty when none of the
// switches that line knows is present.
std::string_view ModeSwitchForLog(const base::CommandLine& command_line);

// The pieces that start-up calls, in the order it calls them.
class UpdaterProcess {
 public:
  virtual ~UpdaterProcess() = default;

  // DLL search path, heap, allocator and Abseil failure hooks; a failure to
  // restrict the DLL search path stops the process.
  virtual void HardenProcess() = 0;
  virtual void NameMainThread() = 0;
  // The process-wide command line, read from the system (and converted
  // from the legacy syntax); start-up changes it in place.
  virtual base::CommandLine& ReadCommandLine() = 0;
  virtual UpdaterScope DecideScope(const base::CommandLine& command_line) = 0;
  virtual void InitializeLogging(UpdaterScope scope) = 0;
  virtual void InitializeHistory(UpdaterScope scope) = 0;
  // Logs the version, the command line, the system and the parent process;
  // returns the parent's id (0 when unknown).
  virtual uint32_t LogProcessFacts(const base::CommandLine& command_line) = 0;
  virtual void ApplyProcessSafeguards() = 0;
  virtual void WriteStartEvent(const std::string& event_id,
                               const base::CommandLine& command_line,
                               UpdaterScope scope, uint32_t parent_pid) = 0;
  virtual int32_t RunCrashHandler(UpdaterScope scope) = 0;
  virtual void StartCrashReporting(UpdaterScope scope) = 0;
  virtual void StartThreadPool() = 0;
  virtual void StopThreadPool() = 0;
  // False when the main thread cannot enter the multi-threaded apartment.
  virtual bool InitializeCom() = 0;
  virtual void UninitializeCom() = 0;
  // COM's exception handling off (a failure stops the process), the C run
  // time's fatal handlers, and the UAC state logged.
  virtual void ConfigureProcessForCom() = 0;
  [[noreturn]] virtual void CrashNow() = 0;
  // The "ipc!" thread and the message-pipe system on it.
  virtual void StartIpc() = 0;
  virtual void StopIpc() = 0;
  virtual void CreateMainExecutor() = 0;
  virtual void DestroyMainExecutor() = 0;
  virtual base::RefPtr<App> MakeApp(Mode mode,
                                    const base::CommandLine& command_line) = 0;
  virtual int32_t RunWindowsService() = 0;
  virtual void WriteEndEvent(const std::string& event_id,
                             int32_t exit_code) = 0;
};

// Runs the process's life through `process` and returns the exit code.
int32_t RunUpdaterProcess(UpdaterProcess& process);

// The program's entry: both arguments are ignored in favour of the
// system's command line. Terminates the process with the exit code.
int32_t UpdaterMain(int argc, const wchar_t* const* argv);

}  // namespace updater

#endif  // UPDATER_APP_UPDATER_MAIN_H_
