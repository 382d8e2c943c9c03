/*
 * Runs one updater process from start to exit. RunUpdaterProcess hardens the process, completes
 * the command line, decides the scope, starts logging and history, writes a start event, picks a
 * mode from the switches and runs it, then writes an end event with the exit code. Every platform
 * step goes through the UpdaterProcess interface, and DefaultUpdaterProcess supplies the real
 * ones. Modes other than test and crash handler pass through RunModeWithServices, which starts the
 * thread pool, COM, IPC and the main executor in that order and stops them in reverse. UpdaterMain
 * lets the process object be destroyed, then ends the process with TerminateProcess.
 */
#include "updater/app/updater_main.h"

#include <windows.h>

#include <cguid.h>
#include <objidl.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "base/at_exit.h"
#include "base/check.h"
#include "base/command_line.h"
#include "base/functional/bind.h"
#include "base/functional/callback_helpers.h"
#include "base/immediate_crash.h"
#include "base/logging.h"
#include "base/message_loop/message_pump_type.h"
#include "base/notreached.h"
#include "base/process/memory.h"
#include "base/process/process.h"
#include "base/system/sys_info.h"
#include "base/task/single_thread_executor.h"
#include "base/task/thread_pool/thread_pool_impl.h"
#include "base/task/thread_pool/thread_pool_instance.h"
#include "base/threading/platform_thread.h"
#include "base/threading/thread.h"
#include "base/time/time.h"
#include "base/utf_string_conversions.h"
#include "base/win/fatal_failures.h"
#include "base/win/scoped_com_initializer.h"
#include "base/win/windows_version.h"
#include "conduit/core/transport_init.h"
#include "updater/app/crash_client.h"
#include "updater/app/crash_handler.h"
#include "updater/app/crash_reporter.h"
#include "updater/app/mode_factories.h"
#include "updater/app/scope.h"
#include "updater/app/server/win/app_server_win.h"
#include "updater/constants.h"
#include "updater/event_history.h"
#include "updater/updater_version.h"
#include "updater/util/process_start.h"

namespace updater {
namespace {

// The "ipc!" I/O thread and the message-pipe support bound to it. The
// support goes first on the way out, then the thread is stopped and joined.
class IpcSupportScope {
 public:
  // The transport is configured as a broker and initialized before the I/O thread starts; the
  // support is created last because it needs that thread's task runner.
  IpcSupportScope() : io_thread_("ipc!") {
    conduit::core::TransportConfiguration configuration;
    configuration.acts_as_broker = true;
    configuration.limit1 = 1'000'000;
    configuration.limit2 = 256ull * 1024 * 1024;
    configuration.limit3 = 1024ull * 1024 * 1024;
    configuration.limit4 = 0;
    conduit::core::InitMessageTransport(configuration);
    base::Thread::Options options;
    options.message_pump_type = base::MessagePumpType::kIo;
    // A thread that cannot start stops the process here, before any support is bound to its
    // runner.
    CHECK(io_thread_.StartWithOptions(std::move(options)));
    support_.emplace(io_thread_.GetTaskRunner(), /*shutdown_policy=*/0);
  }
  IpcSupportScope(const IpcSupportScope&) = delete;
  IpcSupportScope& operator=(const IpcSupportScope&) = delete;
  ~IpcSupportScope() {
    support_.reset();
    io_thread_.Stop();
  }

 private:
  base::Thread io_thread_;
  // Optional, so it can be created after the thread starts and reset before the thread is stopped.
  std::optional<conduit::core::IpcSupportScope> support_;
};

// COM's habit of swallowing exceptions raised in server calls would hide
// crashes from crash reporting.
bool DisableComExceptionHandling() {
  // Needs COM initialized on this thread: it is only reached from ConfigureProcessForCom, after
  // InitializeCom succeeded.
  IGlobalOptions* options = nullptr;
  if (FAILED(::CoCreateInstance(CLSID_GlobalOptions, nullptr,
                                CLSCTX_INPROC_SERVER, IID_IGlobalOptions,
                                reinterpret_cast<void**>(&options)))) {
    return false;
  }
  const HRESULT hr = options->Set(COMGLB_EXCEPTION_HANDLING,
                                  COMGLB_EXCEPTION_DONOT_HANDLE_ANY);
  // The object is released whether or not Set succeeded; only Set's result decides the return
  // value.
  options->Release();
  return SUCCEEDED(hr);
}

// The pieces of a real process.
class DefaultUpdaterProcess : public UpdaterProcess {
 public:
  DefaultUpdaterProcess() = default;
  ~DefaultUpdaterProcess() override = default;

