#ifndef UPDATER_WIN_INSTALLER_SETUP_TEST_UTIL_H_
#define UPDATER_WIN_INSTALLER_SETUP_TEST_UTIL_H_

// The Linux side of Wine for the setup program's tests, its scenarios and
// the main command's demonstration: shell commands (7z, osslsigncode,
// xdotool, ImageMagick), setup programs assembled as a release is, and the
// display's windows. Every wait here is bounded, so a missing window fails
// a test instead of hanging it.

#include <windows.h>

#include <string>

#include "base/test/host_shell.h"

namespace updater::test {

using base::test::RunHostShell;
using base::test::ToWindowsPath;

// What a setup program's payload holds; paths are Linux ones.
struct SetupPayload {
  std::string updater;  // packed as bin\updater.exe
  std::string script;   // packed as bin\uninstall.cmd
  // The app an offline payload installs: bin\Offline\`offline_guid`
  // holds a manifest offering `version` of `app_id`, whose install runs
  // `installer` (kept in the app's folder under its own name) with
  // `arguments`. No offline folder when `app_id` is empty.
  std::string app_id;
  std::string offline_guid;
  std::string version;
  std::string installer;
  std::string arguments;
};

// Makes `dir`/bin afresh with what `payload` names, ready for
// MakeSetupProgram(..., `dir`, ...). Answers an empty text, or what failed.
std::string StageSetupPayload(const SetupPayload& payload,
                              const std::string& dir);

// Assembles the setup program `output` the way a release is made: Debian's
// 7z packs the folder `payload`/bin into updater.7z, stored in a second
// archive that UpdateResourceW puts into a copy of `program` as resource
// "B7" `resource`; then make_tagged_setup.py (`tag_script`) signs the copy
// with a certificate carrying `tag`, or the copy stays unsigned when `tag`
// is empty. Every path is a Linux one; the work files go beside `output`.
// Answers an empty text, or what failed.
std::string MakeSetupProgram(const std::string& program,
                             const std::string& payload,
                             const std::string& tag_script,
                             const std::string& tag, const std::string& output,
                             const wchar_t* resource = L"UPDATER.PACKED.7Z");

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
