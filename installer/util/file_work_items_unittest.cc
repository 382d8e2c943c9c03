/*
 * Exercises the file work items against a fresh temporary directory: each test builds a small
 * tree, snapshots the whole directory, runs an item's Do and Rollback, and expects
 * SnapshotDifference of the two snapshots to be empty. The backup directory handed to the items
 * lives inside that temporary directory, so the snapshots cover it too. The last test checks
 * IsIdenticalFileHierarchy directly against a table of cases.
 */
#include "installer/util/file_work_items.h"

#include <windows.h>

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

// False both for a missing path, which yields INVALID_FILE_ATTRIBUTES, and for a plain file.
bool IsDirectory(const FilePath& path) {
  const DWORD attributes = ::GetFileAttributesW(path.value().c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

class FileWorkItemsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    // Made inside the temporary directory, so leftover backups would show up in the snapshots.
    backup_ = temp_.GetPath().AppendComponent(L"backup");
    ASSERT_TRUE(::CreateDirectoryW(backup_.value().c_str(), nullptr));
  }
  FilePath Path(const wchar_t* relative) const {
    return temp_.GetPath().AppendComponent(relative);
  }
  test::Snapshot Snap() const { return TakeSnapshot({temp_.GetPath()}, {}); }

  base::ScopedTempDir temp_;
  FilePath backup_;
};

TEST_F(FileWorkItemsTest, CreateDirMakesMissingAncestorsAndRemovesThem) {
  ::CreateDirectoryW(Path(L"a").value().c_str(), nullptr);
  const auto before = Snap();
  CreateDirWorkItem item(Path(L"a\\b\\c"));
  ASSERT_TRUE(item.Do());
  EXPECT_TRUE(IsDirectory(Path(L"a\\b\\c")));
  // Only b and c were created, since a existed beforehand, so the highest created directory is
  // a\b.
  EXPECT_EQ(item.top_path(), Path(L"a\\b"));
  item.Rollback();
  EXPECT_EQ(SnapshotDifference(before, Snap()), "");

  CreateDirWorkItem existing(Path(L"a"));
  ASSERT_TRUE(existing.Do());
  // Nothing was created, so top_path stays empty and the rollback must leave a in place.
  EXPECT_TRUE(existing.top_path().empty());
  existing.Rollback();
  EXPECT_TRUE(IsDirectory(Path(L"a")));
}

TEST_F(FileWorkItemsTest, CreateDirRefusesFilesInTheWayAndRelativePaths) {
  WriteTestFile(Path(L"file"), "in the way");
  const auto before = Snap();
  // A path that is itself a file, a path beneath a file, and a relative path must each fail
  // without changing the tree.
  for (const FilePath& path :
       {Path(L"file"), Path(L"file\\below"), FilePath(L"relative\\dir")}) {
    CreateDirWorkItem item(path);
    EXPECT_FALSE(item.Do()) << path;
    item.Rollback();
  }
  EXPECT_EQ(SnapshotDifference(before, Snap()), "");
}

TEST_F(FileWorkItemsTest, CopyTreeReplacesDestinationAndRollbackRestoresIt) {
  WriteTestFile(Path(L"src\\new.txt"), "new");
  WriteTestFile(Path(L"src\\sub\\deep.txt"), "deep");
  WriteTestFile(Path(L"dst\\old.txt"), "old");
  const auto before = Snap();
  {
    // Scoped so the item is destroyed before the final snapshot is compared.
    CopyTreeWorkItem item(Path(L"src"), Path(L"dst"), backup_);
    ASSERT_TRUE(item.Do());
    EXPECT_EQ(ReadTestFile(Path(L"dst\\sub\\deep.txt")), "deep");
    EXPECT_FALSE(IsDirectory(Path(L"dst\\old.txt")));
    item.Rollback();
  }
  EXPECT_EQ(SnapshotDifference(before, Snap()), "");
}

TEST_F(FileWorkItemsTest, MoveTreeWithDuplicateCheckKeepsIdenticalDestination) {
  WriteTestFile(Path(L"src\\same.txt"), "1234");
  WriteTestFile(Path(L"dst\\same.txt"), "abcd");
  WriteTestFile(Path(L"dst\\extra.txt"), "only in destination");
  const auto before = Snap();
  {
    // Both same.txt files hold four bytes, so the trees count as identical despite their different
    // content and the extra destination file; the destination is kept and the source removed.
    MoveTreeWorkItem item(
        Path(L"src"), Path(L"dst"), backup_,
        {MoveTreeDuplicateOption::kCheckForDuplicates, false});
    ASSERT_TRUE(item.Do());
    EXPECT_FALSE(IsDirectory(Path(L"src")));
    EXPECT_EQ(ReadTestFile(Path(L"dst\\same.txt")), "abcd");
    item.Rollback();
  }
  EXPECT_EQ(SnapshotDifference(before, Snap()), "");

  // Without the check the destination is replaced.
  MoveTreeWorkItem item(Path(L"src"), Path(L"dst"), backup_, {});
  // Default options skip the check, so the source's same.txt replaces the destination's.
  ASSERT_TRUE(item.Do());
  EXPECT_EQ(ReadTestFile(Path(L"dst\\same.txt")), "1234");
  item.Rollback();
  EXPECT_EQ(SnapshotDifference(before, Snap()), "");
}

TEST_F(FileWorkItemsTest, DeleteTreeOfEmptyOrMissingPathSucceeds) {
  const auto before = Snap();
  for (const FilePath& path : {FilePath(), Path(L"missing")}) {
    DeleteTreeWorkItem item(path, backup_);
    EXPECT_TRUE(item.Do());
    item.Rollback();
  }
  EXPECT_EQ(SnapshotDifference(before, Snap()), "");
}

TEST_F(FileWorkItemsTest, IdenticalHierarchyComparesKindsNamesAndSizes) {
  WriteTestFile(Path(L"a\\f.txt"), "1234");
  WriteTestFile(Path(L"a\\sub\\g.txt"), "x");
  WriteTestFile(Path(L"b\\f.txt"), "abcd");
  WriteTestFile(Path(L"b\\sub\\g.txt"), "y");
  WriteTestFile(Path(L"b\\only_here.txt"), "");
  WriteTestFile(Path(L"c\\f.txt"), "12345");
  // Each case names a source, a destination and the expected result: b against a fails because
  // only_here.txt has no match in a, a against c fails on sizes four and five, a directory against
  // a file fails on kind, and a missing destination fails.
  struct Case {
    const wchar_t* source;
    const wchar_t* destination;
    bool identical;
  } cases[] = {
      {L"a\\f.txt", L"b\\f.txt", true},  // same size, other content
      {L"a", L"b", true},                // extra entries do not count
      {L"b", L"a", false},
      {L"a", L"c", false},
      {L"a", L"a\\f.txt", false},
      {L"a", L"missing", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsIdenticalFileHierarchy(Path(c.source), Path(c.destination)),
              c.identical)
        << c.source << " " << c.destination;
  }
}

}  // namespace
}  // namespace installer
