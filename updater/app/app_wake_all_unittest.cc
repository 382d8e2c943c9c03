/*
 * Tests WakeAllVersions with injected launchers. One launcher records the command lines and
 * returns no process, to check which folders are woken and with which switches. The other starts
 * real processes that run longer than the wait, to check that each child is waited for only up to
 * the timeout and then left running.
 */
#include "updater/app/app_wake_all.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/functional/bind.h"
#include "base/process/launch.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

TEST(WakeAllVersionsTest, WakesEveryVersionFolderAndNothingElse) {
  base::ScopedTempDir install;
  ASSERT_TRUE(install.CreateUniqueTempDir());
  // "foo" and "1.2.x" are not valid versions, so only "1.2.3" and "4.5.6" should be launched.
  for (const wchar_t* name : {L"1.2.3", L"foo", L"4.5.6", L"1.2.x"}) {
    ASSERT_TRUE(base::CreateDirectoryWithParents(
        install.GetPath().AppendComponent(name)));
  }
  // A file named like a version is no version folder.
  ASSERT_TRUE(
      base::WriteFile(install.GetPath().AppendComponent(L"7.8.9"), "x"));

  for (UpdaterScope scope : {UpdaterScope::kUser, UpdaterScope::kSystem}) {
    std::vector<std::wstring> launched;
    // Programs that cannot be started are only logged.
    const int32_t result =
        WakeAllVersions(install.GetPath(), scope,
                        base::BindRepeating(
                            [](std::vector<std::wstring>* launched,
                               const std::wstring& command_line) {
                              launched->push_back(command_line);
                              // An empty Process has no valid handle, so the function logs it and
                              // never waits.
                              return base::Process();
                            },
                            &launched),
                        base::TimeDelta::FromSeconds(1));
    EXPECT_EQ(result, 0);
    // Only the system scope adds the " --system" switch.
    const std::wstring system =
        scope == UpdaterScope::kSystem ? L" --system" : L"";
    std::vector<std::wstring> expected;
    for (const wchar_t* version : {L"1.2.3", L"4.5.6"}) {
      expected.push_back(L"\"" +
                         install.GetPath()
                             .AppendComponent(version)
                             .AppendComponent(L"updater.exe")
                             .value() +
                         L"\" --wake" + system);
    }
    // The launches are sorted because the order of directory enumeration is not specified.
    std::sort(launched.begin(), launched.end());
    EXPECT_EQ(launched, expected);
  }
}

TEST(WakeAllVersionsTest, WaitsForEachChildAndGoesOnAfterATimeout) {
  base::ScopedTempDir install;
  ASSERT_TRUE(install.CreateUniqueTempDir());
  ASSERT_TRUE(base::CreateDirectoryWithParents(
      install.GetPath().AppendComponent(L"1.0")));
  ASSERT_TRUE(base::CreateDirectoryWithParents(
      install.GetPath().AppendComponent(L"2.0")));
  // Each "wake" child is a real process that outlives the wait; the next
  // starts anyway.
  std::vector<base::Process> children;
  EXPECT_EQ(
      WakeAllVersions(
          install.GetPath(), UpdaterScope::kUser,
          base::BindRepeating(
              [](std::vector<base::Process>* children, const std::wstring&) {
                // A ping of 30 echoes runs for about 30 seconds, far longer than the 200 ms wait.
                base::Process child =
                    base::LaunchProcess(L"cmd.exe /c ping -n 30 127.0.0.1 >NUL",
                                        base::ProcessLaunchOptions());
                // A duplicate handle is kept so the test can still inspect the child after the
                // function drops its own copy.
                children->push_back(child.DuplicateProcess());
                return child;
              },
              &children),
          base::TimeDelta::FromMilliseconds(200)),
      0);
  // Both folders are launched even though the first child timed out.
  ASSERT_EQ(children.size(), 2u);
  for (base::Process& child : children) {
    ASSERT_TRUE(child.HasValidHandle());
    // Left running by the mode; ended here.
    uint32_t exit_code = 0;
    // A zero-length wait fails, which shows the child is still running; it is then terminated so
    // it does not outlive the test.
    EXPECT_FALSE(child.WaitForExitWithTimeout(base::TimeDelta(), &exit_code));
    ::TerminateProcess(child.GetHandle(), 1);
  }
}

}  // namespace
}  // namespace updater
