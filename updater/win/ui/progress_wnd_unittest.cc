/*
 * Tests the install progress window under Wine. They cover the status texts and state changes
 * driven by observer callbacks, the bar's switch in and out of marquee, the completion pages and
 * their buttons, the font change on a DPI change, and calls made after the window is gone. A
 * fixture creates a fresh window on a UI message loop, connects a recording events sink, and pumps
 * messages so the window settles before each check. Two tests drive the real X display: they find
 * the window by title, take screenshots, count drawn bar pixels and send keys or clicks. Small
 * helpers build completion summaries and per-app entries with only the fields each case needs.
 */
#include "updater/win/ui/progress_wnd.h"

#include <windows.h>

#include <commctrl.h>

#include <memory>
#include <string>

#include "base/command_line.h"
#include "base/utf_string_conversions.h"
#include "gtest/gtest.h"
#include "updater/util/test/scoped_security_queries.h"
#include "updater/util/win_util.h"
#include "updater/win/ui/ui_test_util.h"

namespace updater::ui {
namespace {

using base::TimeDelta;

class ProgressWndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The window reads the tag's language from the command line.
    base::CommandLine::InitForCurrentProcess();
    // TearDown sets this back to nullptr, so the helpers never keep using this fixture's loop
    // after the test ends.
    test::SetPumpFilters(&loop_);
  }

  void TearDown() override {
    // A window left open by a test is destroyed before the object, because the InstallerWindow
    // destructor CHECKs that no live window remains.
    if (window_ && window_->hwnd()) ::DestroyWindow(window_->hwnd());
    window_.reset();
    test::SetPumpFilters(nullptr);
  }

  // Uses ASSERT inside a helper, which only returns from Create, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE. The bundle name feeds the title, and the 100 ms pump lets
  // WM_INITDIALOG and the first paint finish.
  void Create(const std::wstring& bundle_name = std::wstring()) {
    window_ = std::make_unique<ProgressWnd>(&loop_);
    window_->set_bundle_name(bundle_name);
    window_->SetEventSink(&events_);
    ASSERT_EQ(S_OK, window_->Initialize());
    window_->Show();
    test::PumpFor(100);
  }

  HWND hwnd() const { return window_->hwnd(); }
  HWND Item(int id) const { return ::GetDlgItem(hwnd(), id); }
  std::wstring Text(int id) const { return test::GetText(Item(id)); }
  bool Shown(int id) const { return ::IsWindowVisible(Item(id)); }
  // Relies on hwnd() reading null once the window has been destroyed.
  bool Closed() const { return !window_->hwnd(); }
  // Reads the style bit that SetControlAttributes adds to the default button.
  bool IsDefault(int id) const {
    return ::GetWindowLongPtrW(Item(id), GWL_STYLE) & BS_DEFPUSHBUTTON;
  }
  // The style bit and the bar's running flag must both hold, so a bar that keeps PBS_MARQUEE but
  // is stopped does not count as marquee.
  bool BarInMarquee() const {
    return (::GetWindowLongPtrW(Item(kProgressBarId), GWL_STYLE) &
            PBS_MARQUEE) &&
           window_->progress_bar()->marquee_running();
  }
  // Where control `id` lies in the window's own picture.
  RECT ItemInWindow(int id) const {
    // Example: with the window at (100,50) and the item at (120,300) on screen, the item lands at
    // left 20, top 250 in a screenshot.
    RECT window, item;
    ::GetWindowRect(hwnd(), &window);
    ::GetWindowRect(Item(id), &item);
    ::OffsetRect(&item, -window.left, -window.top);
    return item;
  }

  UiMessageLoop loop_;
  test::RecordingEvents events_;
  std::unique_ptr<ProgressWnd> window_;
};

