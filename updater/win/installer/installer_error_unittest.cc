/*
 * Checks the English text the error box would show for a spread of results, including the special
 * messages and the empty text for codes that are not failures, and checks which codes the name
 * table covers. Expected texts are built with DescribeSystemError so that they follow the system's
 * wording for each error.
 */
#include "updater/win/installer/installer_error.h"

#include <string>

#include "gtest/gtest.h"
#include "updater/util/system_util.h"

namespace updater {
namespace {

TEST(InstallerErrorTest, MessagesInEnglish) {
  const struct {
    ExitCode code;
    uint32_t extra;
    std::wstring text;
  } kCases[] = {
      // Without an extra code the text ends with the period and the blank.
      {ExitCode::kUnpackingFailed, 0, L"Setup error: UNPACKING_FAILED. "},
      {ExitCode::kUnableToExtractArchive, 0,
       L"Setup error: UNABLE_TO_EXTRACT_ARCHIVE. "},
      {ExitCode::kUnableToExtractArchive, ERROR_RESOURCE_TYPE_NOT_FOUND,
       L"Setup error: UNABLE_TO_EXTRACT_ARCHIVE. " +
           DescribeSystemError(ERROR_RESOURCE_TYPE_NOT_FOUND)},
      // The user declined the elevation prompt.
      {ExitCode::kFailedToElevateMetainstaller, 0x800704C7,
       L"Failed to run setup with elevated privileges. " +
           DescribeSystemError(ERROR_CANCELLED)},
      {ExitCode::kUnsupportedWindowsVersion, 5,
       L"Installation failed because your version of Windows is not "
       L"supported."},
      // A file-attribute word read as an error code.
      {ExitCode::kRunSetupFailedFileNotFound, 0xFFFFFFFF,
       L"Setup error: RUN_SETUP_FAILED_FILE_NOT_FOUND. " +
           DescribeSystemError(0xFFFFFFFF)},
      {ExitCode::kSuccess, 0, L""},
      {ExitCode::kChildProcessRan, 3, L""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(GetLocalizedMetainstallerErrorString(c.code, c.extra, L"en-us"),
              c.text)
        << static_cast<uint32_t>(c.code);
  }
  // Guards against a description that came back empty, which would make the texts above match
  // trivially.
  EXPECT_NE(DescribeSystemError(ERROR_CANCELLED).find(L' '),
            std::wstring::npos);
}

TEST(InstallerErrorTest, EveryNamedCodeHasItsName) {
  EXPECT_STREQ(GetMetainstallerErrorName(ExitCode::kTempDirFailed),
               "TEMP_DIR_FAILED");
  EXPECT_STREQ(
      GetMetainstallerErrorName(ExitCode::kRunSetupFailedCouldNotCreateProcess),
      "RUN_SETUP_FAILED_COULD_NOT_CREATE_PROCESS");
  // Both codes answered before the lookup have no table name.
  EXPECT_EQ(GetMetainstallerErrorName(ExitCode::kFailedToElevateMetainstaller),
            nullptr);
  EXPECT_EQ(GetMetainstallerErrorName(ExitCode::kUnsupportedWindowsVersion),
            nullptr);
}

}  // namespace
}  // namespace updater
