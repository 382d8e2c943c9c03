// A person runs the setup's updater with a tag and watches its install
// window: progress through the completion page in English, an error page
// in German, and a cancel with Escape. The window is found on the X display
// by its title, shot, its bar measured, and its buttons clicked; its texts
// are read from the window as a screen reader would.

#include <windows.h>

#include <commctrl.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/process/process.h"
#include "base/time/time.h"
#include "base/utf_string_conversions.h"
#include "base/values.h"
#include "gtest/gtest.h"
#include "scenarios/scenario_checks.h"
#include "updater/app/test_program/update_apps_run.h"
#include "updater/e2e_test_constants.h"
#include "updater/persisted_state_test_util.h"
#include "updater/win/ui/l10n_util.h"
#include "updater/win/ui/ui.h"
#include "updater/win/ui/ui_test_util.h"
#include "updater/win/ui/ui_util.h"

namespace updater::scenario {
namespace {

namespace ui_test = ui::test;

constexpr UpdaterScope kScope = UpdaterScope::kSystem;
constexpr char kExeApp[] = "{5e2a0d41-e2e-full}";
constexpr char kMsiApp[] = "{5e2a0d43-e2e-msi}";
constexpr char kUnknownApp[] = "{5e2a0d4f-e2e-unknown}";

std::string Tag(const std::string& app_id, const std::string& language) {
  return "appguid=" + app_id +
         "&appname=Pendra&needsadmin=True&bundlename=Pendra&lang=" + language;
}

class InstallWindowsScenario : public testing::Test {
 protected:
  void SetUp() override {
    test::StartThreadPool();
    std::optional<base::ValueDict> info = ServerInfo();
    ASSERT_TRUE(info) << "no test update server";
    server_ = std::move(*info);
    // The pictures go with the scenario's other records.
    std::wstring artifacts = ArtifactsDir().value();
    ASSERT_EQ(0u, artifacts.find(L"Z:"));
    std::replace(artifacts.begin(), artifacts.end(), L'\\', L'/');
    ::SetEnvironmentVariableW(L"NORV_UI_ARTIFACTS", artifacts.c_str() + 2);
    // The setup program's folder: the program, its script and the test
    // configuration.
    ASSERT_TRUE(bin_.CreateUniqueTempDir());
    program_ = bin_.GetPath().AppendComponent(L"updater.exe");
    ASSERT_TRUE(
        base::CopyFile(test::FromBuildTree(UPDATER_TEST_PROGRAM), program_));
    ASSERT_TRUE(
        base::CopyFile(test::FromBuildTree(UNINSTALL_SCRIPT),
                       bin_.GetPath().AppendComponent(L"uninstall.cmd")));
    ASSERT_TRUE(test::WriteProgramConstants(server_, program_));
  }

  void TearDown() override {
    // A window that never came or stood still: where the install and the
    // service it called stood.
    if (HasFailure()) PrintStacksOf(L"updater.exe");
    if (process_.HasValidHandle()) process_.Terminate(1, true);
    test::SetServerBehaviour(server_, R"({"name": "normal"})");
    test::StopThreadPool();
  }

  // Starts the install as the setup program would, and finds its window,
  // titled in the tag's language.
  void StartInstall(const std::string& app_id, const std::string& language) {
    process_ = test::StartWithoutConsole(
        program_,
        L"--install=\"" + base::Utf8ToWide(Tag(app_id, language)) + L"\"");
    ASSERT_TRUE(process_.HasValidHandle());
    const std::wstring title =
        ui::GetInstallerDisplayName(L"Pendra", base::Utf8ToWide(language));
    x_window_ = ui_test::FindXWindow(base::WideToUtf8(title), 120000);
    ASSERT_FALSE(x_window_.empty())
        << "no window titled " << base::WideToUtf8(title);
    window_ = ::FindWindowW(nullptr, title.c_str());
    ASSERT_TRUE(window_);
  }

  // Waits for the install to end: its exit code (~0 when it did not).
  uint32_t WaitForExit() {
    uint32_t code = ~0u;
    if (!process_.WaitForExitWithTimeout(base::TimeDelta::FromSeconds(120),
                                         &code)) {
      return ~0u;
    }
    process_ = base::Process();
    return code;
  }

  HWND Item(int id) const { return ::GetDlgItem(window_, id); }
  std::wstring Text(int id) const { return ui_test::GetText(Item(id)); }
  bool Shown(int id) const { return ::IsWindowVisible(Item(id)); }
  int BarPosition() const {
    return static_cast<int>(
        ::SendMessageW(Item(ui::kProgressBarId), PBM_GETPOS, 0, 0));
  }

  static bool WaitUntil(const std::function<bool()>& done, int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
      if (done()) return true;
      ::Sleep(100);
    }
    return done();
  }

  RECT ItemInWindow(int id) const {
    RECT window, item;
    ::GetWindowRect(window_, &window);
    ::GetWindowRect(Item(id), &item);
    ::OffsetRect(&item, -window.left, -window.top);
    return item;
  }

  void Click(int id) {
    const RECT item = ItemInWindow(id);
    ui_test::ClickAt(x_window_, (item.left + item.right) / 2,
                     (item.top + item.bottom) / 2);
  }