TEST_F(ProgressWndTest, TitleAndFirstState) {
  ASSERT_NO_FATAL_FAILURE(Create());
  EXPECT_EQ(L"Tarvelune Installer", test::GetText(hwnd()));
  EXPECT_EQ(L"Initializing...", Text(kStatusTextId));
  EXPECT_TRUE(Shown(kProgressBarId));
  EXPECT_TRUE(BarInMarquee());
  EXPECT_TRUE(Shown(kAppLogoId));
  // The logo stays empty until the install mode loads one into it.
  EXPECT_EQ(0, ::SendMessageW(Item(kAppLogoId), STM_GETIMAGE, IMAGE_BITMAP, 0));
  // Close and Help stay hidden before completion, because WM_INITDIALOG hides every child first.
  EXPECT_FALSE(Shown(kCloseButtonId));
  EXPECT_FALSE(Shown(kHelpButtonId));
  ::DestroyWindow(hwnd());

  // A second window in the same test shows that the bundle name takes the place of the default
  // name in the title.
  ASSERT_NO_FATAL_FAILURE(Create(L"Quux"));
  EXPECT_EQ(L"Quux Installer", test::GetText(hwnd()));
  window_->OnCheckingForUpdates();
  EXPECT_EQ(L"Connecting to the Internet...", Text(kStatusTextId));
  EXPECT_EQ(ProgressWnd::kStateCheckingForUpdates, window_->state());
}

TEST_F(ProgressWndTest, DownloadTexts) {
  ASSERT_NO_FATAL_FAILURE(Create());
  // The remaining time is cut down to the largest whole unit. 59.9 s reads as 59 seconds, 3599 s
  // as 59 minutes and 3600 s as 1 hour. Anything under a second reads as complete, and no estimate
  // gives the bare text.
  const struct {
    std::optional<TimeDelta> remaining;
    const wchar_t* text;
  } kCases[] = {
      {TimeDelta::FromMilliseconds(59900),
       L"Downloading... 59 second(s) remaining"},
      {TimeDelta::FromSeconds(60), L"Downloading... 1 minute(s) remaining"},
      {TimeDelta::FromSeconds(3599), L"Downloading... 59 minute(s) remaining"},
      {TimeDelta::FromSeconds(3600), L"Downloading... 1 hour(s) remaining"},
      {TimeDelta::FromMilliseconds(500), L"Download complete."},
      {std::nullopt, L"Downloading..."},
  };
  for (const auto& c : kCases) {
    window_->OnDownloading("app", L"App", c.remaining, 30);
    EXPECT_EQ(c.text, Text(kStatusTextId));
  }
  EXPECT_EQ(ProgressWnd::kStateDownloading, window_->state());
  // A nonzero position takes the bar out of marquee; the call below with position 0 brings it
  // back.
  EXPECT_FALSE(BarInMarquee());
  EXPECT_EQ(30, window_->progress_bar()->position());
  window_->OnDownloading("app", L"App", std::nullopt, 0);
  EXPECT_TRUE(BarInMarquee());
}

TEST_F(ProgressWndTest, InstallingBarLeavesMarqueeFromOnePercent) {
  ASSERT_NO_FATAL_FAILURE(Create());
  // Position 0 keeps the marquee and 1 leaves it, so the boundary lies between them. Waiting to
  // install returns to marquee.
  window_->OnInstalling("app", L"App", std::nullopt, 0);
  EXPECT_EQ(L"Installing...", Text(kStatusTextId));
  EXPECT_TRUE(BarInMarquee());
  window_->OnInstalling("app", L"App", std::nullopt, 1);
  EXPECT_FALSE(BarInMarquee());
  EXPECT_EQ(1, window_->progress_bar()->position());
  window_->OnWaitingToInstall("app", L"App");
  EXPECT_EQ(L"Waiting to install...", Text(kStatusTextId));
  EXPECT_TRUE(BarInMarquee());
}

