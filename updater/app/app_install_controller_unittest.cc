// The install controller over the update service in this process, against
// the end-to-end tests' update server, with its progress window on the X
// display: found by its title, shot, its drawn bar measured, its buttons
// clicked and Escape typed as a person would.

#include "updater/app/app_install_controller.h"

#include <windows.h>

#include <commctrl.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/functional/bind.h"
#include "base/task/run_loop.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/single_thread_executor.h"
#include "base/utf_string_conversions.h"
#include "base/values.h"
#include "gtest/gtest.h"
#include "updater/app/test_program/update_apps_run.h"
#include "updater/constants.h"
#include "updater/e2e_test_constants.h"
#include "updater/external_constants.h"
#include "updater/ipc/update_service_proxy.h"
#include "updater/persisted_state_test_util.h"
#include "updater/util/registry_util.h"
#include "updater/win/ui/l10n_util.h"
#include "updater/win/ui/ui.h"
#include "updater/win/ui/ui_test_util.h"
#include "updater/win/ui/ui_util.h"

namespace updater {
namespace {

using State = UpdateService::UpdateState::State;
using test::FromBuildTree;

// The fixture's app whose newest release is a full package, and one the
// server does not know.
constexpr char kApp[] = "{5e2a0d41-e2e-full}";
constexpr char kUnknownApp[] = "{5e2a0d4f-e2e-unknown}";

UpdateService::UpdateState Final(State kind, int32_t error_code,
                                 const std::string& command_line = "") {
  UpdateService::UpdateState state;
  state.app_id = "{app}";
  state.state = kind;
  state.error_code = error_code;
  state.installer_cmd_line = command_line;
  return state;
}

// The completion of each final state, and the exit code it gives.
TEST(MakeCompletionInfoTest, CodesTextsAndExitCodes) {
  struct Case {
    UpdateService::UpdateState state;
    uint32_t summary_code;
    uint32_t app_code;
    std::wstring text;
    int32_t exit_code;
  } cases[] = {
      {Final(State::kUpdated, 0), 1, 1, L"Installation complete.", 0},
      {Final(State::kUpdated, 0, "C:\\app.exe"), 1, 11,
       L"Installation complete.", 0},
      {Final(State::kUpdateError, 3010), 3, 8,
       L"Installation failed. Please try again.", 3010},
      {Final(State::kUpdateError, 10), 3, 3,
       L"Installation failed. Please try again.", 10},
      {Final(State::kNoUpdate, 0), 3, 1, L"No update is available.", 0},
      {Final(State::kNotStarted, kErrorFailedToLockSetupMutex), 3, 1,
       L"Startup error: another instance of setup is currently running, "
       L"please try again later.",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state.state));
    const CompletionSummary summary = MakeCompletionInfo(c.state, "en");
    EXPECT_EQ(c.summary_code, summary.completion_code);
    EXPECT_EQ(c.text, summary.completion_text);
    ASSERT_EQ(1u, summary.apps_info.size());
    EXPECT_EQ(c.app_code, summary.apps_info[0].completion_code);
    EXPECT_EQ(c.exit_code, ExitCodeOfCompletion(summary));
  }
  // A start-up error names the updater itself, in the tag's language.
  const CompletionSummary startup =
      MakeCompletionInfo(Final(State::kNotStarted, 5), "de");
  EXPECT_EQ(kUpdaterAppId, startup.apps_info[0].app_id);
  EXPECT_EQ(0u, startup.completion_text.find(L"Startfehler: "));
  EXPECT_EQ(std::wstring::npos, startup.completion_text.find(L"$1"));
  EXPECT_EQ(MakeHelpUrl("{app}", 3010).GetSpec(),
            MakeCompletionInfo(Final(State::kUpdateError, 3010), "")
                .help_url.GetSpec());
  EXPECT_NE(std::string::npos, MakeHelpUrl("{app}", 3010)
                                   .GetSpec()
                                   .find("?product=%7Bapp%7D&error=3010"));
}

TEST(MakeCompletionInfoTest, DecidingAppIsTheOneOfHighestPriority) {
  CompletionSummary summary;
  summary.completion_code = kCompletionCodeError;
  EXPECT_EQ(kErrorCompletionWithoutApps, ExitCodeOfCompletion(summary));
  AppCompletionEntry reboot;
  reboot.completion_code = kCompletionCodeRebootNoticeOnly;
  reboot.error_code = 3010;
  AppCompletionEntry failed;
  failed.completion_code = kCompletionCodeError;
  failed.error_code = 7;
  AppCompletionEntry failed_too = failed;
  failed_too.error_code = 8;
  summary.apps_info = {reboot, failed, failed_too};
  EXPECT_EQ(7, ExitCodeOfCompletion(summary));
}

class AppInstallControllerTest : public testing::Test {
 protected:
  static constexpr UpdaterScope kScope = UpdaterScope::kUser;