  // DLLs are searched for in System32 only; if that cannot be set, the process crashes rather than
  // run with the default search order.
  void HardenProcess() override {
    if (!::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32))
      IMMEDIATE_CRASH();
    base::MakeHeapCorruptionFatal();
    base::InstallOutOfMemoryNewHandler();
    logging::RegisterAbseilFatalHook();
  }

  void NameMainThread() override { base::SetCallingThreadName("UpdaterMain"); }

  base::CommandLine& ReadCommandLine() override {
    base::CommandLine::InitForCurrentProcess();
    base::CommandLine& command_line = *base::CommandLine::ForCurrentProcess();
    // The parsed command line is replaced by ReadProcessCommandLine's result; callers keep this
    // reference and change it (RunUpdaterProcess appends logging switches to it).
    command_line = ReadProcessCommandLine();
    return command_line;
  }

  UpdaterScope DecideScope(const base::CommandLine& command_line) override {
    return DecideUpdaterScope(command_line);
  }

  void InitializeLogging(UpdaterScope scope) override {
    InitializeUpdaterLogging(scope);
  }

  void InitializeHistory(UpdaterScope scope) override {
    InitHistoryLogging(scope);
  }

  // The parent pid is returned so that the start event can carry it.
  uint32_t LogProcessFacts(const base::CommandLine& /*command_line*/) override {
    const uint32_t parent_pid =
        base::QueryParentProcessId(::GetCurrentProcess());
    VLOG(1) << "Version: " << kUpdaterVersion << ", opt, "
            << base::GetProcessArchitectureName()
            << ", command line: " << base::WideToUtf8(::GetCommandLineW());
    const base::win::WindowsVersionInfo& os =
        base::win::WindowsVersionInfo::Instance();
    // Four unsigned numbers of up to 10 digits each, plus three dots and the terminator, need at
    // most 44 bytes, so 64 always holds them.
    char os_version[64];
    std::snprintf(os_version, sizeof(os_version), "%u.%u.%u.%u",
                  os.version_number().major, os.version_number().minor,
                  os.version_number().build, os.patch());
    // A finite uptime is logged in whole seconds (90,000,000 µs logs 90); an infinite one is
    // logged as its raw microsecond value, without dividing.
    const base::TimeDelta uptime = base::SystemUptime();
    VLOG(1) << "OS version: " << os_version
            << ", arch: " << base::GetOsArchitectureName()
            << ", System uptime (seconds): "
            << (uptime.is_inf() ? uptime.InMicroseconds()
                                : uptime.InMicroseconds() / 1'000'000)
            << ", parent pid: " << parent_pid;
    return parent_pid;
  }

  // Does nothing here; RunUpdaterProcess still calls it between logging the facts and writing the
  // start event.
  void ApplyProcessSafeguards() override {}

  void WriteStartEvent(const std::string& event_id,
                       const base::CommandLine& command_line,
                       UpdaterScope scope, uint32_t parent_pid) override {
    UpdaterProcessStartEvent event;
    event.set_event_id(event_id);
    event.SetCommandLine(base::WideToUtf8(command_line.ToCommandLineText()))
        .SetTimestamp(base::TimeNow())
        .SetUpdaterVersion(kUpdaterVersion)
        .SetScope(scope)
        .SetOsPlatform(base::GetOperatingSystemName())
        .SetOsArchitecture(base::GetOsArchitectureName())
        .SetUpdaterArchitecture(base::GetProcessArchitectureName())
        .SetParentPid(static_cast<int32_t>(parent_pid));
    event.Write();
  }

  int32_t RunCrashHandler(UpdaterScope /*scope*/) override {
    return CrashHandlerMain(*base::CommandLine::ForCurrentProcess());
  }

