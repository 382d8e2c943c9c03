// A person downloads the browser's installer, Dravelin.exe with its
// payloads, and starts it: it unpacks the archive and the setup program,
// runs setup with the archive, ends with setup's exit code and leaves no
// work folder behind, neither beside itself nor in the temporary folder.

#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/files/file_enumerator.h"
#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/utf_string_conversions.h"
#include "browser_installer/test/packed_installer.h"
#include "gtest/gtest.h"
#include "scenarios/scenario_checks.h"
#include "updater/e2e_test_constants.h"

namespace updater::scenario {
namespace {

using browser_installer::test::MakePackedInstaller;

// Every folder and file under `folder`.
std::vector<std::wstring> Contents(const base::FilePath& folder) {
  std::vector<std::wstring> found;
  base::FileEnumerator all(folder, /*recursive=*/true,
                           base::FileEnumerator::TYPE_FILES |
                               base::FileEnumerator::TYPE_DIRECTORIES);
  for (base::FilePath path = all.Next(); !path.empty(); path = all.Next()) {
    found.push_back(path.value());
  }
  std::sort(found.begin(), found.end());
  return found;
}

TEST(BrowserInstallerScenario, RunsSetupPassesItsExitCodeAndLeavesNothing) {
  base::FilePath temp;
  ASSERT_TRUE(base::GetTempDirectory(&temp));
  // Wine links the profile's Downloads folder to the Linux home: the
  // download lands in a folder of its own.
  const base::FilePath downloads = temp.AppendComponent(L"Downloads");
  ASSERT_TRUE(base::CreateDirectoryWithParents(downloads));
  std::string cabinet;
  ASSERT_TRUE(base::ReadFileToString(test::FromBuildTree(BROWSER_SETUP_CABINET),
                                     &cabinet));
  const std::string archive = "the browser archive\n";
  const base::FilePath installer = downloads.AppendComponent(L"Dravelin.exe");
  ASSERT_TRUE(MakePackedInstaller(
      test::FromBuildTree(DRAVELIN_PROGRAM).value(), installer.value(),
      {{L"B7", L"QUIREN.PACKED.7Z", archive}, {L"BL", L"SETUP.EX_", cabinet}}));
  // Where the stand-in for the browser's setup records what it was given.
  const base::FilePath record = ArtifactsDir().AppendComponent(L"setup.txt");
  ::SetEnvironmentVariableW(L"NORV_FAKE_SETUP_RECORD", record.value().c_str());

  const std::vector<std::wstring> temp_before = Contents(temp);
  for (const wchar_t* exit_code : {L"0", L"7"}) {
    SCOPED_TRACE(exit_code);
    ::SetEnvironmentVariableW(L"NORV_FAKE_SETUP_EXIT", exit_code);
    base::DeleteFileOrEmptyDir(record);
    const std::optional<uint32_t> ended = RunProgram(
        installer, L"--do-not-launch", base::TimeDelta::FromSeconds(120));
    ASSERT_TRUE(ended);
    EXPECT_EQ(std::to_wstring(*ended), exit_code);
    ShootScreen(std::string("after_setup_") + base::WideToUtf8(exit_code));

    // Setup ran from a work folder with the archive and the person's own
    // arguments.
    std::string recorded;
    ASSERT_TRUE(base::ReadFileToString(record, &recorded));
    EXPECT_NE(recorded.find("\\setup.exe\" --install-archive=\""),
              std::string::npos)
        << recorded;
    EXPECT_TRUE(recorded.ends_with("--do-not-launch")) << recorded;
    std::string handed;
    ASSERT_TRUE(base::ReadFileToString(
        base::FilePath(record.value() + L".archive"), &handed));
    EXPECT_EQ(handed, archive);
    // Nothing left but the download itself.
    EXPECT_EQ(Contents(downloads),
              std::vector<std::wstring>{installer.value()});
    EXPECT_EQ(Contents(temp), temp_before);
  }
  ::SetEnvironmentVariableW(L"NORV_FAKE_SETUP_RECORD", nullptr);
  ::SetEnvironmentVariableW(L"NORV_FAKE_SETUP_EXIT", nullptr);
}

}  // namespace
}  // namespace updater::scenario
