/*
 * Exercises File against the real file system. Each fixture test gets a fresh directory under the
 * temp directory in SetUp and empties and removes it in TearDown. The tests check open
 * dispositions, positioned and current-position I/O, handle moves and duplicates, locks between
 * two handles, and delete-on-close. The FileErrorTest cases need no directory, and the last one
 * reruns a sibling test in a child process to observe how it ends.
 */
#include "base/files/file.h"

#include <windows.h>

#include <string>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/test/child_process_test.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// SetUp fills `dir_`, and every fixture test creates its files directly inside it.
class FileTest : public testing::Test {
 protected:
  void SetUp() override {
    FilePath temp;
    ASSERT_TRUE(GetTempDirectory(&temp));
    ASSERT_TRUE(CreateTemporaryDirInDir(temp, L"file_test", &dir_));
  }
  void TearDown() override {
    WIN32_FIND_DATAW data;
    // The "*" pattern lists every entry in `dir_`; the tests here create only plain files there,
    // which DeleteFileW removes so that RemoveDirectoryW finds the directory empty.
    HANDLE find =
        ::FindFirstFileW(dir_.AppendComponent(L"*").value().c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        ::DeleteFileW(dir_.AppendComponent(data.cFileName).value().c_str());
      } while (::FindNextFileW(find, &data));
      ::FindClose(find);
    }
    ::RemoveDirectoryW(dir_.value().c_str());
  }

  FilePath dir_;
};

TEST_F(FileTest, RefusesPathsThatReferenceTheirParent) {
  const FilePath inside = dir_.AppendComponent(L"x.txt");
  ASSERT_TRUE(WriteFile(inside, "data"));
  // The same file reached through "sub\..": refused before any system call.
  const FilePath sneaky =
      dir_.AppendComponent(L"sub").AppendComponent(L"..").AppendComponent(
          L"x.txt");
  ::SetLastError(0);
  File file(sneaky, File::FLAG_OPEN_EXISTING | File::FLAG_READ);
  // The file exists, so the failure comes from the ".." in the path and not from a missing target.
  EXPECT_FALSE(file.IsValid());
  EXPECT_EQ(file.error_details(), File::FILE_ERROR_ACCESS_DENIED);
  // The last error was cleared before the open, so this checks that the refusal leaves
  // ERROR_ACCESS_DENIED as the thread's last error.
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Not even a create: nothing appears next to the parent.
  File created(dir_.AppendComponent(L"..").AppendComponent(L"never.tmp"),
               File::FLAG_CREATE_NEW | File::FLAG_WRITE);
  EXPECT_FALSE(created.IsValid());
  // `dir_.DirName()` is the temp directory, the place a create through ".." would have reached.
  EXPECT_FALSE(PathExists(dir_.DirName().AppendComponent(L"never.tmp")));
}

TEST_F(FileTest, DispositionsAndCreatedFlag) {
  const FilePath path = dir_.AppendComponent(L"a.bin");
  // Nothing exists yet, so OPEN_EXISTING fails with NOT_FOUND while OPEN_ALWAYS then creates the
  // file.
  File missing(path, File::FLAG_OPEN_EXISTING | File::FLAG_READ);
  EXPECT_FALSE(missing.IsValid());
  EXPECT_EQ(missing.error_details(), File::FILE_ERROR_NOT_FOUND);

  File fresh(path, File::FLAG_OPEN_ALWAYS | File::FLAG_WRITE);
  ASSERT_TRUE(fresh.IsValid());
  EXPECT_TRUE(fresh.created());
  EXPECT_EQ(fresh.error_details(), File::FILE_OK);
  fresh.Close();

  // The second OPEN_ALWAYS finds the file, so created() is false.
  File again(path, File::FLAG_OPEN_ALWAYS | File::FLAG_WRITE);
  ASSERT_TRUE(again.IsValid());
  EXPECT_FALSE(again.created());
  again.Close();

  File exists(path, File::FLAG_CREATE_NEW | File::FLAG_WRITE);
  EXPECT_FALSE(exists.IsValid());
  EXPECT_EQ(exists.error_details(), File::FILE_ERROR_EXISTS);

  // CREATE_ALWAYS wins over OPEN_EXISTING and truncates.
  ASSERT_TRUE(WriteFile(path, "12345"));
  File truncating(path, File::FLAG_CREATE_ALWAYS | File::FLAG_OPEN_EXISTING |
                            File::FLAG_WRITE);
  ASSERT_TRUE(truncating.IsValid());
  EXPECT_TRUE(truncating.created());
  // The five bytes written just before are gone after the truncating open.
  EXPECT_EQ(truncating.GetLength(), 0);
}

