#include "updater/win/setup/setup_impl.h"

#include <windows.h>

#include <string>

#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/time/time.h"
#include "base/utf_string_conversions.h"
#include "base/win/registry.h"
#include "gtest/gtest.h"
#include "updater/util/registry_util.h"
#include "updater/win/setup/setup.h"

namespace updater {
namespace {

// Copies the tests' sleeping child program to `program` and starts it to
// sleep for `sleep`.
base::Process StartSleeperAs(const base::FilePath& program,
                             base::TimeDelta sleep) {
  if (!base::CreateDirectoryWithParents(program.DirName()) ||
      !base::CopyFile(base::FilePath::FromUtf8(APP_COMMAND_TEST_CHILD),
                      program)) {
    return base::Process();
  }
  base::ProcessLaunchOptions options;
  options.environment_changes[L"NORV_TEST_CHILD_SLEEP_MS"] =
      std::to_wstring(sleep.InMilliseconds());
  return base::LaunchProcess(L"\"" + program.value() + L"\"", options);
}

bool HasEnded(const base::Process& process) {
  return ::WaitForSingleObject(process.GetHandle(), 0) == WAIT_OBJECT_0;
}

// Set-up copies every file of its folder over the versioned folder's, so it
// waits for any program of that folder, whatever its name; programs of a
// folder beside it, even one whose name begins the same, are not waited
// for.
TEST(SetupWaitTest, WaitsForEveryProgramOfTheFolder) {
  base::ScopedTempDir temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  const base::FilePath folder = temp.GetPath().AppendComponent(L"1.2.3.4");
  base::Process inside = StartSleeperAs(folder.AppendComponent(L"helper.exe"),
                                        base::TimeDelta::FromSeconds(2));
  ASSERT_TRUE(inside.HasValidHandle());
  base::Process beside = StartSleeperAs(temp.GetPath()
                                            .AppendComponent(L"1.2.3.45")
                                            .AppendComponent(L"updater.exe"),
                                        base::TimeDelta::FromSeconds(60));
  ASSERT_TRUE(beside.HasValidHandle());

  const base::TimeTicks start = base::TimeTicksNow();
  EXPECT_TRUE(WaitForProcessesToExit(folder, base::TimeDelta::FromSeconds(15)));
  const base::TimeDelta waited = base::TimeTicksNow() - start;
  EXPECT_TRUE(HasEnded(inside)) << "returned after " << waited;
  EXPECT_LT(waited, base::TimeDelta::FromSeconds(15));
  EXPECT_FALSE(HasEnded(beside));

  // A program that outlives the bound is left running.
  base::Process lasting = StartSleeperAs(folder.AppendComponent(L"lasting.exe"),
                                         base::TimeDelta::FromSeconds(60));
  ASSERT_TRUE(lasting.HasValidHandle());
  EXPECT_FALSE(
      WaitForProcessesToExit(folder, base::TimeDelta::FromMilliseconds(300)));
  EXPECT_FALSE(HasEnded(lasting));
  for (const base::Process* process : {&beside, &lasting}) {
    EXPECT_TRUE(process->Terminate(1, /*wait=*/true));
  }
}

std::wstring UpdaterPv() {
  const std::wstring key =
      std::wstring(kClientsKey) + base::Utf8ToWide(kUpdaterAppId);
  std::wstring pv;
  base::win::RegistryKey(HKEY_CURRENT_USER, key.c_str(),
                         KEY_QUERY_VALUE | KEY_WOW64_32KEY)
      .ReadValue(L"pv", &pv);
  return pv;
}

// A source folder without a file of its own, sub-folders aside, or one
// that cannot be listed, sets up nothing.
TEST(SetupFromFolderTest, NoFilesToSetUpWritesNothing) {
  base::ScopedTempDir temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  const base::FilePath empty = temp.GetPath().AppendComponent(L"empty");
  ASSERT_TRUE(base::CreateDirectoryWithParents(empty));
  // Only a sub-folder, which holds a file.
  const base::FilePath nested = temp.GetPath().AppendComponent(L"nested");
  ASSERT_TRUE(base::CreateDirectoryWithParents(nested.AppendComponent(L"sub")));
  ASSERT_TRUE(base::WriteFile(
      nested.AppendComponent(L"sub").AppendComponent(L"updater.exe"), "x"));
  const base::FilePath missing = temp.GetPath().AppendComponent(L"missing");

  const base::FilePath versioned = temp.GetPath().AppendComponent(L"1.2.3.4");
  const std::wstring pv = UpdaterPv();
  for (const base::FilePath& source : {empty, nested, missing}) {
    SCOPED_TRACE(source.AsUtf8());
    EXPECT_EQ(SetupFromFolder(UpdaterScope::kUser, versioned, source),
              kErrorNoFilesToSetup);
    EXPECT_FALSE(base::PathExists(versioned));
    EXPECT_EQ(UpdaterPv(), pv);
  }
}

}  // namespace
}  // namespace updater
