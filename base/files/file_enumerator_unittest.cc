/*
 * Checks `FileEnumerator` and `ScopedTempDir` against a small tree built fresh for each fixture
 * test in a unique temporary directory. `Walk` drains an enumerator into a set of root-relative
 * paths, so each test compares whole results without depending on the order entries arrive. The
 * tests cover file and directory types, recursion, both folder search policies for a pattern,
 * empty and missing roots under both error policies, `ForEach` and per-entry info, and directory
 * links. The last two tests check that `ScopedTempDir` names, owns, moves, adopts and deletes its
 * tree.
 */
#include "base/files/file_enumerator.h"

#include <windows.h>

#include <set>
#include <string>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/functional/bind.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using Paths = std::set<std::wstring>;

// Paths below `root`, relative to it.
Paths Walk(FileEnumerator& walk, const FilePath& root) {
  Paths found;
  // `Next` returns an empty path once the walk is over, which ends the loop.
  for (FilePath path = walk.Next(); !path.empty(); path = walk.Next()) {
    FilePath relative;
    // Fails, and prints the path, for any entry that does not lie under `root`.
    EXPECT_TRUE(root.AppendRelativePath(path, &relative)) << path;
    found.insert(relative.value());
  }
  return found;
}

// `sub.txt` is a directory whose name matches `*.txt` while `other` does not; the pattern tests
// rely on that difference.
class FileEnumeratorTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    root_ = temp_.GetPath();
    // root: a.txt b.log sub.txt\ (c.txt d.bin) other\ (e.txt deep\ (f.txt))
    ASSERT_TRUE(WriteFile(root_.AppendComponent(L"a.txt"), "a"));
    ASSERT_TRUE(WriteFile(root_.AppendComponent(L"b.log"), "b"));
    const FilePath sub = root_.AppendComponent(L"sub.txt");
    ASSERT_TRUE(CreateDirectoryWithParents(sub));
    ASSERT_TRUE(WriteFile(sub.AppendComponent(L"c.txt"), "c"));
    ASSERT_TRUE(WriteFile(sub.AppendComponent(L"d.bin"), "d"));
    const FilePath deep =
        root_.AppendComponent(L"other").AppendComponent(L"deep");
    ASSERT_TRUE(CreateDirectoryWithParents(deep));
    ASSERT_TRUE(WriteFile(
        root_.AppendComponent(L"other").AppendComponent(L"e.txt"), "e"));
    ASSERT_TRUE(WriteFile(deep.AppendComponent(L"f.txt"), "f"));
  }

  ScopedTempDir temp_;
  FilePath root_;
};

TEST_F(FileEnumeratorTest, TypesAndRecursion) {
  // Not recursive and files only: the root's two files, with no directories and nothing below
  // them.
  FileEnumerator top(root_, false, FileEnumerator::TYPE_FILES);
  EXPECT_EQ(Walk(top, root_), (Paths{L"a.txt", L"b.log"}));

  FileEnumerator all_files(root_, true, FileEnumerator::TYPE_FILES);
  EXPECT_EQ(Walk(all_files, root_),
            (Paths{L"a.txt", L"b.log", L"sub.txt\\c.txt", L"sub.txt\\d.bin",
                   L"other\\e.txt", L"other\\deep\\f.txt"}));

  // `other\deep` is reported because the walk descends through `other`, even though only
  // directories are asked for.
  FileEnumerator directories(root_, true, FileEnumerator::TYPE_DIRECTORIES);
  EXPECT_EQ(Walk(directories, root_),
            (Paths{L"sub.txt", L"other", L"other\\deep"}));
}

