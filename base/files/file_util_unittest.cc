/*
 * Exercises the file helpers against a fresh directory that the fixture creates under the
 * temporary folder before each test and deletes afterwards. Tests write files with WriteFile and
 * then check them through the query, read, stream and temporary-name functions, including failures
 * on missing paths and the values left in output arguments. The last test needs no fixture and
 * checks the path-returning functions without writing anything.
 */
#include "base/files/file_util.h"

#include <windows.h>

#include <string>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/string_util.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Removes a tree the test made (no links are created in these tests).
void RemoveTree(const FilePath& path) {
  // Files are deleted and subdirectories emptied first, since RemoveDirectoryW removes only an
  // empty directory.
  WIN32_FIND_DATAW data;
  HANDLE find =
      ::FindFirstFileW(path.AppendComponent(L"*").value().c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring_view name(data.cFileName);
      // FindFirstFileW lists these entries; following them would recurse into the same or the
      // parent directory.
      if (name == L"." || name == L"..") continue;
      const FilePath child = path.AppendComponent(name);
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(child);
      } else {
        ::DeleteFileW(child.value().c_str());
      }
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
  }
  ::RemoveDirectoryW(path.value().c_str());
}

class FileUtilTest : public testing::Test {
 protected:
  // Each test gets its own uniquely named directory, so tests do not see each other's files.
  void SetUp() override {
    FilePath temp;
    ASSERT_TRUE(GetTempDirectory(&temp));
    ASSERT_TRUE(CreateTemporaryDirInDir(temp, L"file_util_test", &dir_));
  }
  void TearDown() override { RemoveTree(dir_); }

  FilePath dir_;
};

TEST_F(FileUtilTest, ExistenceAndInfo) {
  const FilePath file = dir_.AppendComponent(L"f.txt");
  EXPECT_FALSE(PathExists(file));
  ASSERT_TRUE(WriteFile(file, "0123456789"));
  EXPECT_TRUE(PathExists(file));
  EXPECT_FALSE(DirectoryExists(file));
  EXPECT_TRUE(DirectoryExists(dir_));
  EXPECT_TRUE(PathIsWritable(file));
  EXPECT_TRUE(PathIsWritable(dir_));
  // A missing path fails at the attribute query, before any open is tried.
  EXPECT_FALSE(PathIsWritable(dir_.AppendComponent(L"missing")));
  EXPECT_FALSE(IsLink(file));
  EXPECT_EQ(GetFileSizeOptional(file), 10);
  // A missing file gives no value rather than a zero size.
  EXPECT_FALSE(GetFileSizeOptional(dir_.AppendComponent(L"missing")));

  FileInfo info;
  ASSERT_TRUE(GetFileInfo(dir_, &info));
  EXPECT_TRUE(info.is_directory);
  EXPECT_EQ(info.size, 0);
  EXPECT_FALSE(info.is_symbolic_link);
  // A preset size shows that GetFileInfo writes nothing when the path is missing.
  FileInfo untouched;
  untouched.size = 77;
  EXPECT_FALSE(GetFileInfo(dir_.AppendComponent(L"missing"), &untouched));
  EXPECT_EQ(untouched.size, 77);

  EXPECT_FALSE(IsDirectoryEmpty(dir_));
  const FilePath empty = dir_.AppendComponent(L"empty");
  ASSERT_TRUE(CreateDirectoryWithParents(empty));
  EXPECT_TRUE(IsDirectoryEmpty(empty));
}

TEST_F(FileUtilTest, CreateDirectoryAndGetError) {
  const FilePath deep =
      dir_.AppendComponent(L"a").AppendComponent(L"b").AppendComponent(L"c");
  File::Error error = File::FILE_OK;
  EXPECT_TRUE(CreateDirectoryAndGetError(deep, &error));
  EXPECT_TRUE(DirectoryExists(deep));
  // A second call on the existing directory succeeds without setting error.
  EXPECT_TRUE(CreateDirectoryAndGetError(deep, &error));
  EXPECT_EQ(error, File::FILE_OK);

  const FilePath file = dir_.AppendComponent(L"plain");
  ASSERT_TRUE(WriteFile(file, "x"));
  // Walking up reaches the plain file as an existing non-directory and stops there with that
  // error.
  EXPECT_FALSE(
      CreateDirectoryAndGetError(file.AppendComponent(L"below"), &error));
  EXPECT_EQ(error, File::FILE_ERROR_NOT_A_DIRECTORY);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_FALSE(CreateDirectoryAndGetError(file, nullptr));
}