// The window on the X display: found by its title, shot, its bar's drawn
// fraction counted on the picture, Escape typed into it.
TEST_F(ProgressWndTest, DrawnBarAndEscapeCancelsOnce) {
  ASSERT_NO_FATAL_FAILURE(Create(L"Escape Test"));
  window_->OnDownloading("app", L"App", TimeDelta::FromSeconds(90), 42);
  // Gives the window time to paint the new position before the screenshot.
  test::PumpFor(300);
  const std::string x_window = test::FindXWindow("Escape Test Installer");
  ASSERT_FALSE(x_window.empty());
  const std::string shot = test::ShootWindow(x_window, "progress_wnd_42");
  const RECT bar = ItemInWindow(kProgressBarId);
  const int width = bar.right - bar.left;
  // Counts pixels of the bar's fill colour along its middle row, starting from the bar's left
  // edge.
  const int drawn = test::CountPixelsOnRow(
      shot, bar.left, (bar.top + bar.bottom) / 2, width, "#0157DE");
  // At 42 percent, a 300-pixel bar should fill 300*42/100 = 126 pixels, accepted within 300*3/100
  // = 9 either way.
  EXPECT_NEAR(width * 42 / 100, drawn, width * 3 / 100) << shot;

  test::PressKey(x_window, "Escape");
  // Dialog message handling turns Escape into an IDCANCEL command. Before completion the window
  // reports one cancel and stays open.
  EXPECT_TRUE(test::PumpUntil([&] { return events_.cancel_count == 1; }));
  EXPECT_EQ(L"Canceling...", Text(kStatusTextId));
  // A second Escape must not report another cancel.
  test::PressKey(x_window, "Escape");
  test::PumpFor(300);
  EXPECT_EQ(1, events_.cancel_count);
  EXPECT_FALSE(Closed());
  // Progress that arrives after canceling leaves the "Canceling..." text in place.
  window_->OnDownloading("app", L"App", TimeDelta::FromSeconds(5), 50);
  EXPECT_EQ(L"Canceling...", Text(kStatusTextId));
  test::ShootWindow(x_window, "progress_wnd_canceling");
}

// Builds a completion summary; a default-constructed help_url stands for no Help address.
CompletionSummary Summary(uint32_t code, const std::wstring& text,
                          const url::Url& help_url = url::Url(),
                          std::vector<AppCompletionEntry> apps = {}) {
  CompletionSummary summary;
  summary.completion_code = code;
  summary.completion_text = text;
  summary.help_url = help_url;
  summary.apps_info = std::move(apps);
  return summary;
}

// Every entry shares one app id; only the code, the message and the launch command vary between
// cases.
AppCompletionEntry App(uint32_t code, const std::wstring& message = L"",
                       const std::string& command_line = "") {
  AppCompletionEntry app;
  app.app_id = "{app}";
  app.completion_code = code;
  app.completion_message = message;
  app.post_install_launch_command_line = command_line;
  return app;
}

