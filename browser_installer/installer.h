#ifndef BROWSER_INSTALLER_INSTALLER_H_
#define BROWSER_INSTALLER_INSTALLER_H_

// The browser installer's run: it unpacks the browser archive and its setup
// program into a work folder beside itself, runs setup with the archive's
// path and its own arguments, ends with setup's exit code and deletes what
// it unpacked. Every failure of its own is one of the codes below; nothing
// is logged or shown.

#include <windows.h>

#include <cstddef>

namespace browser_installer {

enum ExitCode : int {
  kSuccess = 0,
  kCommandLineSplitFailed = 101,
  kCommandLineTooLong = 105,
  kWaitForSetupFailed = 107,
  kPathTooLong = 108,
  kNoWorkFolder = 109,
  kArchiveFailed = 112,
  kSetupFailed = 115,
  kSetupWriteFailed = 116,
  kSecurityFailed = 117,
  kUnsupportedSwitch = 118,
  kSetupFileNotFound = 122,
  kSetupPathNotFound = 123,
  kSetupStartFailed = 124,
};

// The setup command line's buffer, terminator included.
inline constexpr size_t kCommandLineCapacity = 1040;

struct InstallerConfiguration {
  InstallerConfiguration() = default;
  InstallerConfiguration(const InstallerConfiguration&) = delete;
  InstallerConfiguration& operator=(const InstallerConfiguration&) = delete;
  ~InstallerConfiguration();

  // The process command line, passed on unchanged.
  const wchar_t* command_line = nullptr;
  wchar_t** arguments = nullptr;
  int argument_count = 0;
  // "--cleanup" or "--quiren-frame" was given.
  bool has_unsupported_switch = false;
  // False when HKCU\Software\Norv "QuirenInstallerCleanup" is the string
  // "0".
  bool delete_extracted_files = true;
};

// The whole run; its answer is the process's exit code.
int InstallerMain(HMODULE module);

// Reads the clean-up value and then the process command line. False only
// when the command line cannot be split.
bool ReadInstallerConfiguration(InstallerConfiguration* configuration);

bool ParseInstallerCommandLine(InstallerConfiguration* configuration,
                               const wchar_t* command_line);

// Runs setup as `"<setup>" --install-archive="<archive>"` (or
// --uncompressed-archive) followed by the installer's own arguments, and
// answers its exit code, 105 when the command line does not fit, or
// RunSetupAndWait's code.
int BuildSetupCommandLine(const InstallerConfiguration& configuration,
                          const wchar_t* archive_path,
                          const wchar_t* setup_path,
                          bool archive_is_compressed);

// Appends what follows the program name in `own_command_line` to `target`
// (kCommandLineCapacity characters), keeping its spacing; a rest that does
// not fit is left out.
void AppendCommandLineArguments(const wchar_t* own_command_line,
                                wchar_t* target);

// Starts setup without a window and waits for it: its exit code, or 107,
// 122, 123 or 124.
int RunSetupAndWait(const wchar_t* setup_path, wchar_t* command_line);

}  // namespace browser_installer

#endif  // BROWSER_INSTALLER_INSTALLER_H_
