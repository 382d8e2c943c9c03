/*
 * Checks the helpers declared in util.h against fixed inputs: the names built for one version,
 * installer command lines for a table of msi and exe paths, the installer-data temp file, file
 * collection and delete-all-but-one in a scratch folder, and the download percentage. Each test
 * makes its own data and shares no state with the others.
 */
#include "updater/util/util.h"

#include <string>

#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/functional/bind.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

TEST(UtilTest, Names) {
  const base::Version version = base::Version::ConstructFromString("1.2.3");
  EXPECT_EQ(GetTaskDisplayName(UpdaterScope::kSystem, version),
            L"TarveluneUpdater Task System 1.2.3");
  EXPECT_EQ(GetTaskName(UpdaterScope::kUser, version),
            L"TarveluneUpdaterTaskUser1.2.3");
  EXPECT_EQ(GetUpdaterUserAgent(version), "TarveluneUpdater 1.2.3");
}

TEST(UtilTest, InstallerCommandLines) {
  const base::FilePath data(L"C:\\t\\d d.tmp");
  // Paths with a space come back quoted and those without stay bare. An installer whose extension
  // does not fit the maker, such as a.exe given to the msi maker, gives an empty text. The
  // extension test ignores case (.MSI, .EXE).
  struct Case {
    std::wstring actual;
    std::wstring expected;
  } const kCases[] = {
      {MakeMsiInstallCommandLine(L"X=1", std::nullopt,
                                 base::FilePath(L"C:\\t\\a.msi")),
       L"msiexec X=1 REBOOT=ReallySuppress /qn /i C:\\t\\a.msi /log "
       L"C:\\t\\a.msi.log"},
      {MakeMsiInstallCommandLine(L"X=1", data,
                                 base::FilePath(L"C:\\t t\\a.MSI")),
       L"msiexec X=1 INSTALLERDATA=\"C:\\t\\d d.tmp\" REBOOT=ReallySuppress "
       L"/qn /i \"C:\\t t\\a.MSI\" /log \"C:\\t t\\a.MSI.log\""},
      {MakeMsiInstallCommandLine(L"", std::nullopt,
                                 base::FilePath(L"C:\\t\\a.exe")),
       L""},
      {MakeExeInstallCommandLine(L"--x", std::nullopt,
                                 base::FilePath(L"C:\\p q\\a.EXE")),
       L"\"C:\\p q\\a.EXE\" --x"},
      {MakeExeInstallCommandLine(L"--x", data, base::FilePath(L"C:\\a.exe")),
       L"C:\\a.exe --x --installerdata=\"C:\\t\\d d.tmp\""},
      {MakeExeInstallCommandLine(L"", std::nullopt,
                                 base::FilePath(L"C:\\a.msi")),
       L""},
      // A quotation mark in a path would end the quoting early.
      {MakeExeInstallCommandLine(L"", std::nullopt,
                                 base::FilePath(L"C:\\a\" b.exe")),
       L""},
      {MakeMsiInstallCommandLine(L"", base::FilePath(L"C:\\d\"x.tmp"),
                                 base::FilePath(L"C:\\a.msi")),
       L""},
  };
  // Looping over the table reports every mismatching case rather than stopping at the first.
  for (const Case& c : kCases) EXPECT_EQ(c.actual, c.expected);
}

TEST(UtilTest, InstallerDataFile) {
  base::ScopedTempDir temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  std::optional<base::FilePath> file =
      WriteInstallerDataToTempFile(temp.GetPath(), "{\"a\":1}");
  // ASSERT ends the test here because the checks below dereference the optional.
  ASSERT_TRUE(file);
  EXPECT_EQ(file->DirName(), temp.GetPath());
  EXPECT_EQ(file->FinalExtension(), L".tmp");
  std::string contents;
  ASSERT_TRUE(base::ReadFileToString(*file, &contents));
  // The three byte-order-mark bytes come first, then the data exactly as given, with nothing
  // added.
  EXPECT_EQ(contents, "\xEF\xBB\xBF{\"a\":1}");

  // Empty data and a folder that does not exist both give no value.
  EXPECT_FALSE(WriteInstallerDataToTempFile(temp.GetPath(), ""));
  EXPECT_FALSE(WriteInstallerDataToTempFile(
      temp.GetPath().AppendComponent(L"missing"), "x"));
}

TEST(UtilTest, DeleteExceptAndCollectFiles) {
  base::ScopedTempDir temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  const base::FilePath keep = temp.GetPath().AppendComponent(L"keep.exe");
  const base::FilePath sub = temp.GetPath().AppendComponent(L"sub");
  ASSERT_TRUE(base::WriteFile(keep, std::string_view("k")));
  // The log sits two levels down to show that the collection recurses, and sub also holds a file
  // whose extension does not match.
  ASSERT_TRUE(base::CreateDirectoryWithParents(sub.AppendComponent(L"deep")));
  ASSERT_TRUE(
      base::WriteFile(sub.AppendComponent(L"deep").AppendComponent(L"x.log"),
                      std::string_view("l")));
  ASSERT_TRUE(
      base::WriteFile(sub.AppendComponent(L"y.txt"), std::string_view("t")));

  const std::vector<base::FilePath> logs = CollectFilesMatching(
      temp.GetPath(), base::BindRepeating([](const base::FilePath& path) {
        return path.FinalExtension() == L".log";
      }));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].BaseName().value(), L"x.log");
  // An empty folder path yields an empty list even with a predicate that accepts everything.
  EXPECT_TRUE(
      CollectFilesMatching(
          base::FilePath(),
          base::BindRepeating([](const base::FilePath&) { return true; }))
          .empty());

  // Without a path nothing is deleted, so sub still exists afterwards.
  EXPECT_FALSE(DeleteExcept(std::nullopt));
  EXPECT_TRUE(base::PathExists(sub));
  // With keep.exe named, the sibling folder sub goes along with everything inside it.
  EXPECT_TRUE(DeleteExcept(keep));
  EXPECT_TRUE(base::PathExists(keep));
  EXPECT_FALSE(base::PathExists(sub));
}

TEST(UtilTest, DownloadProgress) {
  struct Case {
    int64_t downloaded;
    int64_t total;
    int expected;
  } const kCases[] = {
      {50, 200, 25}, {250, 200, 100}, {-1, 200, -1},  {10, 0, -1},
      {10, -1, -1},  {0, 200, 0},     {199, 200, 99},
  };
  // 199/200 gives 99, so the percentage truncates. 250/200 is capped at 100. A negative count, or
  // a total of zero or below, gives -1.
  for (const Case& c : kCases) {
    EXPECT_EQ(GetDownloadProgress(c.downloaded, c.total), c.expected)
        << c.downloaded << "/" << c.total;
  }
}

}  // namespace
}  // namespace updater
