#ifndef UPDATER_WIN_INSTALLER_SETUP_TEST_UTIL_H_
#define UPDATER_WIN_INSTALLER_SETUP_TEST_UTIL_H_

// The Linux side of Wine for the setup program's tests: shell commands
// (7z, osslsigncode, xdotool, ImageMagick) and the display's windows.
// Every wait here is bounded, so a missing window fails a test instead of
// hanging it.

#include <windows.h>

#include <string>

namespace updater::test {

// "Z:" and the path with backslashes.
std::wstring ToWindowsPath(const std::string& linux_path);

// Runs `command` with /bin/sh and returns what it printed (both streams),
// or "timed out" after `timeout_ms`; the exit code does not cross Wine, so
// commands print what the test needs.
std::string RunUnixShell(const std::string& command, int timeout_ms = 60000);

// A visible message box of any process, or null.
HWND FindMessageBox();
std::wstring WindowText(HWND window);
// The message of a message box.
std::wstring MessageBoxText(HWND box);

// Presses Escape in the X window titled exactly `title` with xdotool; true
// when the window was found.
bool CloseWindowWithXdotool(const std::string& title);

}  // namespace updater::test

#endif  // UPDATER_WIN_INSTALLER_SETUP_TEST_UTIL_H_