TEST_F(ProgressWndTest, CompletionPages) {
  const std::string help = "https://support.example/help?product=x&error=5";
  // When closes is true the window destroys itself on completion, and state, text_id and text go
  // unchecked.
  struct Case {
    const char* name;
    CompletionSummary summary;
    bool closes;
    int state;
    int text_id;
    const wchar_t* text;
  };
  // An app marked canceled makes an error summary close the window without an error page, and the
  // state stays at downloading.
  AppCompletionEntry canceled = App(kCompletionCodeError, L"gone");
  canceled.is_canceled = true;
  // In the error case the app messages are joined with newlines, empty ones are skipped and each
  // \r becomes \n, so "one\r\ntwo", "", "3" reads "one\n\ntwo\n3". With no app messages the
  // summary text is shown. A launch command that runs closes the window; one that fails to start
  // keeps the success page.
  Case kCases[] = {
      {"success without apps", Summary(kCompletionCodeSuccess, L"Done"), true,
       ProgressWnd::kStateCompleteSuccess, 0, nullptr},
      {"the reboot notice outranks success",
       Summary(
           kCompletionCodeSuccess, L"Done", url::Url(help),
           {App(kCompletionCodeSuccess), App(kCompletionCodeRebootNoticeOnly)}),
       false, ProgressWnd::kStateCompleteSuccess, kCompletionTextId,
       L"Thanks for installing. You must restart your computer before using "
       L"Quux."},
      {"launch command ran",
       Summary(kCompletionCodeSuccess, L"Done", url::Url(),
               {App(kCompletionCodeExitSilentlyOnLaunchCommand, L"",
                    "C:\\windows\\system32\\cmd.exe /c exit 0")}),
       true, ProgressWnd::kStateCompleteSuccess, 0, nullptr},
      {"launch command failed",
       Summary(kCompletionCodeSuccess, L"Done", url::Url(),
               {App(kCompletionCodeExitSilentlyOnLaunchCommand, L"",
                    "C:\\nowhere\\missing.exe")}),
       false, ProgressWnd::kStateCompleteSuccess, kCompletionTextId, L"Done"},
      {"every app canceled",
       Summary(kCompletionCodeError, L"Failed", url::Url(help), {canceled}),
       true, ProgressWnd::kStateDownloading, 0, nullptr},
      {"error",
       Summary(kCompletionCodeError, L"Failed", url::Url(help),
               {App(kCompletionCodeError, L"one\r\ntwo"),
                App(kCompletionCodeError), App(kCompletionCodeError, L"3")}),
       false, ProgressWnd::kStateCompleteError, kErrorTextId, L"one\n\ntwo\n3"},
      {"error without app texts",
       Summary(kCompletionCodeError, L"Failed", url::Url(),
               {App(kCompletionCodeError)}),
       false, ProgressWnd::kStateCompleteError, kErrorTextId, L"Failed"},
      {"reboot offer",
       Summary(kCompletionCodeSuccess, L"Done", url::Url(),
               {App(kCompletionCodeReboot)}),
       false, ProgressWnd::kStateCompleteReboot, kCompletionTextId,
       L"Thanks for installing. You must restart your computer before using "
       L"Quux."},
  };
  // Wine's administrator reads as UAC on, where launches go through the
  // desktop shell, which Wine lacks.
  static constexpr SecurityQueries kAdminWithoutUac = {[] { return true; },
                                                       [] { return false; }};
  // Set to nullptr again after the loop so later tests see the real queries.
  SetSecurityQueriesForTesting(&kAdminWithoutUac);
  for (Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Counts restart from zero for each case, since each closing case expects exactly one close
    // and one exit.
    events_ = test::RecordingEvents();
    ASSERT_NO_FATAL_FAILURE(Create(L"Quux"));
    // Puts the window in the downloading state first, which the canceled case expects to remain.
    window_->OnDownloading("app", L"App", std::nullopt, 10);
    window_->OnComplete(c.summary);
    // A short pump lets a window that closes itself finish being destroyed.
    test::PumpFor(20);
    EXPECT_EQ(c.closes, Closed());
    EXPECT_EQ(c.state, window_->state());
    if (c.closes) {
      EXPECT_EQ(1, events_.close_count);
      // Closing a complete window ends the user-interface loop.
      EXPECT_EQ(1, events_.exit_count);
      continue;
    }
    EXPECT_EQ(c.text, Text(c.text_id));
    EXPECT_TRUE(Shown(c.text_id));
    EXPECT_FALSE(Shown(kProgressBarId));
    EXPECT_FALSE(Shown(kStatusTextId));
    const bool error = c.state == ProgressWnd::kStateCompleteError;
    EXPECT_EQ(error, Shown(kErrorPictureId));
    EXPECT_EQ(!error, Shown(kAppLogoId));
    // The error state shows "Help" whether or not the page kept an address.
    EXPECT_EQ(error, Shown(kHelpButtonId));
    const bool restart = c.state == ProgressWnd::kStateCompleteReboot;
    EXPECT_EQ(restart, Shown(kRestartNowButtonId));
    EXPECT_EQ(!restart, Shown(kCloseButtonId));
    // Restart Now is the default button on the reboot page; Close is the default on every other
    // page.
    EXPECT_TRUE(IsDefault(restart ? kRestartNowButtonId : kCloseButtonId));
    ::DestroyWindow(hwnd());
  }
  SetSecurityQueriesForTesting(nullptr);
}

TEST_F(ProgressWndTest, RestartButtons) {
  AppCompletionEntry browser = App(kCompletionCodeRestartBrowser);
  browser.post_install_url = url::Url("https://example.test/welcome");
  ASSERT_NO_FATAL_FAILURE(Create(L"Quux"));
  window_->OnComplete(
      Summary(kCompletionCodeSuccess, L"Done", url::Url(), {browser}));
  EXPECT_EQ(ProgressWnd::kStateCompleteRestartBrowser, window_->state());
  EXPECT_EQ(L"Restart Now", Text(kRestartNowButtonId));
  EXPECT_EQ(L"Restart Later", Text(kRestartLaterButtonId));
  ::SendMessageW(hwnd(), WM_COMMAND, kRestartNowButtonId, 0);
  EXPECT_EQ(1, events_.restart_browser_count);
  EXPECT_FALSE(events_.restart_all_browsers);
  ASSERT_EQ(1u, events_.restart_urls.size());
  // The app's post-install URL is forwarded with the restart request.
  EXPECT_EQ("https://example.test/welcome", events_.restart_urls[0].GetSpec());
  EXPECT_TRUE(Closed());

  ASSERT_NO_FATAL_FAILURE(Create(L"Quux"));
  window_->OnComplete(Summary(kCompletionCodeSuccess, L"Done", url::Url(),
                              {App(kCompletionCodeReboot)}));
  ::SendMessageW(hwnd(), WM_COMMAND, kRestartLaterButtonId, 0);
  // Restart Later closes the window without asking for a reboot.
  EXPECT_EQ(0, events_.reboot_count);
  EXPECT_TRUE(Closed());
}