  void SetUp() override {
    std::optional<base::ValueDict> info =
        test::ReadServerInfo(FromBuildTree(NORV_E2E_SERVER_INFO));
    ASSERT_TRUE(info) << "no server info at " << NORV_E2E_SERVER_INFO;
    server_ = std::move(*info);
    // The program's configuration, which the controller's logo and the
    // service read, points at the test server.
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    const base::FilePath program = temp_.GetPath().AppendComponent(L"x.exe");
    ASSERT_TRUE(test::WriteProgramConstants(server_, program));
    ::SetEnvironmentVariableW(L"NORV_TEST_CONSTANTS",
                              temp_.GetPath()
                                  .AppendComponent(L"test_constants.json")
                                  .value()
                                  .c_str());
    test::StartThreadPool();
    test::ResetScope(kScope);
    ASSERT_TRUE(test::SetServerBehaviour(server_, R"({"name": "normal"})"));
    std::optional<base::FilePath> log = test::RequestLogOf(server_);
    ASSERT_TRUE(log);
    requests_log_ = *log;
    log_offset_ = test::FileSize(requests_log_);
  }

  void TearDown() override {
    test::SetServerBehaviour(server_, R"({"name": "normal"})");
    // A test that failed half-way leaves the interface's loop running.
    if (controller_ && controller_->ui_thread_id()) {
      ::PostThreadMessageW(controller_->ui_thread_id(), WM_QUIT, 0, 0);
    }
    RunFor(200);
    controller_ = nullptr;
    service_ = nullptr;
    RunFor(200);
    test::StopThreadPool();
    test::ResetScope(kScope);
    SetCommandLine("");
  }

  // The install's command line: the tag, and `extra` switches.
  static void SetCommandLine(const std::string& tag,
                             const std::vector<std::string>& extra = {}) {
    // The tag and the switches are read from the process's command line.
    base::CommandLine::InitForCurrentProcess();
    base::CommandLine* command_line = base::CommandLine::ForCurrentProcess();
    *command_line = base::CommandLine::FromProgram(command_line->GetProgram());
    if (!tag.empty()) command_line->AppendSwitchWithUtf8Value("install", tag);
    for (const std::string& name : extra) command_line->AppendSwitch(name);
  }

  void Start() {
    controller_ = MakeAppInstallController(kScope, /*is_silent=*/false);
    controller_->Initialize();
    ASSERT_TRUE(controller_->progress_window());
    service_ = MakeInProcessUpdateService(kScope, CreateExternalConstants());
    controller_->SetUpdateService(service_);
  }

  void Install(const std::string& app_id) {
    controller_->InstallApp(
        app_id, "Pendra",
        base::BindOnce([](std::optional<int32_t>* code,
                          int32_t exit_code) { *code = exit_code; },
                       &exit_code_));
  }

  // Runs the main sequence for `ms` milliseconds.
  static void RunFor(int ms) {
    base::RunLoop loop;
    base::GetCurrentSequencedTaskRunner()->PostDelayedTask(
        FROM_HERE, loop.MakeQuitClosure(),
        base::TimeDelta::FromMilliseconds(ms));
    loop.Run();
  }

  // Runs the main sequence until `done` or `seconds` passed.
  static bool RunUntil(const std::function<bool()>& done, int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
      if (done()) return true;
      RunFor(100);
    }
    return done();
  }

  HWND Item(int id) const {
    return ::GetDlgItem(controller_->progress_window(), id);
  }
  std::wstring Text(int id) const { return ui::test::GetText(Item(id)); }
  bool Shown(int id) const { return ::IsWindowVisible(Item(id)); }

  // Where control `id` lies in the window's own picture.
  RECT ItemInWindow(int id) const {
    RECT window, item;
    ::GetWindowRect(controller_->progress_window(), &window);
    ::GetWindowRect(Item(id), &item);
    ::OffsetRect(&item, -window.left, -window.top);
    return item;
  }

  // Clicks control `id` on the X display.
  void Click(const std::string& x_window, int id) {
    const RECT item = ItemInWindow(id);
    ui::test::ClickAt(x_window, (item.left + item.right) / 2,
                      (item.top + item.bottom) / 2);
  }

