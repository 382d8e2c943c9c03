/*
 * Checks PathService::Get against answers found independently: the test program's own name and
 * folder, the system temporary folder, and shell folders derived from one another. Undefined keys
 * must fail and leave the path alone. Kept answers are checked by changing the working directory
 * and TMP partway through a test. Each source-root case runs in a fresh child process that sets
 * QN_SOURCE_ROOT before its first query.
 */
#include "base/path_service.h"

#include <windows.h>

#include <string>

#include "base/environment.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/test/child_process_test.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// A key without an answer fails the test without stopping it, reports the key's number, and yields
// an empty path.
FilePath Get(PathKey key) {
  FilePath path;
  EXPECT_TRUE(PathService::Get(key, &path)) << static_cast<int>(key);
  return path;
}

TEST(PathServiceTest, AnswersDerivedKeys) {
  const FilePath executable = Get(PathKey::ExecutableFile);
  EXPECT_EQ(executable.BaseName().value(), L"base_unittests.exe");
  // The service is linked into the program itself.
  EXPECT_EQ(Get(PathKey::ModuleFile), executable);
  EXPECT_EQ(Get(PathKey::ExecutableDir), executable.DirName());
  EXPECT_EQ(Get(PathKey::ResourceDir), executable.DirName());
  EXPECT_EQ(Get(PathKey::GeneratedDataDir),
            Get(PathKey::BuildOutputDir).AppendComponent(L"gen"));

  FilePath temp;
  ASSERT_TRUE(GetTempDirectory(&temp));
  EXPECT_EQ(Get(PathKey::TempDir), temp);
  EXPECT_FALSE(Get(PathKey::HomeDir).empty());
  EXPECT_TRUE(DirectoryExists(Get(PathKey::WindowsDir)));
  EXPECT_TRUE(DirectoryExists(Get(PathKey::SystemDir)));

  const FilePath quick_launch = Get(PathKey::UserQuickLaunchDir);
  EXPECT_EQ(quick_launch, Get(PathKey::RoamingAppDataDir)
                              .AppendComponent(L"Microsoft")
                              .AppendComponent(L"Internet Explorer")
                              .AppendComponent(L"Quick Launch"));
  EXPECT_EQ(
      Get(PathKey::TaskbarPinsDir),
      quick_launch.AppendComponent(L"User Pinned").AppendComponent(L"TaskBar"));
}

TEST(PathServiceTest, UnknownKeysHaveNoAnswer) {
  // These are keys just outside or between the defined ranges (1 to 13 and 101 to 121), plus zero
  // and a negative value.
  for (int key : {0, 14, 100, 122, -1}) {
    FilePath path(L"untouched");
    EXPECT_FALSE(PathService::Get(static_cast<PathKey>(key), &path)) << key;
    EXPECT_EQ(path.value(), L"untouched");
  }
}

TEST(PathServiceTest, SystemTempDirIsWritable) {
  FilePath system_temp;
  // A machine may have neither candidate folder writable, so a missing answer skips the test
  // rather than failing it.
  if (!PathService::Get(PathKey::SystemTempDir, &system_temp)) {
    GTEST_SKIP() << "no writable system temporary folder";
  }
  EXPECT_TRUE(PathIsWritable(system_temp));
  EXPECT_TRUE(system_temp ==
                  Get(PathKey::WindowsDir).AppendComponent(L"SystemTemp") ||
              system_temp == Get(PathKey::ProgramFilesDir));
}

