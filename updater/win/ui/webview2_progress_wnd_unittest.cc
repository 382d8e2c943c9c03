/*
 * Tests the web-view progress window against a loader double built beside the test binary. The
 * double records navigations, scripts, Close calls and the last bounds, can be told which creation
 * step fails, and posts page messages into the registered handler. Each test creates a window
 * through the fixture and drives it with ProgressObserver calls or posted page messages. It then
 * runs the user-interface loop until WM_DESTROY quits it.
 */
#include "updater/win/ui/webview2_progress_wnd.h"

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "updater/win/ui/ui_message_loop.h"
#include "updater/win/ui/ui_test_util.h"

namespace updater::ui {
namespace {

// The loader double beside the test (fake_webview2_loader.cc).
class FakeLoader {
 public:
  // Resolves the double by the same rule the window uses: the program's directory followed by the
  // loader's name.
  FakeLoader() {
    wchar_t program[MAX_PATH];
    std::wstring path(program,
                      ::GetModuleFileNameW(nullptr, program, MAX_PATH));
    path.resize(path.find_last_of(L'\\') + 1);
    module_ = ::LoadLibraryW((path + webview2::kLoaderDllName).c_str());
  }
  bool loaded() const { return module_ != nullptr; }
  void Reset(int failing_step) {
    // 0 lets every creation step succeed; the tests use 1 and 2 as creation failures.
    Call<void (*)(int)>("FakeWebView2Reset")(failing_step);
  }
  // Kind 0 selects recorded navigations and kind 1 selects executed scripts.
  std::vector<std::wstring> Recorded(int kind) {
    std::vector<std::wstring> entries;
    const int count = Call<int (*)(int)>("FakeWebView2Count")(kind);
    for (int i = 0; i < count; ++i) {
      entries.push_back(
          Call<const wchar_t* (*)(int, int)>("FakeWebView2Get")(kind, i));
    }
    return entries;
  }
  std::vector<std::wstring> navigations() { return Recorded(0); }
  std::vector<std::wstring> scripts() { return Recorded(1); }
  int close_count() { return Call<int (*)()>("FakeWebView2CloseCount")(); }
  RECT bounds() { return Call<RECT (*)()>("FakeWebView2Bounds")(); }
  bool PostMessage(const wchar_t* message) {
    return Call<bool (*)(const wchar_t*)>("FakeWebView2PostMessage")(message);
  }

 private:
  template <typename Function>
  Function Call(const char* name) {
    return reinterpret_cast<Function>(
        reinterpret_cast<void*>(::GetProcAddress(module_, name)));
  }
  HMODULE module_;
};

class WebView2ProgressWndTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(loader_.loaded()); }
  // Leftover messages are drained after the window is destroyed; otherwise a stale quit or close
  // could end the next test's loop early.
  void TearDown() override {
    window_.reset();
    // What the windows' closing posted.
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    }
  }

  void Create(int failing_step) {
    loader_.Reset(failing_step);
    window_ = std::make_unique<WebView2ProgressWnd>();
    window_->SetEventSink(&events_);
    ASSERT_TRUE(window_->Create());
  }

  // Runs the user-interface loop until the window's end quits it.
  int RunLoopUntilQuit() { return test::RunLoopFor(&loop_); }

  FakeLoader loader_;
  UiMessageLoop loop_;
  test::RecordingEvents events_;
  std::unique_ptr<WebView2ProgressWnd> window_;
};

TEST_F(WebView2ProgressWndTest,
       FailedCreationLeavesAnEmptyWindowThatEndsTheLoop) {
  // Each pass creates a fresh window; both failing steps must leave a visible, titled window with
  // no navigation, no handler and no scripts.
  for (int failing_step : {1, 2}) {
    SCOPED_TRACE(failing_step);
    ASSERT_NO_FATAL_FAILURE(Create(failing_step));
    EXPECT_TRUE(::IsWindowVisible(window_->hwnd()));
    EXPECT_EQ(L"Pendra Installer", test::GetText(window_->hwnd()));
    EXPECT_TRUE(loader_.navigations().empty());
    // With creation failed, no handler is registered, so the double reports that the message was
    // not delivered.
    EXPECT_FALSE(loader_.PostMessage(L"ui_ready"));
    window_->OnDownloading("app", L"App", std::nullopt, 50);
    EXPECT_TRUE(loader_.scripts().empty());
    ::PostMessageW(window_->hwnd(), WM_CLOSE, 0, 0);
    EXPECT_EQ(0, RunLoopUntilQuit());
    EXPECT_FALSE(window_->hwnd());
    EXPECT_EQ(0, events_.cancel_count);
  }
}

