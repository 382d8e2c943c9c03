/*
 * Checks how switches pick a mode and a logged switch, and drives RunUpdaterProcess through a
 * recording fake of UpdaterProcess to pin down the order of start-up and teardown.
 * RecordingProcess appends a name to its calls list for each piece it is asked to do and returns
 * fixed values. A real single-thread executor lets FakeApp instances run, record themselves and
 * end with a chosen code. Each expected call list is kUntilStartEvent, which every run passes
 * through, followed by the branch its mode takes.
 */
#include "updater/app/updater_main.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/string_util.h"
#include "base/task/single_thread_executor.h"
#include "base/utf_string_conversions.h"
#include "gtest/gtest.h"
#include "updater/constants.h"

namespace updater {
namespace {

// Each row checks both functions on one command line. The logged switch follows its own set and
// order, so it can differ from the mode: "--handoff=x --server" selects kInstall yet logs server,
// and "--net-worker" selects no mode yet is still logged.
TEST(SelectModeTest, FirstMatchingSwitchWins) {
  struct Case {
    const wchar_t* switches;
    Mode mode;
    const char* logged_switch;
  };
  const Case kCases[] = {
      {L"", Mode::kNone, ""},
      {L"--foo", Mode::kNone, ""},
      {L"--test --server --crash-handler", Mode::kTest, "crash-handler"},
      {L"--crash-handler --server", Mode::kCrashHandler, "crash-handler"},
      {L"--force-install --install=x", Mode::kForceInstall, "install"},
      {L"--force-install", Mode::kForceInstall, ""},
      {L"--install=x --server", Mode::kInstall, "install"},
      {L"--handoff=x --server", Mode::kInstall, "server"},
      {L"--server --update", Mode::kServer, "server"},
      {L"--update --update-apps", Mode::kUpdate, "update"},
      {L"--update-apps", Mode::kUpdateApps, ""},
      {L"--windows-service --healthcheck", Mode::kWindowsService,
       "windows-service"},
      {L"--healthcheck --uninstall", Mode::kHealthCheck, "uninstall"},
      {L"--uninstall --uninstall-self", Mode::kUninstall, "uninstall-self"},
      {L"--uninstall-if-unused", Mode::kUninstall, "uninstall-if-unused"},
      {L"--uninstall-self --recover", Mode::kUninstallSelf, "recover"},
      {L"--recover --wake", Mode::kRecover, "recover"},
      {L"--browser-version", Mode::kRecover, "recover"},
      {L"--wake --wake-all", Mode::kWake, "wake"},
      {L"--wake-all --patch-worker", Mode::kWakeAll, "wake-all"},
      {L"--patch-worker --unzip-worker", Mode::kPatchWorker, "unzip-worker"},
      {L"--unzip-worker", Mode::kUnzipWorker, "unzip-worker"},
      {L"--net-worker", Mode::kNone, "net-worker"},
  };
  for (const Case& c : kCases) {
    const base::CommandLine command_line = base::CommandLine::FromString(
        std::wstring(L"updater.exe ") + c.switches);
    EXPECT_EQ(SelectMode(command_line), c.mode) << base::WideToUtf8(c.switches);
    EXPECT_EQ(ModeSwitchForLog(command_line), c.logged_switch)
        << base::WideToUtf8(c.switches);
  }
}

// A mode that records that it ran and ends with a given code.
class FakeApp : public App {
 public:
  // calls points at the RecordingProcess's own list, so the mode's run lands in the same sequence
  // as the start-up and teardown steps around it.
  FakeApp(std::vector<std::string>* calls, std::string name, int32_t code)
      : App(UpdaterScope::kUser),
        calls_(calls),
        name_(std::move(name)),
        code_(code) {}

 private:
  // Private because instances are made with base::MakeRefCounted and released through
  // base::RefPtr.
  ~FakeApp() override = default;
  // Recording first and then calling Shutdown with code_ puts "Run <name>" between the start-up
  // and teardown steps. It also makes code_ the value RunUpdaterProcess returns when this is the
  // last mode run, as the install and recover cases check.
  void FirstTaskRun() override {
    calls_->push_back("Run " + name_);
    Shutdown(code_);
  }

  std::vector<std::string>* const calls_;
  const std::string name_;
  const int32_t code_;
};

// Records every piece that start-up calls; the executor is real, so that a
// mode can run.
class RecordingProcess : public UpdaterProcess {
 public:
  // ReadCommandLine hands this out by reference, so any switch that start-up adds or removes stays
  // visible to the test afterwards.
  explicit RecordingProcess(const wchar_t* switches)
      : command_line_(base::CommandLine::FromString(
            std::wstring(L"updater.exe ") + switches)) {}