// The error page on the X display: "Help" clicked with the mouse opens the
// help address; Escape closes the complete window and ends the loop.
TEST_F(ProgressWndTest, ErrorPageHelpClickAndEscape) {
  const std::string help = "https://support.example/help?product=x&error=5";
  ASSERT_NO_FATAL_FAILURE(Create(L"Error Page Test"));
  window_->OnComplete(
      Summary(kCompletionCodeError, L"Failed", url::Url(help),
              {App(kCompletionCodeError, L"Install error: 5")}));
  test::PumpFor(300);
  const std::string x_window = test::FindXWindow("Error Page Test Installer");
  ASSERT_FALSE(x_window.empty());
  test::ShootWindow(x_window, "progress_wnd_error_page");
  EXPECT_EQ(L"Help", Text(kHelpButtonId));
  EXPECT_EQ(L"Close", Text(kCloseButtonId));

  // Clicks the centre of Help, in window-picture coordinates from ItemInWindow.
  const RECT button = ItemInWindow(kHelpButtonId);
  test::ClickAt(x_window, (button.left + button.right) / 2,
                (button.top + button.bottom) / 2);
  ASSERT_TRUE(test::PumpUntil([&] { return !events_.launched_urls.empty(); }));
  // The stored help address goes unchanged to DoLaunchBrowser.
  EXPECT_EQ(help, events_.launched_urls[0]);

  // Escape on a completed window closes it, and WM_NCDESTROY then reports exit because the window
  // had completed.
  test::PressKey(x_window, "Escape");
  EXPECT_TRUE(test::PumpUntil([&] { return Closed(); }));
  EXPECT_EQ(1, events_.exit_count);
}

TEST_F(ProgressWndTest, DpiChangeGivesEveryControlTheNewFont) {
  ASSERT_NO_FATAL_FAILURE(Create());
  // The current window rectangle is passed as the suggested one, so only the font changes.
  RECT rect;
  ::GetWindowRect(hwnd(), &rect);
  ::SendMessageW(hwnd(), WM_DPICHANGED, MAKEWPARAM(144, 144),
                 reinterpret_cast<LPARAM>(&rect));
  // At 144 DPI the 9-point font is -MulDiv(9, 144, 72) = -18 pixels. Each listed child gets it,
  // including the texts that started with larger fonts.
  for (int id : {kStatusTextId, kCompletionTextId, kErrorTextId, kCloseButtonId,
                 kHelpButtonId}) {
    HFONT font =
        reinterpret_cast<HFONT>(::SendMessageW(Item(id), WM_GETFONT, 0, 0));
    LOGFONTW info = {};
    ASSERT_TRUE(::GetObjectW(font, sizeof(info), &info)) << id;
    EXPECT_EQ(-18, info.lfHeight) << id;
  }
}

TEST_F(ProgressWndTest, CallsAfterTheWindowIsGone) {
  ASSERT_NO_FATAL_FAILURE(Create());
  ::DestroyWindow(hwnd());
  // With the window destroyed, progress callbacks leave the state untouched.
  window_->OnDownloading("app", L"App", std::nullopt, 50);
  EXPECT_EQ(ProgressWnd::kStateInit, window_->state());
  window_->OnComplete(Summary(kCompletionCodeSuccess, L"Done"));
  // OnComplete on a destroyed window reports exit at once, because no WM_NCDESTROY is left to do
  // it.
  EXPECT_EQ(1, events_.exit_count);
}

}  // namespace
}  // namespace updater::ui