TEST_F(WebView2ProgressWndTest, NavigatesToThePageAndFillsTheView) {
  ASSERT_NO_FATAL_FAILURE(Create(0));
  const std::vector<std::wstring> navigations = loader_.navigations();
  ASSERT_EQ(1u, navigations.size());
  EXPECT_EQ(0u, navigations[0].find(L"data:text/html,<!DOCTYPE html>"));
  // No raw "#" may remain in the address, or the page would be cut at the first one.
  EXPECT_EQ(std::wstring::npos, navigations[0].find(L'#'));
  EXPECT_NE(std::wstring::npos, navigations[0].find(L"%23status-text"));
  RECT client;
  ::GetClientRect(window_->hwnd(), &client);
  EXPECT_EQ(500, client.right);
  EXPECT_EQ(400, client.bottom);
  const RECT bounds = loader_.bounds();
  EXPECT_TRUE(::EqualRect(&client, &bounds));
}

TEST_F(WebView2ProgressWndTest, ReportsBecomeScriptsOnceThePageIsReady) {
  ASSERT_NO_FATAL_FAILURE(Create(0));
  // Before "ui_ready" nothing runs; a message differing in case is not it.
  window_->OnCheckingForUpdates();
  window_->OnDownloading("app", L"Tarvelune", std::nullopt, 42);
  // Differs only in case, so OnPageMessage ignores it and the reports still go nowhere.
  ASSERT_TRUE(loader_.PostMessage(L"UI_READY"));
  window_->OnDownloading("app", L"Tarvelune", std::nullopt, 42);
  EXPECT_TRUE(loader_.scripts().empty());
  EXPECT_FALSE(window_->page_ready());

  ASSERT_TRUE(loader_.PostMessage(L"ui_ready"));
  EXPECT_TRUE(window_->page_ready());
  window_->OnDownloading("app", L"Tarvelune", std::nullopt, 42);
  window_->OnDownloading("app", L"Tarvelune", std::nullopt, 0);
  window_->OnInstalling("app", L"Tarvelune", std::nullopt, 7);
  window_->OnCheckingForUpdates();
  CompletionSummary summary;
  summary.completion_text = L"Installation complete.";
  window_->OnComplete(summary);
  // The first script comes from "ui_ready" itself; positions 42 and 7 show the bar, while 0 and
  // the checking report use the marquee.
  const std::vector<std::wstring> expected = {
      L"updateUI('Initializing...', 0, true)",
      L"updateUI('Downloading Tarvelune...', 42, false)",
      L"updateUI('Downloading Tarvelune...', 0, true)",
      L"updateUI('Installing Tarvelune...', 7, false)",
      L"updateUI('Checking for updates...', 0, true)",
      L"updateUI('Installation complete.', 100, false)",
  };
  EXPECT_EQ(expected, loader_.scripts());
}

TEST_F(WebView2ProgressWndTest, AppNameCannotLeaveTheScriptString) {
  EXPECT_EQ("updateUI('Downloading it\\'s\\\\ \\x3c\\n...', 5, false)",
            MakeUpdateUiScript("Downloading it's\\ <\n...", 5, false));
  ASSERT_NO_FATAL_FAILURE(Create(0));
  ASSERT_TRUE(loader_.PostMessage(L"ui_ready"));
  // The quotes in the app name are escaped, so the name stays inside the string literal.
  window_->OnDownloading("app", L"x'); evil('", std::nullopt, 5);
  EXPECT_EQ(L"updateUI('Downloading x\\'); evil(\\'...', 5, false)",
            loader_.scripts().back());
}

TEST_F(WebView2ProgressWndTest,
       PageCancelCancelsAndClosesWindowClosingDoesNot) {
  // A close from the system bar runs no cancel, yet the host's destructor still closes the
  // controller once.
  ASSERT_NO_FATAL_FAILURE(Create(0));
  ::PostMessageW(window_->hwnd(), WM_CLOSE, 0, 0);
  EXPECT_EQ(0, RunLoopUntilQuit());
  EXPECT_EQ(0, events_.cancel_count);
  EXPECT_EQ(1, loader_.close_count());

  ASSERT_NO_FATAL_FAILURE(Create(0));
  ASSERT_TRUE(loader_.PostMessage(L"cancel_installation"));
  EXPECT_EQ(1, events_.cancel_count);
  EXPECT_EQ(0, RunLoopUntilQuit());
  EXPECT_FALSE(window_->hwnd());
  // A page message after the window is gone reaches nothing.
  EXPECT_TRUE(loader_.PostMessage(L"cancel_installation"));
  EXPECT_EQ(1, events_.cancel_count);
}

}  // namespace
}  // namespace updater::ui
