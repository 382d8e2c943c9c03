#ifndef UPDATER_WIN_UI_UI_TEST_UTIL_H_
#define UPDATER_WIN_UI_UI_TEST_UTIL_H_

// Driving the install windows in tests: pumping this thread's messages,
// and the X display's own tools (xdotool, ImageMagick) run on the Linux
// side of Wine to find, shoot, type into and click real windows.

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "updater/win/ui/ui.h"

namespace updater::ui::test {

// Messages pumped by the helpers below go through `loop`'s filters first
// (keyboard navigation, Escape); null: straight to their windows.
void SetPumpFilters(UiMessageLoop* loop);

// Pumps until `done` answers true (true) or `timeout_ms` passed (false).
bool PumpUntil(const std::function<bool()>& done, int timeout_ms = 5000);
void PumpFor(int milliseconds);

// What RunLoopFor answers when the loop was still running at its time-out.
inline constexpr int kLoopTimedOut = -0x5eed;
// Runs `loop` until WM_QUIT and answers its exit code, or ends it after
// `timeout_ms` and answers kLoopTimedOut.
int RunLoopFor(UiMessageLoop* loop, int timeout_ms = 10000);

// Runs `command` with /bin/sh and returns what it printed; the exit code
// does not cross Wine, so commands print what the test needs.
std::string RunUnixShell(const std::string& command);

// The X window id of the visible window titled exactly `title`; empty
// when none shows within `timeout_ms`.
std::string FindXWindow(const std::string& title, int timeout_ms = 10000);

// Shoots the X window into the artifacts folder as `name`.png and returns
// the picture's Linux path. The folder is the Linux path in
// NORV_UI_ARTIFACTS, else the build's test_artifacts/updater_ui.
std::string ShootWindow(const std::string& window_id, const std::string& name);

// Pixels of exactly `rgb` ("#RRGGBB") on row `y` of the picture, from `x`
// for `width` pixels.
int CountPixelsOnRow(const std::string& picture, int x, int y, int width,
                     const std::string& rgb);

// Gives the X window the keyboard focus and presses `key` ("Escape").
void PressKey(const std::string& window_id, const std::string& key);
// Clicks at (x, y) of the X window.
void ClickAt(const std::string& window_id, int x, int y);

std::wstring GetText(HWND window);

// Records what a window reports to the install mode.
class RecordingEvents : public ProgressWindowEvents {
 public:
  void DoClose() override { ++close_count; }
  void DoExit() override { ++exit_count; }
  bool DoLaunchBrowser(const std::string& url) override {
    launched_urls.push_back(url);
    return true;
  }
  bool DoRestartBrowser(bool restart_all,
                        const std::vector<url::Url>& urls) override {
    ++restart_browser_count;
    restart_all_browsers = restart_all;
    restart_urls = urls;
    return true;
  }
  bool DoReboot() override {
    ++reboot_count;
    return true;
  }
  void DoCancel() override { ++cancel_count; }

  int close_count = 0;
  int exit_count = 0;
  int cancel_count = 0;
  int restart_browser_count = 0;
  int reboot_count = 0;
  bool restart_all_browsers = false;
  std::vector<url::Url> restart_urls;
  std::vector<std::string> launched_urls;
};

}  // namespace updater::ui::test

#endif  // UPDATER_WIN_UI_UI_TEST_UTIL_H_
