#include "base/files/file_operations.h"

#include <windows.h>

#include <string>

#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/functional/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/manual_task_runner_for_testing.h"
#include "base/task/single_thread_task_runner.h"
#include "base/task/thread_pool/thread_pool_impl.h"
#include "base/task/thread_pool/thread_pool_instance.h"
#include "base/test/seams/link_predicate.h"
#include "gtest/gtest.h"

namespace base {
namespace {

std::string Read(const FilePath& path) {
  std::string contents;
  if (!ReadFileToString(path, &contents)) return "<missing>";
  return contents;
}

class FileOperationsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    root_ = temp_.GetPath();
  }

  FilePath Make(std::wstring_view relative, std::string_view contents) {
    const FilePath path = root_.Append(FilePath(relative));
    EXPECT_TRUE(CreateDirectoryWithParents(path.DirName()));
    EXPECT_TRUE(WriteFile(path, contents));
    return path;
  }

  FilePath At(std::wstring_view relative) const {
    return root_.Append(FilePath(relative));
  }

  // A working directory link at `link` to `target`, or false where the
  // file system makes none (some accept the call but leave a link that
  // leads nowhere).
  static bool MakeDirectoryLink(const FilePath& link, const FilePath& target) {
    if (!::CreateSymbolicLinkW(link.value().c_str(), target.value().c_str(),
                               SYMBOLIC_LINK_FLAG_DIRECTORY)) {
      return false;
    }
    const DWORD attributes = ::GetFileAttributesW(link.value().c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsLink(link);
  }

  ScopedTempDir temp_;
  FilePath root_;
};

TEST_F(FileOperationsTest, DeleteGoneEmptyAndTooLongPaths) {
  EXPECT_TRUE(DoDeleteFile(FilePath(), true));
  EXPECT_TRUE(DeleteFileOrEmptyDir(At(L"missing")));
  EXPECT_TRUE(DeletePathRecursively(At(L"missing\\deeper")));

  const FilePath too_long(L"C:\\" + std::wstring(300, L'a'));
  ::SetLastError(0);
  EXPECT_FALSE(DeletePathRecursively(too_long));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_BAD_PATHNAME));
}