TEST_F(FileTest, ReadWriteSeekAndLength) {
  File file(dir_.AppendComponent(L"rw.bin"),
            File::FLAG_CREATE_NEW | File::FLAG_READ | File::FLAG_WRITE);
  ASSERT_TRUE(file.IsValid());
  EXPECT_EQ(file.WriteAtCurrentPos("hello world", 11), 11);
  // Writing "WORLD" at offset 6 overwrites in place, and the length stays 11.
  EXPECT_EQ(file.Write(6, "WORLD", 5), 5);
  // A negative offset or size is refused with -1.
  EXPECT_EQ(file.Write(-1, "x", 1), -1);
  EXPECT_EQ(file.WriteAtCurrentPos("x", -1), -1);
  EXPECT_EQ(file.GetLength(), 11);

  EXPECT_EQ(file.Seek(File::FROM_BEGIN, 0), 0);
  char buffer[32] = {};
  EXPECT_EQ(file.ReadAtCurrentPos(buffer, sizeof(buffer)), 11);
  EXPECT_EQ(std::string(buffer, 11), "hello WORLD");
  // At the end a read gives 0, not an error.
  EXPECT_EQ(file.ReadAtCurrentPos(buffer, sizeof(buffer)), 0);
  EXPECT_EQ(file.ReadAtCurrentPos(buffer, -1), -1);

  // FROM_END -5 on an 11-byte file lands at 6, and the five bytes from there end the file.
  EXPECT_EQ(file.Seek(File::FROM_END, -5), 6);
  uint8_t five[5];
  EXPECT_TRUE(file.ReadAtCurrentPosAndCheck(five));
  // The position is now 11, at the end, so a further five-byte read cannot be filled.
  EXPECT_FALSE(file.ReadAtCurrentPosAndCheck(five));

  // Shrinking keeps the position, even beyond the new end.
  EXPECT_EQ(file.Seek(File::FROM_BEGIN, 9), 9);
  EXPECT_TRUE(file.SetLength(4));
  EXPECT_EQ(file.GetLength(), 4);
  // After SetLength(4), the position is still 9, past the new end.
  EXPECT_EQ(file.Seek(File::FROM_CURRENT, 0), 9);

  const uint8_t tail[] = {'!', '?'};
  // The write goes to offset 4, not to the current position 9; a write at 9 would have made the
  // length 11, not 6.
  EXPECT_TRUE(file.WriteAndCheck(4, tail));
  EXPECT_TRUE(file.Flush());
  EXPECT_EQ(file.GetLength(), 6);
}

TEST_F(FileTest, MoveDuplicateAndTake) {
  const FilePath path = dir_.AppendComponent(L"m.bin");
  File file(path, File::FLAG_CREATE_NEW | File::FLAG_WRITE);
  ASSERT_TRUE(file.IsValid());
  ::SetLastError(1234);
  File moved(std::move(file));
  // The move leaves the thread's last error untouched.
  EXPECT_EQ(::GetLastError(), 1234u);
  EXPECT_FALSE(file.IsValid());  // NOLINT(bugprone-use-after-move)
  ASSERT_TRUE(moved.IsValid());

  File copy = moved.Duplicate();
  ASSERT_TRUE(copy.IsValid());
  // Duplicate yields a second, distinct handle, and writing through it works.
  EXPECT_NE(copy.GetPlatformFile(), moved.GetPlatformFile());
  EXPECT_EQ(copy.WriteAtCurrentPos("ab", 2), 2);

  File closed;
  // A default-constructed File reports FILE_ERROR_FAILED, and duplicating it passes on that state.
  EXPECT_EQ(closed.error_details(), File::FILE_ERROR_FAILED);
  File closed_copy = closed.Duplicate();
  EXPECT_FALSE(closed_copy.IsValid());
  EXPECT_EQ(closed_copy.error_details(), File::FILE_ERROR_FAILED);

  HANDLE raw = moved.TakeHandle();
  EXPECT_FALSE(moved.IsValid());
  // TakeHandle leaves `moved` invalid and hands over the raw handle, which another File can adopt.
  File adopted(raw, false);
  EXPECT_TRUE(adopted.IsValid());
  // GetCurrentProcess returns a pseudo handle with the same value as INVALID_HANDLE_VALUE, and the
  // test expects such a File to be invalid.
  File pseudo(::GetCurrentProcess(), false);
  EXPECT_FALSE(pseudo.IsValid());
}

