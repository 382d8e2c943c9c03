/*
 * Checks the path rules against folders the system reports and the build's version text, not fixed
 * strings, so the expectations hold on any machine. It also creates and removes real folders and a
 * file under the secure temporary folder.
 */
#include "updater/util/updater_paths.h"

#include <set>
#include <string>

#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/path_service.h"
#include "base/utf_string_conversions.h"
#include "build_version.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// Each expected path is rebuilt from PathService and the build version by the same steps the code
// takes: base, then Norv, then TarveluneUpdater, then a version or fixed name.
TEST(UpdaterPathsTest, FoldersDeriveFromTheScopesBase) {
  base::FilePath local_app_data;
  ASSERT_TRUE(
      base::PathService::Get(base::PathKey::LocalAppDataDir, &local_app_data));
  const base::FilePath user_install =
      local_app_data.AppendComponent(L"Norv").AppendComponent(
          L"TarveluneUpdater");
  EXPECT_EQ(GetInstallDirectory(UpdaterScope::kUser), user_install);

  // A 64-bit build runs on a 64-bit machine: the 32-bit programs folder.
  base::FilePath programs_x86;
  // Assumes a 64-bit machine, where the system scope uses the x86 programs folder.
  ASSERT_TRUE(
      base::PathService::Get(base::PathKey::ProgramFilesX86Dir, &programs_x86));
  const base::FilePath system_install =
      programs_x86.AppendComponent(L"Norv").AppendComponent(
          L"TarveluneUpdater");
  EXPECT_EQ(GetInstallDirectory(UpdaterScope::kSystem), system_install);

  const std::wstring running = base::Utf8ToWide(NORV_BUILD_VERSION);
  // Each case pairs a computed path with its expected form. A default-constructed version is
  // invalid and gives the folder "invalid". An empty result fails the assertion before the
  // comparison.
  struct Case {
    std::optional<base::FilePath> actual;
    base::FilePath expected;
  } const kCases[] = {
      {GetVersionedInstallDirectoryForVersion(
           UpdaterScope::kUser, base::Version::ConstructFromString("1.2.3")),
       user_install.AppendComponent(L"1.2.3")},
      {GetVersionedInstallDirectoryForVersion(UpdaterScope::kUser,
                                              base::Version()),
       user_install.AppendComponent(L"invalid")},
      {GetVersionedInstallDirectory(UpdaterScope::kSystem),
       system_install.AppendComponent(running)},
      {GetUpdaterExecutablePath(UpdaterScope::kUser),
       user_install.AppendComponent(running).AppendComponent(L"updater.exe")},
      {GetCrxCacheDirectory(UpdaterScope::kUser),
       user_install.AppendComponent(L"crx_cache")},
      {GetCrashDatabasePath(UpdaterScope::kUser),
       user_install.AppendComponent(running).AppendComponent(L"Crashkit")},
      {GetLogFilePath(UpdaterScope::kSystem),
       system_install.AppendComponent(L"updater.log")},
      {GetHistoryLogFilePath(UpdaterScope::kUser),
       user_install.AppendComponent(L"updater_history.jsonl")},
      {GetLegacyUpdaterExePath(UpdaterScope::kUser),
       local_app_data.AppendComponent(L"Norv")
           .AppendComponent(L"Update")
           .AppendComponent(L"NorvUpdate.exe")},
  };
  for (const Case& c : kCases) {
    ASSERT_TRUE(c.actual);
    // Compares the raw text, so separators and letter case must match exactly.
    EXPECT_EQ(c.actual->value(), c.expected.value());
  }
  EXPECT_EQ(GetUpdaterExecutableName().value(), L"updater.exe");
}

TEST(UpdaterPathsTest, SecureTempDirIsNewAndLeftoversAreFoundByPattern) {
  std::optional<base::FilePath> temp = CreateSecureTempDir();
  ASSERT_TRUE(temp);
  EXPECT_TRUE(base::DirectoryExists(*temp));
  // The new folder carries the Norv prefix, and a second call must yield a different folder.
  EXPECT_TRUE(temp->BaseName().value().starts_with(L"Norv"));
  EXPECT_NE(CreateSecureTempDir(), temp);

  base::FilePath secure_temp;
  ASSERT_TRUE(base::GetSecureTempDirectory(&secure_temp));
  // A matching folder directly under the secure temporary folder must be found. A matching file,
  // and a matching folder one level deeper, must not.
  const base::FilePath leftover =
      secure_temp.AppendComponent(L"xTarveluneUpdater_quiren_BITS_1");
  const base::FilePath leftover_file =
      secure_temp.AppendComponent(L"yTarveluneUpdater_quiren_url_fetcher_file");
  const base::FilePath nested =
      temp->AppendComponent(L"TarveluneUpdater_quiren_Unpacker_BeginUnzipping");
  ASSERT_TRUE(base::CreateDirectoryWithParents(leftover));
  ASSERT_TRUE(base::CreateDirectoryWithParents(nested));
  // A file whose name fits the fetcher pattern, written to show that files are skipped.
  ASSERT_TRUE(base::WriteFile(leftover_file, std::string_view("x")));

  std::set<std::wstring> found;
  ForEachLeftoverTempDirectory(
      UpdaterScope::kUser,
      base::BindRepeating(
          [](std::set<std::wstring>* found, const base::FilePath& path) {
            found->insert(path.value());
          },
          &found));
  EXPECT_TRUE(found.contains(leftover.value()));
  EXPECT_FALSE(found.contains(leftover_file.value()));
  EXPECT_FALSE(found.contains(nested.value()));

  // Removes what the test created; the nested folder goes with `temp`.
  base::DeletePathRecursively(leftover);
  base::DeletePathRecursively(leftover_file);
  base::DeletePathRecursively(*temp);
}

}  // namespace
}  // namespace updater