TEST(PathServiceTest, OnlyTheCurrentDirectoryIsAskedAgain) {
  // Computing TempDir before TMP changes lets the later call show whether the kept answer is
  // reused.
  const FilePath temp = Get(PathKey::TempDir);
  ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());

  FilePath previous;
  ASSERT_TRUE(GetCurrentDirectoryW(&previous));
  ASSERT_TRUE(SetCurrentDirectoryW(dir.GetPath()));
  const FilePath current = Get(PathKey::CurrentDir);
  ASSERT_TRUE(SetCurrentDirectoryW(previous));
  // Both sides are compared in long form because the same folder can be spelled differently for
  // the current directory and the temporary folder.
  EXPECT_EQ(MakeLongFilePath(current), MakeLongFilePath(dir.GetPath()));
  EXPECT_EQ(Get(PathKey::CurrentDir), previous);

  std::unique_ptr<Environment> environment = Environment::Create();
  const std::optional<std::string> tmp = environment->GetVar("TMP");
  ASSERT_TRUE(environment->SetVar("TMP", dir.GetPath().AsUtf8()));
  const FilePath later = Get(PathKey::TempDir);
  // TMP is put back, or removed if it was unset, before the comparison, so the environment is left
  // as it was found.
  if (tmp) {
    environment->SetVar("TMP", *tmp);
  } else {
    environment->UnSetVar("TMP");
  }
  EXPECT_EQ(later, temp);
}

// The argument is "<QN_SOURCE_ROOT>|<expected key 10>|<expected key 13>",
// the last empty when key 13 must have no answer. Runs in a fresh process
// because answers are kept for the life of the process.
TEST(PathServiceSourceRootTest, Child) {
  // An ordinary run does nothing here; only a launch through RunChildTest runs these checks.
  if (!test::IsChildRun()) GTEST_SKIP();
  const std::wstring argument = test::ChildArgument();
  const size_t first = argument.find(L'|');
  const size_t second = argument.find(L'|', first + 1);
  ASSERT_NE(second, std::wstring::npos);
  ASSERT_TRUE(::SetEnvironmentVariableW(L"QN_SOURCE_ROOT",
                                        argument.substr(0, first).c_str()));
  const FilePath expected_root(argument.substr(first + 1, second - first - 1));
  const FilePath expected_data(argument.substr(second + 1));

  EXPECT_EQ(Get(PathKey::SourceRootDir), expected_root);
  FilePath data;
  // An empty expected data path means key 13 must fail; `data` then stays empty and still equals
  // it.
  EXPECT_EQ(PathService::Get(PathKey::TestDataDir, &data),
            !expected_data.empty());
  EXPECT_EQ(data, expected_data);
}

TEST(PathServiceSourceRootTest, FromEnvironment) {
  ScopedTempDir root;
  ASSERT_TRUE(root.CreateUniqueTempDir());
  const FilePath with_data = root.GetPath().AppendComponent(L"with_data");
  const FilePath data = with_data.AppendComponent(L"base")
                            .AppendComponent(L"test")
                            .AppendComponent(L"data");
  ASSERT_TRUE(CreateDirectoryWithParents(data));
  const FilePath executable_dir = Get(PathKey::ExecutableDir);
  const FilePath grandparent = executable_dir.DirName().DirName();

  // A relative value is taken below the program's folder.
  const std::wstring relative =
      L"path_service_src_" + std::to_wstring(::GetCurrentProcessId());
  // The process id in the name keeps concurrent runs apart. The folder lies directly under the
  // program's folder, which is where a relative value is resolved.
  ScopedTempDir relative_root;
  ASSERT_TRUE(relative_root.Set(executable_dir.AppendComponent(relative)));

  // Each case gives the variable's value, the expected source root and the expected test-data
  // folder, which is empty when none should be found; only `with_data` holds base/test/data.
  const struct {
    std::wstring value;
    FilePath root;
    FilePath data;
  } cases[] = {
      {root.GetPath().value(), root.GetPath(), FilePath()},
      // An answer through ".." comes back absolute and normalised.
      {with_data.value() + L"\\base\\..", with_data, data},
      {relative, relative_root.GetPath(), FilePath()},
      {L"no_such_src_folder", grandparent, FilePath()},
  };
  for (const auto& c : cases) {
    // A zero exit code means the child's checks passed; the value under test is printed on
    // failure.
    EXPECT_EQ(test::RunChildTest(
                  "PathServiceSourceRootTest.Child",
                  c.value + L"|" + c.root.value() + L"|" + c.data.value()),
              0u)
        << c.value;
  }
}

}  // namespace
}  // namespace base