TEST_F(FileOperationsTest, DeleteFilesAndTrees) {
  const FilePath read_only = Make(L"ro.txt", "r");
  ASSERT_TRUE(
      ::SetFileAttributesW(read_only.value().c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(DeleteFileOrEmptyDir(read_only));
  EXPECT_FALSE(PathExists(read_only));

  const FilePath tree = At(L"tree");
  Make(L"tree\\a.txt", "a");
  const FilePath nested_ro = Make(L"tree\\x\\y\\ro.txt", "r");
  ::SetFileAttributesW(nested_ro.value().c_str(), FILE_ATTRIBUTE_READONLY);

  EXPECT_FALSE(DeleteFileOrEmptyDir(tree));
  EXPECT_NE(::GetLastError(), 0u);
  EXPECT_EQ(Read(tree.AppendComponent(L"a.txt")), "a");

  EXPECT_TRUE(DeletePathRecursively(tree));
  EXPECT_FALSE(PathExists(tree));

  ASSERT_TRUE(CreateDirectoryWithParents(At(L"empty")));
  EXPECT_TRUE(DeleteFileOrEmptyDir(At(L"empty")));
  EXPECT_FALSE(PathExists(At(L"empty")));
}

TEST_F(FileOperationsTest, DeleteByPattern) {
  Make(L"dir\\a.log", "a");
  Make(L"dir\\b.log", "b");
  Make(L"dir\\c.txt", "c");
  Make(L"dir\\sub.log\\d.log", "d");

  EXPECT_TRUE(DeleteFileOrEmptyDir(At(L"dir\\*.log")));
  EXPECT_FALSE(PathExists(At(L"dir\\a.log")));
  EXPECT_FALSE(PathExists(At(L"dir\\b.log")));
  EXPECT_TRUE(PathExists(At(L"dir\\c.txt")));
  // Sub-directories are left alone without recursion, whatever their name.
  EXPECT_TRUE(PathExists(At(L"dir\\sub.log\\d.log")));

  Make(L"dir\\e.log", "e");
  EXPECT_TRUE(DeletePathRecursively(At(L"dir\\*")));
  EXPECT_TRUE(DirectoryExists(At(L"dir")));
  EXPECT_TRUE(IsDirectoryEmpty(At(L"dir")));
}

TEST_F(FileOperationsTest, RecursiveDeleteRemovesLinksWithoutFollowing) {
  const FilePath outside = Make(L"outside\\keep.txt", "keep");
  Make(L"tree\\inner\\a.txt", "a");
  const FilePath nested_link = At(L"tree\\inner\\link");
  const FilePath top_link = At(L"top_link");
  if (!MakeDirectoryLink(nested_link, outside.DirName())) {
    GTEST_SKIP() << "no directory links here";
  }
  ASSERT_TRUE(MakeDirectoryLink(top_link, outside.DirName()));

  // Deleting a link itself leaves its target alone.
  EXPECT_TRUE(DeletePathRecursively(top_link));
  EXPECT_FALSE(PathExists(top_link));
  EXPECT_EQ(Read(outside), "keep");

  // So does a link found inside a tree.
  EXPECT_TRUE(DeletePathRecursively(At(L"tree")));
  EXPECT_FALSE(PathExists(At(L"tree")));
  EXPECT_EQ(Read(outside), "keep");
}

// Where the file system makes no links, a directory named "link" stands for
// one: what lies behind it must survive any recursive deletion.
bool NamedLink(const FilePath& path) {
  return path.BaseName().value() == L"link";
}

TEST_F(FileOperationsTest, RecursiveDeleteNeverDescendsIntoWhatIsALink) {
  SetLinkPredicateForTesting(&NamedLink);
  struct Restore {
    ~Restore() { SetLinkPredicateForTesting(nullptr); }
  } restore;
  const FilePath behind = Make(L"tree\\inner\\link\\behind.txt", "b");
  Make(L"tree\\inner\\a.txt", "a");
  Make(L"tree\\b.txt", "b");

  // The stand-in cannot be removed as a link would be, so the deletion
  // reports failure; it removes everything else and keeps what is behind.
  EXPECT_FALSE(DeletePathRecursively(At(L"tree")));
  EXPECT_EQ(Read(behind), "b");
  EXPECT_FALSE(PathExists(At(L"tree\\inner\\a.txt")));
  EXPECT_FALSE(PathExists(At(L"tree\\b.txt")));

  EXPECT_FALSE(DeletePathRecursively(At(L"tree\\inner\\link")));
  EXPECT_EQ(Read(behind), "b");
}

TEST_F(FileOperationsTest, ReplaceFile) {
  const FilePath from = Make(L"from.txt", "new");
  const FilePath to = Make(L"to.txt", "old");
  File::Error error = File::FILE_OK;
  EXPECT_TRUE(ReplaceFileW(from, to, &error));
  EXPECT_EQ(Read(to), "new");
  EXPECT_FALSE(PathExists(from));

  // A missing target is reached through the fallback move.
  const FilePath again = Make(L"again.txt", "again");
  const FilePath fresh = At(L"fresh.txt");
  EXPECT_TRUE(ReplaceFileW(again, fresh, &error));
  EXPECT_EQ(Read(fresh), "again");

  // A missing source fails and leaves the target as it was.
  EXPECT_FALSE(ReplaceFileW(At(L"nothing.txt"), to, &error));
  EXPECT_EQ(error, File::FILE_ERROR_NOT_FOUND);
  EXPECT_EQ(Read(to), "new");

  // No reserved backup name is left behind.
  int entries = 0;
  WIN32_FIND_DATAW data;
  HANDLE find =
      ::FindFirstFileW(root_.AppendComponent(L"*.tmp").value().c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      ++entries;
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
  }
  EXPECT_EQ(entries, 0);
}

TEST_F(FileOperationsTest, MoveFilesAndDirectories) {
  const FilePath a = Make(L"a.txt", "a");
  const FilePath b = Make(L"b.txt", "b");
  EXPECT_TRUE(MovePath(a, b));
  EXPECT_EQ(Read(b), "a");
  EXPECT_FALSE(PathExists(a));

  Make(L"dir\\x\\f.txt", "f");
  EXPECT_TRUE(MovePath(At(L"dir"), At(L"moved")));
  EXPECT_EQ(Read(At(L"moved\\x\\f.txt")), "f");
  EXPECT_FALSE(PathExists(At(L"dir")));

  ::SetLastError(0);
  EXPECT_FALSE(MovePath(At(L"missing"), At(L"elsewhere")));
  EXPECT_NE(::GetLastError(), 0u);
}

TEST_F(FileOperationsTest, CopyAndMoveRefuseParentReferences) {
  const FilePath source = Make(L"sub\\s.txt", "s");
  const FilePath up = At(L"sub\\..\\up.txt");
  EXPECT_FALSE(CopyFile(source, up));
  EXPECT_FALSE(CopyFile(At(L"sub\\..\\sub\\s.txt"), At(L"copy.txt")));
  EXPECT_FALSE(MovePath(source, up));
  EXPECT_FALSE(MovePath(At(L"sub\\..\\sub\\s.txt"), At(L"moved.txt")));
  ASSERT_TRUE(CreateDirectoryWithParents(At(L"sub\\d")));
  EXPECT_FALSE(DoCopyDirectory(At(L"sub"), At(L"sub\\..\\up"), true, false));
  EXPECT_FALSE(PathExists(At(L"up")));
  EXPECT_FALSE(PathExists(At(L"up.txt")));
  EXPECT_FALSE(PathExists(At(L"copy.txt")));
  EXPECT_FALSE(PathExists(At(L"moved.txt")));
  EXPECT_EQ(Read(source), "s");
}

TEST_F(FileOperationsTest, CopyFile) {
  const FilePath source = Make(L"s.txt", "s");
  ::SetFileAttributesW(source.value().c_str(), FILE_ATTRIBUTE_READONLY);
  const FilePath target = Make(L"t.txt", "t");

  EXPECT_FALSE(DoCopyFile(source, target, true));
  EXPECT_EQ(Read(target), "t");
  EXPECT_TRUE(CopyFile(source, target));
  EXPECT_EQ(Read(target), "s");
  // The copy is writable even though its source is not.
  EXPECT_FALSE(::GetFileAttributesW(target.value().c_str()) &
               FILE_ATTRIBUTE_READONLY);
  EXPECT_FALSE(CopyFile(At(L"missing"), At(L"other")));
  ::SetFileAttributesW(source.value().c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(FileOperationsTest, CopyDirectory) {
  Make(L"x\\top.txt", "top");
  Make(L"x\\sub\\deep.txt", "deep");

  // Into an existing directory, recursively: the source folder is created.
  ASSERT_TRUE(CreateDirectoryWithParents(At(L"y")));
  EXPECT_TRUE(DoCopyDirectory(At(L"x"), At(L"y"), true, false));
  EXPECT_EQ(Read(At(L"y\\x\\top.txt")), "top");
  EXPECT_EQ(Read(At(L"y\\x\\sub\\deep.txt")), "deep");

  // To a missing destination: the destination is the copy.
  EXPECT_TRUE(DoCopyDirectory(At(L"x"), At(L"z"), true, false));
  EXPECT_EQ(Read(At(L"z\\top.txt")), "top");
  EXPECT_EQ(Read(At(L"z\\sub\\deep.txt")), "deep");

  // Without recursion only the top files.
  EXPECT_TRUE(DoCopyDirectory(At(L"x"), At(L"flat"), false, false));
  EXPECT_EQ(Read(At(L"flat\\top.txt")), "top");
  EXPECT_FALSE(PathExists(At(L"flat\\sub")));

  // fail_if_exists stops at the first existing file.
  EXPECT_FALSE(DoCopyDirectory(At(L"x"), At(L"flat"), false, true));

  // Into itself, or below itself.
  EXPECT_FALSE(DoCopyDirectory(At(L"x"), At(L"x\\sub"), true, false));
  EXPECT_FALSE(DoCopyDirectory(At(L"x"), At(L"x"), true, false));
  EXPECT_FALSE(PathExists(At(L"x\\sub\\x")));
  EXPECT_FALSE(DoCopyDirectory(At(L"missing"), At(L"w"), true, false));
}

TEST_F(FileOperationsTest, DeleteCallbackRepliesOnTheCallingSequence) {
  RefPtr<ManualTaskRunner> runner = MakeRefCounted<ManualTaskRunner>();
  SingleThreadTaskRunner::CurrentDefaultHandle handle(runner);
  const FilePath file = Make(L"gone.txt", "g");
  std::optional<bool> result;
  OnceClosure deletion = GetDeleteFileCallback(
      file, BindOnce([](std::optional<bool>* result,
                        bool deleted) { *result = deleted; },
                     &result));
  std::move(deletion).Run();
  EXPECT_FALSE(PathExists(file));
  // The reply waits for the caller's sequence.
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(runner->RunPendingTasks(), 1);
  EXPECT_EQ(result, std::optional<bool>(true));

  // Dropped unrun, the reply is destroyed on the caller's sequence.
  struct Flag {
    explicit Flag(bool* destroyed) : destroyed(destroyed) {}
    Flag(Flag&& other) noexcept
        : destroyed(std::exchange(other.destroyed, nullptr)) {}
    ~Flag() {
      if (destroyed) *destroyed = true;
    }
    bool* destroyed;
  };
  bool destroyed = false;
  OnceClosure dropped = GetDeleteFileCallbackInternal(
      At(L"x"), true, BindOnce([](Flag, bool) {}, Flag(&destroyed)));
  dropped.Reset();
  EXPECT_FALSE(destroyed);
  runner->RunPendingTasks();
  EXPECT_TRUE(destroyed);

  // Without a reply nothing comes back.
  const FilePath quiet = Make(L"quiet.txt", "q");
  GetDeleteFileCallback(quiet, OnceCallback<void(bool)>()).Run();
  EXPECT_FALSE(PathExists(quiet));
  EXPECT_EQ(runner->pending(), 0u);
}

// Retries need the process-wide pool.
class DeleteRetryTest : public FileOperationsTest {
 protected:
  void SetUp() override {
    FileOperationsTest::SetUp();
    CreateGlobalThreadPool("DeleteRetry");
    GetGlobalThreadPool()->Start(ThreadPoolInitParams(2), nullptr);
  }
  void TearDown() override {
    GetGlobalThreadPool()->JoinForTesting();
    SetGlobalThreadPool(nullptr);
  }

  // Starts a non-recursive delete of `path` (attempt 0 runs here) and
  // returns the event signalled with the outcome.
  void StartDelete(const FilePath& path) {
    DeleteFileWithRetry(path, false, 0,
                        BindOnce(
                            [](DeleteRetryTest* test, bool deleted) {
                              test->deleted_ = deleted;
                              test->done_.Signal();
                            },
                            this));
  }

  WaitableEvent done_{WaitableEvent::ResetPolicy::kManual,
                      WaitableEvent::InitialState::kNotSignaled};
  bool deleted_ = false;
};

TEST_F(DeleteRetryTest, ALaterAttemptSucceedsOnceTheObstacleIsGone) {
  // A non-recursive delete of a folder fails while the folder has content.
  const FilePath child = Make(L"busy\\child.txt", "c");
  StartDelete(At(L"busy"));
  EXPECT_FALSE(done_.IsSignaled());
  ASSERT_TRUE(::DeleteFileW(child.value().c_str()));
  done_.Wait();
  EXPECT_TRUE(deleted_);
  EXPECT_FALSE(PathExists(At(L"busy")));
}

TEST_F(DeleteRetryTest, GivesUpWithFalseAfterTheLastAttempt) {
  Make(L"stuck\\child.txt", "c");
  StartDelete(At(L"stuck"));
  done_.Wait();
  EXPECT_FALSE(deleted_);
  EXPECT_TRUE(PathExists(At(L"stuck")));
}

}  // namespace
}  // namespace base