  // Downloads crawl: the whole package in about `seconds`. An install
  // from nothing is offered the first release.
  void SlowDownloads(int seconds) {
    const base::ValueDict* apps = server_.FindDict("apps");
    const base::ValueDict* releases = apps ? apps->FindDict(kApp) : nullptr;
    const base::ValueDict* release =
        releases ? releases->FindDict("1") : nullptr;
    const base::ValueDict* full = release ? release->FindDict("full") : nullptr;
    const std::string* path = full ? full->FindString("path") : nullptr;
    ASSERT_TRUE(path);
    const int64_t size =
        base::GetFileSizeOptional(FromBuildTree(*path)).value_or(0);
    ASSERT_GT(size, 0);
    const int64_t chunk = std::max<int64_t>(1, size / (seconds * 5));
    ASSERT_TRUE(test::SetServerBehaviour(
        server_, R"({"name": "slow_body", "targets": ["download"],)"
                 R"( "interval": 0.2, "chunk": )" +
                     std::to_string(chunk) + "}"));
  }

  base::SingleThreadExecutor executor_;
  base::ScopedTempDir temp_;
  base::ValueDict server_;
  base::FilePath requests_log_;
  size_t log_offset_ = 0;
  base::RefPtr<AppInstallController> controller_;
  base::RefPtr<UpdateService> service_;
  std::optional<int32_t> exit_code_;
};

// Connecting, downloading with a drawn bar, installing, and the success
// page, whose Close ends the interface with 0. The logo the server does not
// have leaves its control empty.
TEST_F(AppInstallControllerTest, ClassicWindowThroughCompletion) {
  SetCommandLine(std::string("appguid=") + kApp +
                 "&appname=Pendra&needsadmin=False&lang=en&bundlename=Pendra");
  ASSERT_NO_FATAL_FAILURE(SlowDownloads(8));
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string x_window = ui::test::FindXWindow("Pendra Installer");
  ASSERT_FALSE(x_window.empty());
  Install(kApp);

  // Mid-download: the bar's drawn share follows the control's position.
  int position = 0;
  ASSERT_TRUE(RunUntil(
      [&] {
        position = static_cast<int>(
            ::SendMessageW(Item(ui::kProgressBarId), PBM_GETPOS, 0, 0));
        return position >= 20 && position <= 80;
      },
      60))
      << "status: " << base::WideToUtf8(Text(ui::kStatusTextId));
  EXPECT_EQ(0u, Text(ui::kStatusTextId).find(L"Downloading"))
      << base::WideToUtf8(Text(ui::kStatusTextId));
  const std::string shot =
      ui::test::ShootWindow(x_window, "install_controller_downloading");
  const int after = static_cast<int>(
      ::SendMessageW(Item(ui::kProgressBarId), PBM_GETPOS, 0, 0));
  const RECT bar = ItemInWindow(ui::kProgressBarId);
  const int width = bar.right - bar.left;
  const int drawn = ui::test::CountPixelsOnRow(
      shot, bar.left, (bar.top + bar.bottom) / 2, width, "#0157DE");
  EXPECT_GE(drawn, width * (position - 3) / 100) << shot;
  EXPECT_LE(drawn, width * (after + 3) / 100) << shot;

  ASSERT_TRUE(RunUntil([&] { return Shown(ui::kCloseButtonId); }, 120));
  EXPECT_EQ(L"Installation complete.", Text(ui::kCompletionTextId));
  EXPECT_FALSE(Shown(ui::kHelpButtonId));
  EXPECT_EQ(
      0, ::SendMessageW(Item(ui::kAppLogoId), STM_GETIMAGE, IMAGE_BITMAP, 0));
  ui::test::ShootWindow(x_window, "install_controller_complete");
  // The logo was asked for, in the user's language.
  EXPECT_NE(std::string::npos, test::TextSince(requests_log_, log_offset_)
                                   .find("/icons/%7B5e2a0d41-e2e-full%7D.bmp"));

  Click(x_window, ui::kCloseButtonId);
  ASSERT_TRUE(RunUntil([&] { return exit_code_.has_value(); }, 30));
  EXPECT_EQ(0, *exit_code_);
  EXPECT_FALSE(::IsWindow(controller_->progress_window()));
  // The server's offer was installed.
  EXPECT_NE(L"<none>", test::InstalledVersion(kScope, kApp));
}

// Escape while downloading shows "Canceling..." and cancels the install,
// which ends on the error page.
TEST_F(AppInstallControllerTest, EscapeCancels) {
  SetCommandLine(std::string("appguid=") + kApp +
                 "&appname=Pendra&needsadmin=False&lang=en&bundlename=Pendra");
  ASSERT_NO_FATAL_FAILURE(SlowDownloads(60));
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string x_window = ui::test::FindXWindow("Pendra Installer");
  ASSERT_FALSE(x_window.empty());
  Install(kApp);
  ASSERT_TRUE(RunUntil(
      [&] { return Text(ui::kStatusTextId).find(L"Downloading") == 0; }, 60));
  ui::test::PressKey(x_window, "Escape");
  ASSERT_TRUE(
      RunUntil([&] { return Text(ui::kStatusTextId) == L"Canceling..."; }, 10));
  ui::test::ShootWindow(x_window, "install_controller_canceling");
  ASSERT_TRUE(RunUntil([&] { return Shown(ui::kCloseButtonId); }, 60));
  EXPECT_TRUE(Shown(ui::kErrorPictureId));
  ui::test::ShootWindow(x_window, "install_controller_canceled");
  Click(x_window, ui::kCloseButtonId);
  ASSERT_TRUE(RunUntil([&] { return exit_code_.has_value(); }, 30));
  EXPECT_NE(0, *exit_code_);
  EXPECT_EQ(L"<none>", test::InstalledVersion(kScope, kApp));
}

