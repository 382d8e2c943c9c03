/*
 * Tests the clean-up helpers against folders in a scoped temporary directory, and the task itself
 * with its blocking part replaced. Old-version cases pass zero waits and folders without an
 * updater executable, so the uninstall step only logs and deletion goes ahead without delay.
 */
#include "updater/cleanup_task.h"

#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/functional/bind.h"
#include "base/task/run_loop.h"
#include "base/utf_string_conversions.h"
#include "base/version.h"
#include "gtest/gtest.h"
#include "updater/service_configurator_test_fixture.h"
#include "updater/test/scoped_blocking_cleanup.h"

namespace updater {
namespace {

class CleanupTaskTest : public test::ServiceConfiguratorTest {
 protected:
  void SetUp() override {
    ServiceConfiguratorTest::SetUp();
    ASSERT_TRUE(dir_.CreateUniqueTempDir());
  }

  // Each folder holds a file, so removing it needs recursive deletion.
  base::FilePath MakeFolder(const std::wstring& name) {
    const base::FilePath path = dir_.GetPath().AppendComponent(name);
    EXPECT_TRUE(base::CreateDirectoryWithParents(path));
    EXPECT_TRUE(base::WriteFile(path.AppendComponent(L"file.txt"), "x"));
    return path;
  }

  base::ScopedTempDir dir_;
};

TEST_F(CleanupTaskTest, RemovesVersionsEightMajorsOlder) {
  struct Case {
    const wchar_t* folder;
    bool removed;
  };
  const Case cases[] = {
      {L"12.0.0.0", true},  {L"11.9", true},      {L"12.0.0.1", false},
      {L"13.0.0.0", false}, {L"20.1.0.0", false}, {L"not-a-version", false},
  };
  for (const Case& c : cases) MakeFolder(c.folder);
  // A file named like an old version is not a version folder.
  ASSERT_TRUE(base::WriteFile(dir_.GetPath().AppendComponent(L"1.0"), "x"));

  // With zero waits the test neither sleeps nor waits between delete tries.
  CleanupOldUpdaterVersions(UpdaterScope::kUser, dir_.GetPath(),
                            base::Version({20, 1, 0, 0}),
                            CleanupWaits{{}, {}, {}});

  for (const Case& c : cases) {
    SCOPED_TRACE(base::WideToUtf8(c.folder));
    EXPECT_EQ(base::PathExists(dir_.GetPath().AppendComponent(c.folder)),
              !c.removed);
  }
  EXPECT_TRUE(base::PathExists(dir_.GetPath().AppendComponent(L"1.0")));
}

TEST_F(CleanupTaskTest, YoungMajorVersionsRemoveNothing) {
  // Seven minus eight must not wrap into a threshold above everything.
  MakeFolder(L"0.0.0.1");
  MakeFolder(L"7.0.0.0");
  // Major version 7 is below eight, so the helper returns before looking at any folder.
  CleanupOldUpdaterVersions(UpdaterScope::kUser, dir_.GetPath(),
                            base::Version({7, 0, 0, 0}),
                            CleanupWaits{{}, {}, {}});
  EXPECT_TRUE(base::PathExists(dir_.GetPath().AppendComponent(L"0.0.0.1")));
  EXPECT_TRUE(base::PathExists(dir_.GetPath().AppendComponent(L"7.0.0.0")));
}

TEST_F(CleanupTaskTest, UninstallCommandLines) {
  const base::FilePath exe(L"C:\\Program Files\\v\\12.0.0.0\\updater.exe");
  EXPECT_EQ(
      MakeUninstallSelfCommandLine(UpdaterScope::kUser, exe)
          .ToCommandLineText(),
      L"\"C:\\Program Files\\v\\12.0.0.0\\updater.exe\" --uninstall-self");
  EXPECT_EQ(MakeUninstallSelfCommandLine(UpdaterScope::kSystem, exe)
                .ToCommandLineText(),
            L"\"C:\\Program Files\\v\\12.0.0.0\\updater.exe\" --uninstall-self "
            L"--system");
}

TEST_F(CleanupTaskTest, FindsTheEngineTemporaryFoldersPatternByPattern) {
  // The first name has a prefix the leading wildcard allows. The "OtherProduct" name matches no
  // pattern, and the file has a matching name but is not a folder.
  MakeFolder(L"aTarveluneUpdater_quiren_BITS_1");
  MakeFolder(L"TarveluneUpdater_quiren_url_fetcher_2");
  MakeFolder(L"TarveluneUpdater_quiren_Unpacker_BeginUnzipping3");
  MakeFolder(L"OtherProduct_quiren_BITS_4");
  ASSERT_TRUE(base::WriteFile(
      dir_.GetPath().AppendComponent(L"TarveluneUpdater_quiren_BITS_file"),
      "x"));

  std::vector<std::wstring> found;
  ForEachUpdaterTempDirectory(dir_.GetPath(), [&](const base::FilePath& path) {
    found.push_back(path.BaseName().value());
  });
  // The expected order follows the pattern list: url_fetcher, then Unpacker, then BITS.
  EXPECT_EQ(found, (std::vector<std::wstring>{
                       L"TarveluneUpdater_quiren_url_fetcher_2",
                       L"TarveluneUpdater_quiren_Unpacker_BeginUnzipping3",
                       L"aTarveluneUpdater_quiren_BITS_1"}));
}

TEST_F(CleanupTaskTest, DropsTheRegistrationUnderTheEmptyAppId) {
  MakeConfigurator();
  Register("{dddddddd-0000-0000-0000-000000000001}", "1.0");
  Register("", "1.0");
  ASSERT_TRUE(data().HasApp(""));
  bool blocking_ran = false;
  // The blocking part is replaced so that only the flag is set and no real machine folders are
  // touched; the replacement is cleared again after the run.
  SetBlockingCleanupForTesting(base::BindRepeating(
      [](bool* ran, UpdaterScope) { *ran = true; }, &blocking_ran));
  auto task = base::MakeRefCounted<CleanupTask>(UpdaterScope::kUser, config_);
  base::RunLoop run_loop;
  task->Run(run_loop.MakeQuitClosure());
  run_loop.Run();
  SetBlockingCleanupForTesting({});
  EXPECT_TRUE(blocking_ran);
  EXPECT_FALSE(data().HasApp(""));
  EXPECT_TRUE(data().HasApp("{dddddddd-0000-0000-0000-000000000001}"));
}

}  // namespace
}  // namespace updater