  std::vector<std::string> calls;
  base::CommandLine command_line_;
  // When true, InitializeCom reports failure and the COM failure branch is taken.
  bool com_fails = false;
  // Exit code each mode's FakeApp ends with. A mode missing from the map gets 0, because
  // operator[] inserts a default.
  std::map<Mode, int32_t> app_results;

  void HardenProcess() override { calls.push_back("HardenProcess"); }
  void NameMainThread() override { calls.push_back("NameMainThread"); }
  base::CommandLine& ReadCommandLine() override {
    calls.push_back("ReadCommandLine");
    return command_line_;
  }
  UpdaterScope DecideScope(const base::CommandLine&) override {
    calls.push_back("DecideScope");
    return UpdaterScope::kUser;
  }
  void InitializeLogging(UpdaterScope) override {
    calls.push_back("InitializeLogging");
  }
  void InitializeHistory(UpdaterScope) override {
    calls.push_back("InitializeHistory");
  }
  // 4 stands as the parent's id so that WriteStartEvent can check RunUpdaterProcess passes it
  // through unchanged.
  uint32_t LogProcessFacts(const base::CommandLine&) override {
    calls.push_back("LogProcessFacts");
    return 4;
  }
  void ApplyProcessSafeguards() override {
    calls.push_back("ApplyProcessSafeguards");
  }
  void WriteStartEvent(const std::string& event_id, const base::CommandLine&,
                       UpdaterScope, uint32_t parent_pid) override {
    calls.push_back("WriteStartEvent");
    // Kept so WriteEndEvent can check that the same event id closes the run.
    start_id_ = event_id;
    EXPECT_EQ(parent_pid, 4u);
  }
  // RunUpdaterProcess must return this 3 unchanged in the crash handler test.
  int32_t RunCrashHandler(UpdaterScope) override {
    calls.push_back("RunCrashHandler");
    return 3;
  }
  void StartCrashReporting(UpdaterScope) override {
    calls.push_back("StartCrashReporting");
  }
  void StartThreadPool() override { calls.push_back("StartThreadPool"); }
  void StopThreadPool() override { calls.push_back("StopThreadPool"); }
  bool InitializeCom() override {
    calls.push_back("InitializeCom");
    return !com_fails;
  }
  void UninitializeCom() override { calls.push_back("UninitializeCom"); }
  void ConfigureProcessForCom() override {
    calls.push_back("ConfigureProcessForCom");
  }
  // Aborts instead of recording: no expected list contains a crash, so reaching it ends the whole
  // test binary.
  [[noreturn]] void CrashNow() override { std::abort(); }
  void StartIpc() override { calls.push_back("StartIpc"); }
  void StopIpc() override { calls.push_back("StopIpc"); }
  // A real executor so that FakeApp's first task can actually run; it is destroyed in
  // DestroyMainExecutor, at the point teardown records.
  void CreateMainExecutor() override {
    calls.push_back("CreateMainExecutor");
    executor_ = std::make_unique<base::SingleThreadExecutor>();
  }
  void DestroyMainExecutor() override {
    calls.push_back("DestroyMainExecutor");
    executor_.reset();
  }
  // Not recorded itself; only the app's run shows up in calls. A mode that builds no app, such as
  // health check or Windows service, therefore shows no Run step. Modes other than install and
  // recover share the name other.
  base::RefPtr<App> MakeApp(Mode mode, const base::CommandLine&) override {
    const std::string name = mode == Mode::kInstall   ? "install"
                             : mode == Mode::kRecover ? "recover"
                                                      : "other";
    return base::MakeRefCounted<FakeApp>(&calls, name, app_results[mode]);
  }
  // This 5 becomes the exit code in the windows-service case.
  int32_t RunWindowsService() override {
    calls.push_back("RunWindowsService");
    return 5;
  }
  // The exit code is part of the recorded string, so each expected list also checks the code
  // handed to the end event.
  void WriteEndEvent(const std::string& event_id, int32_t exit_code) override {
    calls.push_back("WriteEndEvent " + std::to_string(exit_code));
    EXPECT_EQ(event_id, start_id_);
  }