  // The crash handler is started before the client is initialized; if the client cannot
  // initialize, no crash keys are set.
  void StartCrashReporting(UpdaterScope scope) override {
    StartCrashHandler(scope, kUpdaterVersion);
    if (!CrashClient::Get().Initialize(scope)) {
      VLOG(1) << "Crash reporting is not available.";
      return;
    }
    InitializeCrashKeys();
    const base::CommandLine& command_line =
        *base::CommandLine::ForCurrentProcess();
    // argv()[0] is the program's path, so only the switches and arguments become crash keys.
    SetSwitchCrashKeys(std::vector<std::wstring>(
        command_line.argv().begin() + 1, command_line.argv().end()));
    VLOG(1) << "Crash reporting initialized.";
  }

  void StartThreadPool() override {
    updater::StartThreadPool("updater");
    // The shutdown is stored, not run: StopThreadPool runs it, which shuts the pool down, joins
    // its workers and clears the global pointer.
    thread_pool_stop_.Replace(base::BindOnce([] {
      base::GetGlobalThreadPool()->Shutdown();
      base::GetGlobalThreadPool()->JoinForTesting();
      base::SetGlobalThreadPool(nullptr);
    }));
  }

  void StopThreadPool() override { thread_pool_stop_.RunNow(); }

  // On failure the HRESULT goes into the last error so that the caller's PLOG reports it; com_
  // stays set until the caller's UninitializeCom resets it.
  bool InitializeCom() override {
    com_.emplace(base::win::ComInitializer::kMTA);
    if (com_->Succeeded()) return true;
    ::SetLastError(static_cast<DWORD>(com_->hr()));
    return false;
  }

  void UninitializeCom() override { com_.reset(); }

  void ConfigureProcessForCom() override {
    // Failing to turn off COM's exception handling is fatal.
    if (!DisableComExceptionHandling()) IMMEDIATE_CRASH();
    base::win::InstallCrtFailureHandlers();
  }

  [[noreturn]] void CrashNow() override { IMMEDIATE_CRASH(); }

  void StartIpc() override { ipc_ = std::make_unique<IpcSupportScope>(); }
  void StopIpc() override { ipc_.reset(); }

  void CreateMainExecutor() override {
    executor_ = std::make_unique<base::SingleThreadExecutor>(
        base::MessagePumpType::kDefault, /*is_main_thread=*/true);
  }
  void DestroyMainExecutor() override { executor_.reset(); }

  // Only modes that run an App reach this; kForceInstall, kWindowsService, kHealthCheck, kNone,
  // kTest and kCrashHandler are handled by the callers, and anything else hits NOTREACHED.
  base::RefPtr<App> MakeApp(Mode mode,
                            const base::CommandLine& command_line) override {
    switch (mode) {
      case Mode::kInstall:
        // The install is silent exactly when the silent switch is on the command line.
        return MakeAppInstall(command_line.HasSwitch(kSilentSwitch));
      case Mode::kServer:
        return MakeAppServerWin();
      case Mode::kUpdate:
        return MakeAppUpdate();
      case Mode::kUpdateApps:
        return MakeAppUpdateApps();
      case Mode::kUninstall:
        return MakeAppUninstall();
      case Mode::kUninstallSelf:
        return MakeAppUninstallSelf();
      case Mode::kRecover:
        return MakeAppRecover();
      case Mode::kWake:
        return MakeAppWake();
      case Mode::kWakeAll:
        return MakeAppWakeAll();
      case Mode::kPatchWorker:
        return MakeAppPatchWorker();
      case Mode::kUnzipWorker:
        return MakeAppUnzipWorker();
      default:
        break;
    }
    NOTREACHED();
    return nullptr;
  }

  int32_t RunWindowsService() override { return RunWindowsServiceMode(); }

  void WriteEndEvent(const std::string& event_id, int32_t exit_code) override {
    UpdaterProcessEndEvent event;
    event.set_event_id(event_id);
    event.SetExitCode(exit_code);
    event.Write();
  }

