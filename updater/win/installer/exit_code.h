#ifndef UPDATER_WIN_INSTALLER_EXIT_CODE_H_
#define UPDATER_WIN_INSTALLER_EXIT_CODE_H_

// The setup program's exit codes: 73000 + N for its own failures, and
// kChildProcessRan when it ran a child to its end (the process then exits
// with the child's exit code, carried as the extra code).

#include <cstdint>

namespace updater {

enum class ExitCode : uint32_t {
  kSuccess = 0,
  kTempDirFailed = 73011,
  kUnpackingFailed = 73057,
  kGenericInitializationFailure = 73101,
  kCommandStringOverflow = 73105,
  kWaitForProcessFailed = 73107,
  kPathStringOverflow = 73108,
  kUnableToGetWorkDirectory = 73109,  // The browser installer's alone.
  kUnableToExtractArchive = 73112,
  kUnexpectedElevationLoop = 73113,
  kUnexpectedDeElevationLoop = 73114,
  kUnexpectedElevationLoopSilent = 73115,
  kUnableToSetDirectoryAcl = 73117,  // The browser installer's alone.
  kInvalidOption = 73118,
  kFailedToElevateMetainstaller = 73119,
  kFailedToDeElevateMetainstaller = 73120,
  kRunSetupFailedFileNotFound = 73122,
  kRunSetupFailedPathNotFound = 73123,
  kRunSetupFailedCouldNotCreateProcess = 73124,
  kUnsupportedWindowsVersion = 73125,
  kUnableToGetExePath = 73126,
  kChildProcessRan = 73500,
};

// The outcome of a step: an exit code and an extra code (a Windows error,
// an HRESULT or, with kChildProcessRan, the child's exit code; 0 for none).
struct MetainstallerResult {
  ExitCode exit_code = ExitCode::kSuccess;
  uint32_t extra_code = 0;
};

}  // namespace updater

#endif  // UPDATER_WIN_INSTALLER_EXIT_CODE_H_
