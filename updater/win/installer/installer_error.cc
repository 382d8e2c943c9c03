/*
 * Turns a setup result into the text of its error box. Two codes have messages of their own: a
 * failed elevation, whose extra code is described by the system, and an unsupported Windows
 * version. Every other code is looked up in a name table, and a name found goes into the generic
 * message together with the system's text for a nonzero extra code. A code with no name, such as
 * kSuccess or kChildProcessRan, gives an empty string.
 */
#include "updater/win/installer/installer_error.h"

#include <vector>

#include "base/logging.h"
#include "base/utf_string_conversions.h"
#include "updater/util/system_util.h"
#include "updater/win/ui/l10n_util.h"

namespace updater {
namespace {

struct ErrorName {
  ExitCode code;
  const char* name;
};

// kFailedToElevateMetainstaller and kUnsupportedWindowsVersion have no entry, because the message
// function answers them before the lookup.
constexpr ErrorName kErrorNames[] = {
    {ExitCode::kTempDirFailed, "TEMP_DIR_FAILED"},
    {ExitCode::kUnpackingFailed, "UNPACKING_FAILED"},
    {ExitCode::kGenericInitializationFailure, "GENERIC_INITIALIZATION_FAILURE"},
    {ExitCode::kCommandStringOverflow, "COMMAND_STRING_OVERFLOW"},
    {ExitCode::kWaitForProcessFailed, "WAIT_FOR_PROCESS_FAILED"},
    {ExitCode::kPathStringOverflow, "PATH_STRING_OVERFLOW"},
    {ExitCode::kUnableToGetWorkDirectory, "UNABLE_TO_GET_WORK_DIRECTORY"},
    {ExitCode::kUnableToExtractArchive, "UNABLE_TO_EXTRACT_ARCHIVE"},
    {ExitCode::kUnexpectedElevationLoop, "UNEXPECTED_ELEVATION_LOOP"},
    {ExitCode::kUnexpectedDeElevationLoop, "UNEXPECTED_DE_ELEVATION_LOOP"},
    {ExitCode::kUnexpectedElevationLoopSilent,
     "UNEXPECTED_ELEVATION_LOOP_SILENT"},
    {ExitCode::kUnableToSetDirectoryAcl, "UNABLE_TO_SET_DIRECTORY_ACL"},
    {ExitCode::kInvalidOption, "INVALID_OPTION"},
    {ExitCode::kFailedToDeElevateMetainstaller,
     "FAILED_TO_DE_ELEVATE_METAINSTALLER"},
    {ExitCode::kRunSetupFailedFileNotFound, "RUN_SETUP_FAILED_FILE_NOT_FOUND"},
    {ExitCode::kRunSetupFailedPathNotFound, "RUN_SETUP_FAILED_PATH_NOT_FOUND"},
    {ExitCode::kRunSetupFailedCouldNotCreateProcess,
     "RUN_SETUP_FAILED_COULD_NOT_CREATE_PROCESS"},
    {ExitCode::kUnableToGetExePath, "UNABLE_TO_GET_EXE_PATH"},
};

}  // namespace

const char* GetMetainstallerErrorName(ExitCode exit_code) {
  // A linear scan; the table is short and the first match wins.
  for (const ErrorName& entry : kErrorNames) {
    if (entry.code == exit_code) return entry.name;
  }
  return nullptr;
}

std::wstring GetLocalizedMetainstallerErrorString(
    ExitCode exit_code, uint32_t extra_code, const std::wstring& language) {
  if (exit_code == ExitCode::kFailedToElevateMetainstaller) {
    return GetLocalizedStringWithReplacement(
        IDS_FAILED_TO_ELEVATE_METAINSTALLER_BASE,
        DescribeSystemError(extra_code), language);
  }
  if (exit_code == ExitCode::kUnsupportedWindowsVersion)
    return GetLocalizedString(IDS_WINDOWS_NOT_SUPPORTED_BASE, language);
  const char* name = GetMetainstallerErrorName(exit_code);
  if (!name) {
    VLOG(2) << "GetLocalizedMetainstallerErrorString: exit_code="
            << static_cast<uint32_t>(exit_code);
    return std::wstring();
  }
  // The second replacement is empty when there is no extra code, so kUnpackingFailed with 0 reads
  // "Setup error: UNPACKING_FAILED. " with its trailing blank.
  return GetLocalizedStringWithReplacements(
      IDS_GENERIC_METAINSTALLER_ERROR_BASE,
      {base::Utf8ToWide(name),
       extra_code != 0 ? DescribeSystemError(extra_code) : std::wstring()},
      language);
}

}  // namespace updater