 private:
  base::ClosureOnScopeExit thread_pool_stop_;
  std::optional<base::win::ComInitializer> com_;
  std::unique_ptr<IpcSupportScope> ipc_;
  std::unique_ptr<base::SingleThreadExecutor> executor_;
};

int32_t RunApp(UpdaterProcess& process, Mode mode,
               const base::CommandLine& command_line) {
  // The reference keeps the app alive for the whole of Run.
  base::RefPtr<App> app = process.MakeApp(mode, command_line);
  return app->Run();
}

// Steps 20 to 28 of a mode other than "test" and "crash-handler".
int32_t RunModeWithServices(UpdaterProcess& process, Mode mode,
                            const base::CommandLine& command_line) {
  // The pool starts before COM. If COM fails, only what was started is undone, and IPC and the
  // executor are never started.
  process.StartThreadPool();
  if (!process.InitializeCom()) {
    PLOG(ERROR) << "Failed to initialize COM";
    process.UninitializeCom();
    process.StopThreadPool();
    return kErrorComInitializationFailed;
  }
  process.ConfigureProcessForCom();
  // The forced crash comes after crash reporting (started by the caller) and COM's configuration
  // are in place.
  if (command_line.HasSwitch(kCrashMeSwitch)) process.CrashNow();
  process.StartIpc();
  process.CreateMainExecutor();

  int32_t exit_code = kErrorUnknownCommandLine;
  switch (mode) {
    // Recovery runs first; install follows only if recovery returned 0 and an install or handoff
    // switch is present. For "--force-install --install", recovery runs and then install; a
    // recovery returning 5 skips install and 5 is returned.
    case Mode::kForceInstall:
      exit_code = RunApp(process, Mode::kRecover, command_line);
      if (exit_code == 0 && (command_line.HasSwitch(kInstallSwitch) ||
                             command_line.HasSwitch(kHandoffSwitch))) {
        exit_code = RunApp(process, Mode::kInstall, command_line);
      }
      break;
    case Mode::kWindowsService:
      exit_code = process.RunWindowsService();
      break;
    case Mode::kHealthCheck:
      // The health check starts every service and then reports success without running an app.
      exit_code = kErrorOk;
      break;
    case Mode::kNone:
      VLOG(1) << "Unknown command line switch.";
      exit_code = kErrorUnknownCommandLine;
      break;
    default:
      exit_code = RunApp(process, mode, command_line);
      break;
  }

  // Everything is stopped in the reverse of its start order.
  process.DestroyMainExecutor();
  process.StopIpc();
  process.UninitializeCom();
  process.StopThreadPool();
  return exit_code;
}

}  // namespace

// The first switch found in this order wins: "--server --update-apps" selects kServer. Both
// install and handoff map to kInstall, and both recover and browser-version map to kRecover.
Mode SelectMode(const base::CommandLine& command_line) {
  struct Entry {
    const char* switch_name;
    Mode mode;
  };
  static constexpr Entry kOrder[] = {
      {kTestSwitch, Mode::kTest},
      {kCrashHandlerSwitch, Mode::kCrashHandler},
      {kForceInstallSwitch, Mode::kForceInstall},
      {kInstallSwitch, Mode::kInstall},
      {kHandoffSwitch, Mode::kInstall},
      {kServerSwitch, Mode::kServer},
      {kUpdateSwitch, Mode::kUpdate},
      {kUpdateAppsSwitch, Mode::kUpdateApps},
      {kWindowsServiceSwitch, Mode::kWindowsService},
      {kHealthCheckSwitch, Mode::kHealthCheck},
      {kUninstallSwitch, Mode::kUninstall},
      {kUninstallIfUnusedSwitch, Mode::kUninstall},
      {kUninstallSelfSwitch, Mode::kUninstallSelf},
      {kRecoverSwitch, Mode::kRecover},
      {kBrowserVersionSwitch, Mode::kRecover},
      {kWakeSwitch, Mode::kWake},
      {kWakeAllSwitch, Mode::kWakeAll},
      {kPatchWorkerSwitch, Mode::kPatchWorker},
      {kUnzipWorkerSwitch, Mode::kUnzipWorker},
  };
  for (const Entry& entry : kOrder) {
    if (command_line.HasSwitch(entry.switch_name)) return entry.mode;
  }
  return Mode::kNone;
}

