#ifndef BASE_WIN_DESKTOP_SHELL_H_
#define BASE_WIN_DESKTOP_SHELL_H_

// Starting a program through the desktop shell, so that it runs as the
// signed-in user with the shell's (un-elevated) token even when the caller
// is elevated. The calling thread must have COM initialised. Nothing waits
// for the program.

#include <windows.h>

#include <optional>
#include <string>

namespace base {
class FilePath;
}

namespace base::win {

struct DesktopShellLaunchOptions {
  // Empty for the program's default verb.
  std::wstring verb;
  // Empty for none.
  std::wstring start_folder;
  // SW_HIDE when set, SW_SHOWDEFAULT otherwise.
  bool hidden = false;
};

// Asks the shell's desktop window to start `program` with `parameters` and
// lets the new process take the foreground. E_FAIL when there is no desktop
// window (no shell is running in the session).
HRESULT RunThroughDesktopShell(const FilePath& program,
                               const std::wstring& parameters,
                               const DesktopShellLaunchOptions& options);

// The entry point of elevated code that must start a program as the user.
// The shell's result is returned unchanged.
HRESULT LaunchDeElevatedViaShell(const FilePath& program,
                                 const std::wstring& parameters,
                                 const std::optional<FilePath>& start_folder,
                                 bool hidden);

}  // namespace base::win

#endif  // BASE_WIN_DESKTOP_SHELL_H_