  // The app's package crawls in, the whole of it in about `seconds`. An
  // install from nothing is offered the first release.
  void SlowDownloads(const std::string& app_id, const std::string& kind,
                     int seconds) {
    const base::ValueDict* apps = server_.FindDict("apps");
    const base::ValueDict* releases = apps ? apps->FindDict(app_id) : nullptr;
    const base::ValueDict* release =
        releases ? releases->FindDict("1") : nullptr;
    const base::ValueDict* package =
        release ? release->FindDict(kind) : nullptr;
    const std::string* path = package ? package->FindString("path") : nullptr;
    ASSERT_TRUE(path);
    const int64_t size =
        base::GetFileSizeOptional(test::FromBuildTree(*path)).value_or(0);
    ASSERT_GT(size, 0);
    const int64_t chunk = std::max<int64_t>(1, size / (seconds * 5));
    ASSERT_TRUE(test::SetServerBehaviour(
        server_, R"({"name": "slow_body", "targets": ["download"],)"
                 R"( "interval": 0.2, "chunk": )" +
                     std::to_string(chunk) + "}"));
  }

  base::ValueDict server_;
  base::ScopedTempDir bin_;
  base::FilePath program_;
  base::Process process_;
  std::string x_window_;
  HWND window_ = nullptr;
};

TEST_F(InstallWindowsScenario, ProgressThroughCompletionInEnglish) {
  ASSERT_NO_FATAL_FAILURE(SlowDownloads(kExeApp, "full", 10));
  ASSERT_NO_FATAL_FAILURE(StartInstall(kExeApp, "en"));

  int before = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        before = BarPosition();
        return before >= 20 && before <= 80;
      },
      120))
      << base::WideToUtf8(Text(ui::kStatusTextId));
  EXPECT_EQ(0u, Text(ui::kStatusTextId).find(L"Downloading"))
      << base::WideToUtf8(Text(ui::kStatusTextId));
  const std::string shot = ui_test::ShootWindow(x_window_, "downloading_en");
  const int after = BarPosition();
  const RECT bar = ItemInWindow(ui::kProgressBarId);
  const int width = bar.right - bar.left;
  const int drawn = ui_test::CountPixelsOnRow(
      shot, bar.left, (bar.top + bar.bottom) / 2, width, "#0157DE");
  EXPECT_GE(drawn, width * (before - 3) / 100) << shot;
  EXPECT_LE(drawn, width * (after + 3) / 100) << shot;

  ASSERT_TRUE(WaitUntil([&] { return Shown(ui::kCloseButtonId); }, 120));
  EXPECT_EQ(L"Installation complete.", Text(ui::kCompletionTextId));
  EXPECT_EQ(L"Close", Text(ui::kCloseButtonId));
  EXPECT_FALSE(Shown(ui::kHelpButtonId));
  ui_test::ShootWindow(x_window_, "complete_en");
  Click(ui::kCloseButtonId);
  EXPECT_EQ(0u, WaitForExit());
  EXPECT_NE(L"<none>", test::InstalledVersion(kScope, kExeApp));
}

TEST_F(InstallWindowsScenario, ErrorPageInGerman) {
  ASSERT_NO_FATAL_FAILURE(StartInstall(kUnknownApp, "de"));
  ASSERT_TRUE(WaitUntil([&] { return Shown(ui::kCloseButtonId); }, 120));
  EXPECT_TRUE(Shown(ui::kErrorPictureId));
  EXPECT_TRUE(Shown(ui::kHelpButtonId));
  // The engine's own text for the failure, in the tag's language.
  const std::wstring error = Text(ui::kErrorTextId);
  EXPECT_FALSE(error.empty());
  EXPECT_NE(GetLocalizedString(IDS_INSTALL_FAILED_BASE, L"en"), error);
  EXPECT_EQ(GetLocalizedString(IDS_CLOSE_BUTTON_BASE, L"de"),
            Text(ui::kCloseButtonId));
  EXPECT_EQ(GetLocalizedString(IDS_HELP_BASE, L"de"), Text(ui::kHelpButtonId));
  const std::string shot = ui_test::ShootWindow(x_window_, "error_de");
  // The picture sits on the white page: the rows of its control above and
  // below its disc show nothing but the page.
  const RECT picture = ItemInWindow(ui::kErrorPictureId);
  const int width = picture.right - picture.left;
  for (int y : {picture.top + 1, picture.bottom - 2}) {
    EXPECT_EQ(width, ui_test::CountPixelsOnRow(shot, picture.left, y, width,
                                               "#FFFFFF"))
        << shot << " row " << y;
  }
  Click(ui::kCloseButtonId);
  const uint32_t code = WaitForExit();
  EXPECT_NE(0u, code);
  EXPECT_NE(~0u, code);
}

TEST_F(InstallWindowsScenario, EscapeCancelsInGerman) {
  ASSERT_NO_FATAL_FAILURE(SlowDownloads(kMsiApp, "full", 120));
  ASSERT_NO_FATAL_FAILURE(StartInstall(kMsiApp, "de"));
  ASSERT_TRUE(WaitUntil([&] { return BarPosition() > 0; }, 120))
      << base::WideToUtf8(Text(ui::kStatusTextId));
  ui_test::ShootWindow(x_window_, "downloading_de");
  ui_test::PressKey(x_window_, "Escape");
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Text(ui::kStatusTextId) ==
               GetLocalizedString(IDS_CANCELING_BASE, L"de");
      },
      20))
      << base::WideToUtf8(Text(ui::kStatusTextId));
  ui_test::ShootWindow(x_window_, "canceling_de");
  ASSERT_TRUE(WaitUntil([&] { return Shown(ui::kCloseButtonId); }, 60));
  ui_test::ShootWindow(x_window_, "canceled_de");
  Click(ui::kCloseButtonId);
  const uint32_t code = WaitForExit();
  EXPECT_NE(0u, code);
  EXPECT_NE(~0u, code);
  EXPECT_EQ(L"<none>", test::InstalledVersion(kScope, kMsiApp));
}

}  // namespace
}  // namespace updater::scenario