TEST_F(FileTest, LocksConflictBetweenHandles) {
  const FilePath path = dir_.AppendComponent(L"lock.bin");
  File first(path, File::FLAG_CREATE_NEW | File::FLAG_READ | File::FLAG_WRITE);
  File second(path, File::FLAG_OPEN_EXISTING | File::FLAG_READ);
  ASSERT_TRUE(first.IsValid());
  ASSERT_TRUE(second.IsValid());
  EXPECT_EQ(first.Lock(File::LockMode::kExclusive), File::FILE_OK);
  // A shared lock on a second handle conflicts with the first handle's exclusive lock and is
  // reported as FILE_ERROR_ACCESS_DENIED, the same error ERROR_LOCK_VIOLATION maps to below.
  EXPECT_EQ(second.Lock(File::LockMode::kShared),
            File::FILE_ERROR_ACCESS_DENIED);
  EXPECT_EQ(first.Unlock(), File::FILE_OK);
  EXPECT_EQ(second.Lock(File::LockMode::kShared), File::FILE_OK);
  EXPECT_EQ(second.Unlock(), File::FILE_OK);
}

TEST_F(FileTest, DeleteOnCloseAndTimes) {
  const FilePath path = dir_.AppendComponent(L"d.bin");
  {
    File file(path, File::FLAG_CREATE_NEW | File::FLAG_WRITE |
                        File::FLAG_CAN_DELETE_ON_CLOSE);
    ASSERT_TRUE(file.IsValid());
    const Time when = TimeFromFileTime(130000000000000000ull);
    EXPECT_TRUE(file.SetTimes(when, when));
    FileInfo info;
    ASSERT_TRUE(GetFileInfo(path, &info));
    EXPECT_EQ(info.last_modified, when);
    // The deletion happens when `file` goes out of scope and closes at the end of this block.
    EXPECT_TRUE(file.MarkDeleteOnClose(true));
  }
  EXPECT_FALSE(PathExists(path));
}

// Several OS codes map to one File::Error, and ERROR_INVALID_PARAMETER maps to the generic
// FILE_ERROR_FAILED.
TEST(FileErrorTest, OsErrorsAndTexts) {
  const struct {
    DWORD os_error;
    File::Error error;
  } kCases[] = {
      {ERROR_FILE_NOT_FOUND, File::FILE_ERROR_NOT_FOUND},
      {ERROR_PATH_NOT_FOUND, File::FILE_ERROR_NOT_FOUND},
      {ERROR_TOO_MANY_OPEN_FILES, File::FILE_ERROR_TOO_MANY_OPENED},
      {ERROR_LOCK_VIOLATION, File::FILE_ERROR_ACCESS_DENIED},
      {ERROR_OUTOFMEMORY, File::FILE_ERROR_NO_MEMORY},
      {ERROR_DISK_CORRUPT, File::FILE_ERROR_IO},
      {ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, File::FILE_ERROR_IN_USE},
      {314, File::FILE_ERROR_NO_SPACE},
      {ERROR_FILE_EXISTS, File::FILE_ERROR_EXISTS},
      {ERROR_USER_MAPPED_FILE, File::FILE_ERROR_INVALID_OPERATION},
      {ERROR_INVALID_PARAMETER, File::FILE_ERROR_FAILED},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(File::OsErrorToFileError(c.os_error), c.error) << c.os_error;
  }
  EXPECT_EQ(File::ErrorToText(File::FILE_OK), "FILE_OK");
  EXPECT_EQ(File::ErrorToText(File::FILE_ERROR_IO), "FILE_ERROR_IO");
  EXPECT_EQ(File::ErrorToText(File::FILE_ERROR_NOT_A_DIRECTORY),
            "FILE_ERROR_NOT_A_DIRECTORY");
}

TEST(FileErrorTest, UnknownErrorTextChild) {
  // This body runs only inside the child process that the next test starts; in a normal run it is
  // skipped.
  if (!test::IsChildRun()) GTEST_SKIP();
  File::ErrorToText(static_cast<File::Error>(-17));
}

TEST(FileErrorTest, UnknownErrorTextStops) {
  // The child must end with exit code EXCEPTION_BREAKPOINT, so ErrorToText on a value cast from a
  // plain number stops the process instead of returning.
  EXPECT_EQ(test::RunChildTest("FileErrorTest.UnknownErrorTextChild", L""),
            static_cast<DWORD>(EXCEPTION_BREAKPOINT));
}

}  // namespace
}  // namespace base
