/*
 * Exercises FileConductor on real files in a fresh temporary directory that holds a work folder
 * and a backup folder side by side. Most tests snapshot the whole temporary directory, run
 * conductor calls, call Undo and expect an empty snapshot difference. That one check covers both
 * the restored files and the emptied backup folder. Tests that need a second file system are
 * skipped when none can be made. The Win32 helpers inspect the disk directly rather than through
 * the conductor.
 */
#include "installer/util/file_conductor.h"

#include <windows.h>

#include <string>

#include "base/files/file_operations.h"
#include "base/files/scoped_temp_dir.h"
#include "gtest/gtest.h"
#include "installer/util/work_item_test_util.h"

namespace installer {
namespace {

using base::FilePath;
using test::ReadTestFile;
using test::SnapshotDifference;
using test::TakeSnapshot;
using test::WriteTestFile;

// True whenever the attributes can be read; any failure, not only a missing entry, reads as
// absent.
bool Exists(const FilePath& path) {
  return ::GetFileAttributesW(path.value().c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Counts the direct children of `folder`, leaving out the dot entries; a folder that cannot be
// listed, a missing one included, counts 0.
size_t CountEntries(const FilePath& folder) {
  size_t count = 0;
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW((folder.value() + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return 0;
  do {
    if (std::wstring(data.cFileName) != L"." &&
        std::wstring(data.cFileName) != L"..") {
      ++count;
    }
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  return count;
}

class FileConductorTest : public testing::Test {
 protected:
  // The backup folder must exist before any conductor is built. Both folders sit under the
  // temporary directory, so Snap sees the backups too.
  void SetUp() override {
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    root_ = temp_.GetPath().AppendComponent(L"root");
    backup_ = temp_.GetPath().AppendComponent(L"backup");
    ASSERT_TRUE(::CreateDirectoryW(root_.value().c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW(backup_.value().c_str(), nullptr));
  }
  FilePath Root(const wchar_t* relative) const {
    return root_.AppendComponent(relative);
  }
  // Builds the three shapes a directory walk meets: a top-level file, a 5000-byte file one folder
  // down, and an empty folder. The empty folder's creation result is not checked.
  void MakeTree(const FilePath& top) {
    WriteTestFile(top.AppendComponent(L"a.txt"), "alpha");
    WriteTestFile(top.AppendComponent(L"sub\\b.bin"), std::string(5000, 'b'));
    ::CreateDirectoryW(top.AppendComponent(L"empty").value().c_str(), nullptr);
  }
  // Covers the work folder and the backup folder alike, so backup directories left behind after
  // Undo show up as a difference.
  test::Snapshot Snap() const { return TakeSnapshot({temp_.GetPath()}, {}); }

  base::ScopedTempDir temp_;
  FilePath root_;
  FilePath backup_;
};

// The conductor is built before the tree exists. Each call puts a relative path on one side only,
// and the unchanged snapshot shows that none of them touched the disk.
TEST_F(FileConductorTest, RelativePathsAreRefused) {
  FileConductor conductor(backup_);
  MakeTree(Root(L"tree"));
  const auto before = Snap();
  const FilePath relative(L"relative\\path");
  EXPECT_FALSE(conductor.DeleteEntry(relative));
  EXPECT_FALSE(conductor.MoveEntry(relative, Root(L"x"), false));
  EXPECT_FALSE(conductor.MoveEntry(Root(L"tree"), relative, false));
  EXPECT_FALSE(conductor.CopyEntry(relative, Root(L"x")));
  EXPECT_FALSE(conductor.CopyEntry(Root(L"tree"), relative));
  EXPECT_EQ(SnapshotDifference(before, Snap()), "");
}

TEST_F(FileConductorTest, DeleteEntryMovesIntoBackupAndUndoBringsItBack) {
  MakeTree(Root(L"tree"));
  const auto before = Snap();
  {
    FileConductor conductor(backup_);
    ASSERT_TRUE(conductor.DeleteEntry(Root(L"tree")));
    EXPECT_FALSE(Exists(Root(L"tree")));
    // Each call has a backup directory of its own; a missing path counts
    // as deleted.
    ASSERT_TRUE(conductor.DeleteEntry(Root(L"missing")));
    // One backup directory per DeleteEntry call, the missing path included; the equal snapshot
    // after Undo shows Undo removed both.
    EXPECT_EQ(CountEntries(backup_), 2u);
    conductor.Undo();
    conductor.Undo();  // nothing left to undo
    EXPECT_EQ(SnapshotDifference(before, Snap()), "");
  }
  // Destruction after Undo deletes nothing.
  EXPECT_EQ(SnapshotDifference(before, Snap()), "");
}

// Without Undo the backups vanish on destruction and the tree stays deleted, so nothing can
// restore it afterwards.
TEST_F(FileConductorTest, DestructionWithoutUndoDeletesBackups) {
  MakeTree(Root(L"tree"));
  {
    FileConductor conductor(backup_);
    ASSERT_TRUE(conductor.DeleteEntry(Root(L"tree")));
    EXPECT_EQ(CountEntries(backup_), 1u);
  }
  EXPECT_EQ(CountEntries(backup_), 0u);
  EXPECT_FALSE(Exists(Root(L"tree")));
}

TEST_F(FileConductorTest, MoveEntryOfMissingSourceFailsAndJournalsNothing) {
  WriteTestFile(Root(L"dest\\keep.txt"), "keep");
  const auto before = Snap();
  FileConductor conductor(backup_);
  EXPECT_FALSE(conductor.MoveEntry(Root(L"missing"), Root(L"moved"), false));
  // Onto an existing destination: refused, nothing replaced.
  WriteTestFile(Root(L"file.txt"), "file");
  const auto with_file = Snap();
  EXPECT_FALSE(
      conductor.MoveEntry(Root(L"file.txt"), Root(L"dest\\keep.txt"), false));
  // Both failed moves must leave nothing for Undo to do, so the snapshot must match the one taken
  // right after file.txt was written.
  conductor.Undo();
  EXPECT_EQ(SnapshotDifference(with_file, Snap()), "");
}

TEST_F(FileConductorTest, MoveAcrossFileSystemsGoesEntryByEntry) {
  std::string why_not;
  const FilePath other =
      test::MakeFolderOnOtherFileSystem(temp_.GetPath(), &why_not);
  if (other.empty()) GTEST_SKIP() << why_not;
  // other_owner takes over the folder on the other file system so it is removed when the test
  // ends.
  base::ScopedTempDir other_owner;
  ASSERT_TRUE(other_owner.Set(other));

  MakeTree(Root(L"tree"));
  // The snapshots span both file systems, so Undo must put the tree back and also leave nothing at
  // the target.
  const auto before = TakeSnapshot({temp_.GetPath(), other}, {});
  FileConductor conductor(backup_);
  const FilePath target = other.AppendComponent(L"moved");
  ASSERT_TRUE(conductor.MoveEntry(Root(L"tree"), target, false));
  EXPECT_FALSE(Exists(Root(L"tree")));
  EXPECT_EQ(ReadTestFile(target.AppendComponent(L"sub\\b.bin")),
            std::string(5000, 'b'));
  // The empty folder shows that the entry-by-entry walk recreates directories that hold no files.
  EXPECT_TRUE(Exists(target.AppendComponent(L"empty")));
  conductor.Undo();
  EXPECT_EQ(
      SnapshotDifference(before, TakeSnapshot({temp_.GetPath(), other}, {})),
      "");
}

// Wine refuses to move a read-only file to another file system and leaves
// its copy behind: the leftover goes, and the file is copied and its source
// deleted once the read-only attribute is cleared.
TEST_F(FileConductorTest, ReadOnlyFileMovesAcrossFileSystems) {
  std::string why_not;
  const FilePath other =
      test::MakeFolderOnOtherFileSystem(temp_.GetPath(), &why_not);
  if (other.empty()) GTEST_SKIP() << why_not;
  base::ScopedTempDir other_owner;
  ASSERT_TRUE(other_owner.Set(other));

  WriteTestFile(Root(L"ro.txt"), "read only");
  ASSERT_TRUE(::SetFileAttributesW(Root(L"ro.txt").value().c_str(),
                                   FILE_ATTRIBUTE_READONLY));
  const auto before = TakeSnapshot({temp_.GetPath(), other}, {});
  FileConductor conductor(backup_);
  const FilePath target = other.AppendComponent(L"ro.txt");
  ASSERT_TRUE(conductor.MoveEntry(Root(L"ro.txt"), target, false));
  EXPECT_FALSE(Exists(Root(L"ro.txt")));
  EXPECT_EQ(ReadTestFile(target), "read only");
  // Undo must bring the file back to the work folder and leave nothing on the other file system.
  conductor.Undo();
  EXPECT_EQ(
      SnapshotDifference(before, TakeSnapshot({temp_.GetPath(), other}, {})),
      "");
  ::SetFileAttributesW(Root(L"ro.txt").value().c_str(), FILE_ATTRIBUTE_NORMAL);
}

// An existing file is never overwritten, a missing source fails, and an empty folder is copied as
// a folder.
TEST_F(FileConductorTest, CopyEntryNeverReplacesAndCopiesEmptyFolders) {
  WriteTestFile(Root(L"src.txt"), "source");
  WriteTestFile(Root(L"dst.txt"), "destination");
  ::CreateDirectoryW(Root(L"empty").value().c_str(), nullptr);
  FileConductor conductor(backup_);
  EXPECT_FALSE(conductor.CopyEntry(Root(L"src.txt"), Root(L"dst.txt")));
  EXPECT_EQ(ReadTestFile(Root(L"dst.txt")), "destination");
  EXPECT_FALSE(conductor.CopyEntry(Root(L"missing"), Root(L"copy")));
  ASSERT_TRUE(conductor.CopyEntry(Root(L"empty"), Root(L"empty copy")));
  // Masks out the directory bit alone, so the check holds whatever other attributes the copy
  // carries.
  EXPECT_EQ(::GetFileAttributesW(Root(L"empty copy").value().c_str()) &
                FILE_ATTRIBUTE_DIRECTORY,
            static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
}

TEST_F(FileConductorTest, UndoDeletesReadOnlyCopiesAndGoesOnPastFailures) {
  MakeTree(Root(L"tree"));
  ASSERT_TRUE(::SetFileAttributesW(Root(L"tree\\a.txt").value().c_str(),
                                   FILE_ATTRIBUTE_READONLY));
  const auto before = Snap();
  FileConductor conductor(backup_);
  ASSERT_TRUE(conductor.CopyEntry(Root(L"tree"), Root(L"copy")));
  EXPECT_EQ(ReadTestFile(Root(L"copy\\sub\\b.bin")), std::string(5000, 'b'));
  // The copy keeps the read-only attribute; undoing clears it to delete.
  EXPECT_NE(::GetFileAttributesW(Root(L"copy\\a.txt").value().c_str()) &
                FILE_ATTRIBUTE_READONLY,
            0u);
  // A copy that vanished fails its own reversal only.
  ASSERT_TRUE(::DeleteFileW(Root(L"copy\\sub\\b.bin").value().c_str()));
  conductor.Undo();
  // The rest of the copy is still removed after one reversal failed, so the snapshot matches the
  // one taken before the copy.
  EXPECT_EQ(SnapshotDifference(before, Snap()), "");
  ::SetFileAttributesW(Root(L"tree\\a.txt").value().c_str(),
                       FILE_ATTRIBUTE_NORMAL);
}

TEST_F(FileConductorTest, FileHeldOpenFailsTheStepAndUndoRestores) {
  MakeTree(Root(L"tree"));
  const auto before = Snap();
  // The file is held open while CopyEntry and DeleteEntry both fail on it.
  test::FileHolder holder;
  ASSERT_TRUE(holder.Hold(Root(L"tree\\sub\\b.bin")));
  FileConductor conductor(backup_);
  EXPECT_FALSE(conductor.CopyEntry(Root(L"tree"), Root(L"copy")));
  EXPECT_FALSE(conductor.DeleteEntry(Root(L"tree\\sub\\b.bin")));
  conductor.Undo();
  // Released only after Undo, so Undo has to restore the state while the file is still held.
  holder.Release();
  EXPECT_EQ(SnapshotDifference(before, Snap()), "");
}

}  // namespace
}  // namespace installer