// An app the server does not offer ends on the error page in the tag's
// language, with its picture and Help.
TEST_F(AppInstallControllerTest, ErrorPageInTheTagsLanguage) {
  SetCommandLine(std::string("appguid=") + kUnknownApp +
                 "&appname=Pendra&needsadmin=False&lang=de&bundlename=Pendra");
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string x_window = ui::test::FindXWindow(
      base::WideToUtf8(ui::GetInstallerDisplayName(L"Pendra", L"de")));
  ASSERT_FALSE(x_window.empty());
  Install(kUnknownApp);
  ASSERT_TRUE(RunUntil([&] { return Shown(ui::kCloseButtonId); }, 120));
  EXPECT_TRUE(Shown(ui::kErrorPictureId));
  EXPECT_TRUE(Shown(ui::kHelpButtonId));
  // The engine's own text for the failure, in the tag's language.
  const std::wstring error = Text(ui::kErrorTextId);
  EXPECT_FALSE(error.empty());
  EXPECT_NE(GetLocalizedString(IDS_INSTALL_FAILED_BASE, L"en"), error);
  EXPECT_EQ(GetLocalizedString(IDS_CLOSE_BUTTON_BASE, L"de"),
            Text(ui::kCloseButtonId));
  ui::test::ShootWindow(x_window, "install_controller_error_de");
  Click(x_window, ui::kCloseButtonId);
  ASSERT_TRUE(RunUntil([&] { return exit_code_.has_value(); }, 30));
}

// A mode that fails before the install shows its start-up error; closing
// it ends the interface without a done callback to call.
TEST_F(AppInstallControllerTest, StartupErrorBeforeTheInstall) {
  SetCommandLine(
      "appguid={app}&appname=Pendra&needsadmin=False&lang=en&"
      "bundlename=Pendra");
  ASSERT_NO_FATAL_FAILURE(Start());
  controller_->Exit(kErrorFailedToLockSetupMutex);
  ASSERT_TRUE(RunUntil([&] { return Shown(ui::kCloseButtonId); }, 30));
  EXPECT_EQ(
      L"Startup error: another instance of setup is currently "
      L"running, please try again later.",
      Text(ui::kErrorTextId));
  ::PostMessageW(controller_->progress_window(), WM_COMMAND,
                 MAKEWPARAM(ui::kCloseButtonId, BN_CLICKED),
                 reinterpret_cast<LPARAM>(Item(ui::kCloseButtonId)));
  ASSERT_TRUE(RunUntil(
      [&] { return !::IsWindow(controller_->progress_window()); }, 30));
  RunFor(500);
  // A late install finds the interface gone and ends at once.
  Install(kApp);
  ASSERT_TRUE(RunUntil([&] { return exit_code_.has_value(); }, 5));
  EXPECT_EQ(kErrorNoCompletion, *exit_code_);
}

// "webviewui" makes the web-view window; without the control beside the
// program it stays empty. Closed before any completion, it ends the
// install with 75082.
TEST_F(AppInstallControllerTest, WebViewWindowClosedBeforeCompletion) {
  SetCommandLine(
      "appguid={app}&appname=Pendra&needsadmin=False&lang=en&"
      "bundlename=Pendra",
      {"webviewui"});
  ASSERT_NO_FATAL_FAILURE(Start());
  wchar_t class_name[64] = {};
  ::GetClassNameW(controller_->progress_window(), class_name, 64);
  EXPECT_NE(std::wstring(L"#32770"), class_name);
  EXPECT_EQ(L"Pendra Installer",
            ui::test::GetText(controller_->progress_window()));
  ::PostMessageW(controller_->progress_window(), WM_CLOSE, 0, 0);
  ASSERT_TRUE(RunUntil(
      [&] { return !::IsWindow(controller_->progress_window()); }, 30));
  RunFor(500);
  Install(kApp);
  ASSERT_TRUE(RunUntil([&] { return exit_code_.has_value(); }, 5));
  EXPECT_EQ(kErrorNoCompletion, *exit_code_);
}

}  // namespace
}  // namespace updater
