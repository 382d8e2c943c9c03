#include "base/files/important_file_writer.h"

#include <windows.h>

#include <string>

#include "base/files/file_enumerator.h"
#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/functional/bind.h"
#include "base/test/child_process_test.h"
#include "gtest/gtest.h"

namespace base {
namespace {

constexpr DWORD kKilledExitCode = 77;

std::string Read(const FilePath& path) {
  std::string contents;
  if (!ReadFileToString(path, &contents)) return "<missing>";
  return contents;
}

int CountTemporaryFiles(const FilePath& directory) {
  FileEnumerator walk(directory, false, FileEnumerator::TYPE_FILES, L"*.tmp");
  int count = 0;
  for (FilePath path = walk.Next(); !path.empty(); path = walk.Next()) ++count;
  return count;
}

class AtomicWriteTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    target_ = temp_.GetPath().AppendComponent(L"prefs.json");
  }

  // A replace that fails `failures` times, then does the real replace.
  ReplaceFileCallback FailingReplace(int failures, int* calls) {
    return BindRepeating(
        [](int failures, int* calls, const FilePath& from, const FilePath& to,
           File::Error* error) {
          if ((*calls)++ < failures) {
            ::SetLastError(ERROR_SHARING_VIOLATION);
            return false;
          }
          return ReplaceFileW(from, to, error);
        },
        failures, calls);
  }

  ScopedTempDir temp_;
  FilePath target_;
};

TEST_F(AtomicWriteTest, WritesNewAndReplacesOldContents) {
  EXPECT_TRUE(AtomicWriteFile(target_, "first"));
  EXPECT_EQ(Read(target_), "first");
  EXPECT_TRUE(AtomicWriteFile(target_, "second, longer", "Prefs"));
  EXPECT_EQ(Read(target_), "second, longer");
  EXPECT_TRUE(AtomicWriteFile(target_, ""));
  EXPECT_EQ(Read(target_), "");
  EXPECT_EQ(CountTemporaryFiles(temp_.GetPath()), 0);

  const FilePath missing_folder =
      temp_.GetPath().AppendComponent(L"missing").AppendComponent(L"f.json");
  EXPECT_FALSE(AtomicWriteFile(missing_folder, "x"));
  EXPECT_FALSE(PathExists(missing_folder.DirName()));
}

TEST_F(AtomicWriteTest, ReplaceIsRetried) {
  ASSERT_TRUE(WriteFile(target_, "old"));
  int calls = 0;
  EXPECT_TRUE(
      WriteTextAtomically(target_, "new", "", FailingReplace(2, &calls)));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(Read(target_), "new");
  EXPECT_EQ(CountTemporaryFiles(temp_.GetPath()), 0);
}

TEST_F(AtomicWriteTest, ReplaceThatNeverWorksKeepsTheTarget) {
  ASSERT_TRUE(WriteFile(target_, "old"));
  int calls = 0;
  EXPECT_FALSE(
      WriteTextAtomically(target_, "new", "", FailingReplace(100, &calls)));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(Read(target_), "old");
  EXPECT_EQ(CountTemporaryFiles(temp_.GetPath()), 0);
}

TEST_F(AtomicWriteTest, DeleteTmpFileWithRetry) {
  FilePath open_path;
  File open = CreateAndOpenTemporaryFileInDir(temp_.GetPath(), &open_path);
  ASSERT_TRUE(open.IsValid());
  DeleteTmpFileWithRetry(std::move(open), open_path, 0);
  EXPECT_FALSE(PathExists(open_path));

  const FilePath closed = temp_.GetPath().AppendComponent(L"closed.tmp");
  ASSERT_TRUE(WriteFile(closed, "x"));
  DeleteTmpFileWithRetry(File(), closed, 0);
  EXPECT_FALSE(PathExists(closed));
}

// Writes new contents and dies between writing the temporary file and
// replacing the target.
TEST(AtomicWriteCrashTest, KilledBeforeReplaceChild) {
  if (!test::IsChildRun()) GTEST_SKIP();
  const FilePath target(test::ChildArgument());
  WriteTextAtomically(
      target, std::string(1 << 20, 'n'), "",
      BindRepeating([](const FilePath&, const FilePath&, File::Error*) {
        ::TerminateProcess(::GetCurrentProcess(), kKilledExitCode);
        return false;
      }));
  ADD_FAILURE() << "the writer outlived its kill";
}

TEST(AtomicWriteCrashTest, KilledWriterLeavesOldContents) {
  ScopedTempDir temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  const FilePath target = temp.GetPath().AppendComponent(L"prefs.json");
  ASSERT_TRUE(WriteFile(target, "old contents"));

  EXPECT_EQ(test::RunChildTest("AtomicWriteCrashTest.KilledBeforeReplaceChild",
                               target.value()),
            kKilledExitCode);
  EXPECT_EQ(Read(target), "old contents");
  // The child did write its temporary file before it died.
  EXPECT_EQ(CountTemporaryFiles(temp.GetPath()), 1);
}

}  // namespace
}  // namespace base