TEST_F(FileEnumeratorTest, PatternsUnderBothPolicies) {
  const uint32_t kBoth =
      FileEnumerator::TYPE_FILES | FileEnumerator::TYPE_DIRECTORIES;
  // With this policy `other` does not match, so nothing below it is reported; `sub.txt` matches,
  // so `d.bin` appears although its own name does not match.
  FileEnumerator match_only(root_, true, kBoth, L"*.txt");
  // The root's matches, and everything below the matching sub-directory.
  EXPECT_EQ(
      Walk(match_only, root_),
      (Paths{L"a.txt", L"sub.txt", L"sub.txt\\c.txt", L"sub.txt\\d.bin"}));

  // `kSearchAll` applies the pattern inside every directory: `d.bin` drops out, and `other` and
  // `deep` are searched without being reported.
  FileEnumerator search_all(root_, true, kBoth, L"*.txt",
                            FileEnumerator::FolderSearchPolicy::kSearchAll,
                            FileEnumerator::ErrorPolicy::kIgnoreErrors);
  EXPECT_EQ(Walk(search_all, root_),
            (Paths{L"a.txt", L"sub.txt", L"sub.txt\\c.txt", L"other\\e.txt",
                   L"other\\deep\\f.txt"}));
}

TEST_F(FileEnumeratorTest, EmptyAndMissingDirectories) {
  const FilePath empty = root_.AppendComponent(L"empty");
  ASSERT_TRUE(CreateDirectoryWithParents(empty));
  // An empty directory yields nothing at all, with no "." or ".." entries unless they are asked
  // for.
  FileEnumerator plain(empty, true, FileEnumerator::TYPE_NAMES_ONLY);
  EXPECT_TRUE(plain.Next().empty());

  // "..", when asked for, is reported but never descended into.
  FileEnumerator dots(
      empty, true,
      FileEnumerator::TYPE_DIRECTORIES | FileEnumerator::TYPE_INCLUDE_DOT_DOT);
  EXPECT_EQ(dots.Next(), empty.AppendComponent(L".."));
  EXPECT_TRUE(dots.GetInfo().IsDirectory());
  EXPECT_TRUE(dots.Next().empty());

  const FilePath missing = root_.AppendComponent(L"missing");
  // With three arguments a missing root just ends the walk, and `GetError` still reports
  // `FILE_OK`.
  FileEnumerator ignoring(missing, true, FileEnumerator::TYPE_FILES);
  EXPECT_TRUE(ignoring.Next().empty());
  EXPECT_EQ(ignoring.GetError(), File::FILE_OK);
  // `kStopOnError` records the not-found error; further calls to `Next` keep returning an empty
  // path.
  FileEnumerator stopping(missing, true, FileEnumerator::TYPE_FILES, L"",
                          FileEnumerator::FolderSearchPolicy::kMatchOnly,
                          FileEnumerator::ErrorPolicy::kStopOnError);
  EXPECT_TRUE(stopping.Next().empty());
  EXPECT_EQ(stopping.GetError(), File::FILE_ERROR_NOT_FOUND);
  EXPECT_TRUE(stopping.Next().empty());
}

TEST_F(FileEnumeratorTest, ForEachAndInfo) {
  int count = 0;
  // Two files sit directly in the root (`a.txt`, `b.log`), so the callback runs twice.
  FileEnumerator walk(root_, false, FileEnumerator::TYPE_FILES);
  walk.ForEach(
      BindRepeating([](int* count, const FilePath&) { ++*count; }, &count));
  EXPECT_EQ(count, 2);

  // A pattern with no wildcard matches only that name; its size is 1 because `SetUp` wrote the
  // single byte "a".
  FileEnumerator one(root_, false, FileEnumerator::TYPE_FILES, L"a.txt");
  ASSERT_FALSE(one.Next().empty());
  EXPECT_FALSE(one.GetInfo().IsDirectory());
  EXPECT_EQ(one.GetInfo().GetSize(), 1);
  EXPECT_EQ(one.GetInfo().GetName().value(), L"a.txt");
}