 private:
  std::string start_id_;
  std::unique_ptr<base::SingleThreadExecutor> executor_;
};

// The nine steps every run takes, in this order, before it branches on the mode.
const std::vector<std::string> kUntilStartEvent = {
    "HardenProcess",   "NameMainThread",         "ReadCommandLine",
    "DecideScope",     "InitializeLogging",      "InitializeHistory",
    "LogProcessFacts", "ApplyProcessSafeguards", "WriteStartEvent"};

std::vector<std::string> Then(std::vector<std::string> more) {
  std::vector<std::string> all = kUntilStartEvent;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

// Crash reporting, thread pool, COM, IPC and executor come up first, then the mode's own steps
// run. Teardown follows in reverse order, and the end event carries exit_code.
std::vector<std::string> WithServices(std::vector<std::string> mode,
                                      int32_t exit_code) {
  std::vector<std::string> all =
      Then({"StartCrashReporting", "StartThreadPool", "InitializeCom",
            "ConfigureProcessForCom", "StartIpc", "CreateMainExecutor"});
  all.insert(all.end(), mode.begin(), mode.end());
  for (const char* step : {"DestroyMainExecutor", "StopIpc", "UninitializeCom",
                           "StopThreadPool"}) {
    all.push_back(step);
  }
  all.push_back("WriteEndEvent " + std::to_string(exit_code));
  return all;
}

TEST(RunUpdaterProcessTest, StartsAndStopsInOrder) {
  struct Case {
    const wchar_t* switches;
    std::map<Mode, int32_t> app_results;
    int32_t exit_code;
    std::vector<std::string> calls;
  };
  // Test mode skips every service and ends with 0 right after the start event. An unknown switch
  // still starts and stops all services, and 75009 is kErrorUnknownCommandLine's value. In
  // "--server --install=x", install wins because it is looked for before server. Force-install
  // runs recover first. Install follows only with a recover result of 0 and an install or handoff
  // switch present, and install's 6 becomes the exit code. A recover result of 2 ends the run with
  // 2 and skips install.
  const Case kCases[] = {
      {L"--test --server", {}, 0, Then({"WriteEndEvent 0"})},
      {L"--foo", {}, kErrorUnknownCommandLine, WithServices({}, 75009)},
      {L"--healthcheck", {}, 0, WithServices({}, 0)},
      {L"--windows-service", {}, 5, WithServices({"RunWindowsService"}, 5)},
      {L"--server --install=x",
       {{Mode::kInstall, 9}},
       9,
       WithServices({"Run install"}, 9)},
      {L"--force-install",
       {{Mode::kRecover, 0}},
       0,
       WithServices({"Run recover"}, 0)},
      {L"--force-install --handoff=x",
       {{Mode::kRecover, 0}, {Mode::kInstall, 6}},
       6,
       WithServices({"Run recover", "Run install"}, 6)},
      {L"--force-install --install=x",
       {{Mode::kRecover, 2}},
       2,
       WithServices({"Run recover"}, 2)},
  };
  // A fresh process per row keeps calls and the command line from leaking between cases.
  for (const Case& c : kCases) {
    RecordingProcess process(c.switches);
    process.app_results = c.app_results;
    EXPECT_EQ(RunUpdaterProcess(process), c.exit_code)
        << base::WideToUtf8(c.switches);
    EXPECT_EQ(process.calls, c.calls) << base::WideToUtf8(c.switches);
  }
}

// A COM failure skips ConfigureProcessForCom, IPC, the executor and the mode, yet UninitializeCom
// and StopThreadPool still run. 75008 is kErrorComInitializationFailed's value.
TEST(RunUpdaterProcessTest, ComFailureSkipsTheModeAndStillEnds) {
  RecordingProcess process(L"--server");
  process.com_fails = true;
  EXPECT_EQ(RunUpdaterProcess(process), kErrorComInitializationFailed);
  EXPECT_EQ(process.calls,
            Then({"StartCrashReporting", "StartThreadPool", "InitializeCom",
                  "UninitializeCom", "StopThreadPool", "WriteEndEvent 75008"}));
}

// The crash handler runs before any service starts and its code is returned as is. Logging is then
// opened a second time after the logging module switch has been removed from the shared command
// line. StartCrashReporting never runs.
TEST(RunUpdaterProcessTest,
     CrashHandlerRunsAloneAndReopensLoggingWithoutVmodule) {
  RecordingProcess process(L"--crash-handler --server");
  EXPECT_EQ(RunUpdaterProcess(process), 3);
  EXPECT_EQ(process.calls,
            Then({"RunCrashHandler", "InitializeLogging", "WriteEndEvent 3"}));
  EXPECT_FALSE(process.command_line_.HasSwitch(kLoggingModuleSwitch));
}

// Given values win: argv size 4 is the program plus the three given switches, so nothing was
// appended. With neither switch given, start-up adds both, using the default module value.
TEST(RunUpdaterProcessTest, LoggingSwitchesAreAddedOnlyWhenAbsent) {
  RecordingProcess given(L"--test --vmodule=x=1 --enable-logging");
  RunUpdaterProcess(given);
  EXPECT_EQ(given.command_line_.GetSwitchValueUtf8(kLoggingModuleSwitch),
            "x=1");
  EXPECT_EQ(given.command_line_.argv().size(), 4u);

  RecordingProcess absent(L"--test");
  RunUpdaterProcess(absent);
  EXPECT_TRUE(absent.command_line_.HasSwitch(kEnableLoggingSwitch));
  EXPECT_EQ(absent.command_line_.GetSwitchValueUtf8(kLoggingModuleSwitch),
            kLoggingModuleSwitchValue);
}

}  // namespace
}  // namespace updater