// This order only chooses the switch named in the final log line. It returns an empty view when no
// listed switch is present.
std::string_view ModeSwitchForLog(const base::CommandLine& command_line) {
  static constexpr const char* kOrder[] = {
      kWindowsServiceSwitch,
      kCrashHandlerSwitch,
      kInstallSwitch,
      kRecoverSwitch,
      kServerSwitch,
      kTestSwitch,
      kUninstallIfUnusedSwitch,
      kUninstallSelfSwitch,
      kUninstallSwitch,
      kUpdateSwitch,
      kWakeSwitch,
      kWakeAllSwitch,
      kHealthCheckSwitch,
      kHandoffSwitch,
      kNetWorkerSwitch,
      kUnzipWorkerSwitch,
      kPatchWorkerSwitch,
  };
  for (const char* name : kOrder) {
    if (command_line.HasSwitch(name)) return name;
  }
  // The browser-version switch is logged as recover, matching SelectMode.
  if (command_line.HasSwitch(kBrowserVersionSwitch)) return kRecoverSwitch;
  return {};
}

int32_t RunUpdaterProcess(UpdaterProcess& process) {
  process.HardenProcess();
  process.NameMainThread();
  base::ExitCallbackRegistry at_exit;

  base::CommandLine& command_line = process.ReadCommandLine();
  // Logging switches are added only when absent, so values given on the command line are kept;
  // this happens before scope and logging are set up.
  if (!command_line.HasSwitch(kEnableLoggingSwitch))
    command_line.AppendSwitch(kEnableLoggingSwitch);
  if (!command_line.HasSwitch(kLoggingModuleSwitch)) {
    command_line.AppendSwitchWithUtf8Value(kLoggingModuleSwitch,
                                           kLoggingModuleSwitchValue);
  }

  const UpdaterScope scope = process.DecideScope(command_line);
  process.InitializeLogging(scope);
  process.InitializeHistory(scope);
  const uint32_t parent_pid = process.LogProcessFacts(command_line);
  process.ApplyProcessSafeguards();
  // One id links this run's start and end events in the history.
  const std::string event_id = NextHistoryEventId();
  process.WriteStartEvent(event_id, command_line, scope, parent_pid);

  const Mode mode = SelectMode(command_line);
  int32_t exit_code = kErrorOk;
  // Test mode starts no services and returns success, so only the start and end events are
  // written.
  if (mode == Mode::kTest) {
    exit_code = kErrorOk;
  } else if (mode == Mode::kCrashHandler) {
    exit_code = process.RunCrashHandler(scope);
    // After the crash handler returns, the logging-module switch is removed and logging is
    // initialized again for the same scope.
    command_line.RemoveSwitch(kLoggingModuleSwitch);
    process.InitializeLogging(scope);
  } else {
    // Crash reporting starts before any service, so failures while they start are covered.
    process.StartCrashReporting(scope);
    exit_code = RunModeWithServices(process, mode, command_line);
  }

  process.WriteEndEvent(event_id, exit_code);
  VLOG(1) << "UpdaterMain"
          << " (--" << ModeSwitchForLog(command_line) << ")"
          << " returned " << exit_code << ".";
  // The exit callbacks run here, while the process object and its members are still alive.
  base::ExitCallbackRegistry::RunCallbacksNow();
  return exit_code;
}

int32_t UpdaterMain(int /*argc*/, const wchar_t* const* /*argv*/) {
  int32_t exit_code = 0;
  {
    DefaultUpdaterProcess process;
    exit_code = RunUpdaterProcess(process);
  }
  ::SetLastError(ERROR_SUCCESS);
  const BOOL terminated =
      ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(exit_code));
  // Only reached when the process could not end itself: keep what a crash
  // dump should show.
  volatile uint32_t record[5] = {0xDEADBECF, static_cast<uint32_t>(exit_code),
                                 static_cast<uint32_t>(terminated),
                                 ::GetLastError(), 0xDEADBEDF};
  (void)record;
  // Only reached when TerminateProcess failed; the exit code is still returned to the caller.
  return exit_code;
}

}  // namespace updater