TEST_F(FileEnumeratorTest, LinksAreReportedButNotFollowed) {
  // The test runs only when the link exists and carries the reparse-point attribute; otherwise any
  // partial link is deleted before skipping.
  const FilePath link = root_.AppendComponent(L"link");
  // Some file systems accept the call but leave a link that leads nowhere.
  if (!::CreateSymbolicLinkW(link.value().c_str(),
                             root_.AppendComponent(L"other").value().c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY) ||
      ::GetFileAttributesW(link.value().c_str()) == INVALID_FILE_ATTRIBUTES ||
      !(::GetFileAttributesW(link.value().c_str()) &
        FILE_ATTRIBUTE_REPARSE_POINT)) {
    ::DeleteFileW(link.value().c_str());
    GTEST_SKIP() << "no directory links here";
  }
  FileEnumerator walk(root_, true, FileEnumerator::TYPE_NAMES_ONLY);
  const Paths found = Walk(walk, root_);
  // Windows reports the link itself as a directory; Wine's search leaves it
  // out. Either way nothing is found through it.
  EXPECT_FALSE(found.count(L"link\\e.txt"));
  // Wine removes its directory links only as files.
  if (!::RemoveDirectoryW(link.value().c_str())) {
    ::DeleteFileW(link.value().c_str());
  }
  // `e.txt` is still found through the real `other` directory, so the walk went on past the link.
  EXPECT_TRUE(found.count(L"other\\e.txt"));
}

TEST(ScopedTempDirTest, OwnsAndDeletesItsTree) {
  FilePath kept;
  {
    ScopedTempDir dir;
    EXPECT_FALSE(dir.IsValid());
    ASSERT_TRUE(dir.CreateUniqueTempDir());
    kept = dir.GetPath();
    // `rfind` from position 0 returns 0 only when the base name starts with `scoped_dir`.
    EXPECT_EQ(kept.BaseName().value().rfind(L"scoped_dir", 0), 0u);
    // Once the object owns a directory, both creating another and adopting one are refused, and
    // the path stays the same.
    EXPECT_FALSE(dir.CreateUniqueTempDir());
    EXPECT_FALSE(dir.Set(kept.DirName()));
    EXPECT_EQ(dir.GetPath(), kept);
    const FilePath nested = kept.AppendComponent(L"x").AppendComponent(L"y");
    ASSERT_TRUE(CreateDirectoryWithParents(nested));
    ASSERT_TRUE(WriteFile(nested.AppendComponent(L"z.txt"), "z"));
    // The read-only file must still vanish when the tree is deleted at the end of the scope.
    ASSERT_TRUE(WriteFile(kept.AppendComponent(L"ro.txt"), "r"));
    ::SetFileAttributesW(kept.AppendComponent(L"ro.txt").value().c_str(),
                         FILE_ATTRIBUTE_READONLY);

    // The move hands ownership over: `dir` becomes invalid and deletes nothing, and `moved`
    // deletes the tree when the scope ends.
    ScopedTempDir moved(std::move(dir));
    EXPECT_FALSE(dir.IsValid());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved.GetPath(), kept);
  }
  EXPECT_FALSE(PathExists(kept));
}

TEST(ScopedTempDirTest, UnderPathAndSet) {
  ScopedTempDir outer;
  ASSERT_TRUE(outer.CreateUniqueTempDir(L"outer"));
  const FilePath base =
      outer.GetPath().AppendComponent(L"new").AppendComponent(L"base");
  FilePath inner_path;
  {
    ScopedTempDir inner;
    // `base` does not exist yet; the call creates it together with its missing parent `new`.
    ASSERT_TRUE(inner.CreateUniqueTempDirUnderPath(base));
    inner_path = inner.GetPath();
    EXPECT_EQ(inner_path.DirName(), base);
  }
  // Only the unique directory is deleted; the `base` it was made under stays.
  EXPECT_FALSE(PathExists(inner_path));
  EXPECT_TRUE(DirectoryExists(base));

  const FilePath file = outer.GetPath().AppendComponent(L"file");
  ASSERT_TRUE(WriteFile(file, "f"));
  ScopedTempDir refused;
  // A plain file cannot be adopted, and the refused object stays invalid.
  EXPECT_FALSE(refused.Set(file));
  EXPECT_FALSE(refused.IsValid());
  {
    ScopedTempDir adopted;
    // An adopted existing directory is deleted when its owner goes out of scope.
    ASSERT_TRUE(adopted.Set(base));
  }
  EXPECT_FALSE(PathExists(base));
}

}  // namespace
}  // namespace base