TEST_F(FileUtilTest, ReadAndWriteWholeFiles) {
  const FilePath path = dir_.AppendComponent(L"ten.bin");
  ASSERT_TRUE(WriteFile(path, "0123456789"));

  std::string contents = "stale";
  // A limit of 4 makes the first chunk 5 bytes, which exceeds the limit, so the result is false
  // with the first 4 bytes kept.
  EXPECT_FALSE(ReadFileToStringWithMaxSize(path, &contents, 4));
  EXPECT_EQ(contents, "0123");
  EXPECT_TRUE(ReadFileToStringWithMaxSize(path, &contents, 10));
  EXPECT_EQ(contents, "0123456789");
  EXPECT_TRUE(ReadFileToString(path, &contents));
  EXPECT_EQ(contents, "0123456789");
  EXPECT_TRUE(ReadFileToString(path, nullptr));

  // The same file through "sub\.." is refused and the output cleared.
  contents = "stale";
  // The .. component is refused even though the resolved file exists.
  EXPECT_FALSE(ReadFileToString(
      dir_.AppendComponent(L"sub").AppendComponent(L"..").AppendComponent(
          L"ten.bin"),
      &contents));
  EXPECT_TRUE(contents.empty());
  EXPECT_FALSE(ReadFileToString(dir_.AppendComponent(L"missing"), &contents));

  // Larger than one chunk, and empty.
  std::string big(200000, 'x');
  // A varied byte pattern, so misplaced data would not compare equal; 200000 bytes is beyond the
  // 65535-byte default chunk, though the first chunk here follows the file size.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(WriteFile(path, big));
  EXPECT_TRUE(ReadFileToString(path, &contents));
  EXPECT_EQ(contents, big);
  ASSERT_TRUE(WriteFile(path, ""));
  EXPECT_TRUE(ReadFileToString(path, &contents));
  EXPECT_TRUE(contents.empty());

  ASSERT_TRUE(WriteFile(path, "abcdef"));
  char buffer[4];
  // At most max_size bytes are read, so 4 of the 6 come back.
  EXPECT_EQ(ReadFileToBuffer(path, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_EQ(ReadFileToBuffer(path, buffer, -1), -1);
  EXPECT_EQ(ReadFileToBuffer(dir_.AppendComponent(L"missing"), buffer, 4), -1);
  // WriteFile does not create the missing parent directory.
  EXPECT_FALSE(
      WriteFile(dir_.AppendComponent(L"no").AppendComponent(L"x"), "data"));
}

TEST_F(FileUtilTest, OpenFileStreams) {
  const FilePath path = dir_.AppendComponent(L"s.txt");
  FILE* out = OpenFile(path, "wb");
  ASSERT_NE(out, nullptr);
  fputs("line", out);
  fclose(out);
  FILE* in = OpenFile(path, "rb");
  ASSERT_NE(in, nullptr);
  // Deny-none sharing: a writer can still open it while it is read.
  FILE* appender = OpenFile(path, "ab");
  ASSERT_NE(appender, nullptr);
  fputs("2", appender);
  fclose(appender);
  char text[8] = {};
  // Five bytes: the four written first plus the one appended while the reader was open.
  EXPECT_EQ(fread(text, 1, sizeof(text), in), 5u);
  fclose(in);
  EXPECT_EQ(OpenFile(dir_.AppendComponent(L"missing"), "rb"), nullptr);
}

TEST_F(FileUtilTest, TemporaryFilesAndDirectories) {
  FilePath temp_file;
  File file = CreateAndOpenTemporaryFileInDir(dir_, &temp_file);
  ASSERT_TRUE(file.IsValid());
  // Compared with the long form because the returned path is expanded while dir_ may hold short
  // names.
  EXPECT_EQ(temp_file.DirName(), MakeLongFilePath(dir_));
  EXPECT_TRUE(temp_file.MatchesExtension(L".tmp"));
  // With an empty prefix, 36 characters of UUID plus the 4 of .tmp.
  EXPECT_EQ(temp_file.BaseName().value().size(), 36u + 4u);
  // Allowed because the file was opened with the delete-on-close capability; closing then removes
  // it.
  EXPECT_TRUE(file.MarkDeleteOnClose(true));
  file.Close();
  EXPECT_FALSE(PathExists(temp_file));

  FilePath unchanged(L"kept");
  // The directory does not exist, so every attempt fails and the output path keeps its value.
  EXPECT_FALSE(
      CreateAndOpenTemporaryFileInDir(dir_.AppendComponent(L"none"), &unchanged)
          .IsValid());
  EXPECT_EQ(unchanged.value(), L"kept");

  FilePath sub;
  ASSERT_TRUE(CreateTemporaryDirInDir(dir_, L"pre", &sub));
  EXPECT_TRUE(DirectoryExists(sub));
  const std::wstring expected_start =
      L"pre" + std::to_wstring(::GetCurrentProcessId()) + L"_";
  const std::wstring name = sub.BaseName().value();
  ASSERT_GT(name.size(), expected_start.size());
  EXPECT_EQ(name.substr(0, expected_start.size()), expected_start);
  EXPECT_FALSE(
      CreateTemporaryDirInDir(dir_.AppendComponent(L"none"), L"p", &sub));

  FilePath secure;
  ASSERT_TRUE(GetSecureTempDirectory(&secure));
  FilePath fresh;
  // An empty prefix falls back to the default prefix, checked below as a name prefix with rfind at
  // position 0.
  ASSERT_TRUE(CreateNewTempDirectory(L"", &fresh));
  EXPECT_EQ(fresh.DirName(), secure);
  EXPECT_EQ(fresh.BaseName().value().rfind(L"VelmoriaTemp", 0), 0u);
  // Removed here because it lies outside dir_, where TearDown would not reach it.
  EXPECT_TRUE(::RemoveDirectoryW(fresh.value().c_str()));
}

TEST(FileUtilPathTest, DirectoriesLoseTrailingSeparators) {
  FilePath temp;
  ASSERT_TRUE(GetTempDirectory(&temp));
  ASSERT_FALSE(temp.empty());
  EXPECT_FALSE(FilePath::IsSeparator(temp.value().back()));
  FilePath current;
  ASSERT_TRUE(GetCurrentDirectoryW(&current));
  EXPECT_TRUE(current.IsAbsolute());
  EXPECT_FALSE(GetHomeDirectory().empty());

  // The .. is resolved against the current directory, so the result is absolute and free of parent
  // references.
  const FilePath absolute = MakeAbsoluteFilePath(FilePath(L"a\\..\\b"));
  EXPECT_TRUE(absolute.IsAbsolute());
  EXPECT_FALSE(absolute.ReferencesParent());
  // GetLongPathNameW needs the path to exist, so a path that does not exist gives the empty path.
  EXPECT_TRUE(MakeLongFilePath(FilePath(L"Z:\\no\\such\\path")).empty());
}

}  // namespace
}  // namespace base
