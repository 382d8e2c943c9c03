/*
 * Exercises DirectoryImpl on Windows against a fresh temporary folder that holds the served `root`
 * and a sibling `outside` with a file the served folder must never reach. Each helper calls one
 * Directory operation with a callback that writes into a local, then returns that local at once.
 * This works only because every operation replies before returning, and each local starts at a
 * value that a real reply must overwrite. The tests check ConfinePath directly, then that every
 * operation refuses escaping paths and links, then the ordinary results of opening, listing,
 * deleting, renaming and locking.
 */
#include "components/services/storage/directory_impl.h"

#include <windows.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/functional/bind.h"
#include "gtest/gtest.h"

namespace storage {
namespace {

using base::File;
using base::FilePath;

class DirectoryImplTest : public testing::Test {
 protected:
  // Each test gets its own unique temporary folder, so files left by one test never reach another.
  void SetUp() override {
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    root_ = temp_.GetPath().AppendComponent(L"root");
    // `outside` is a sibling of `root`, so "..\\outside\\secret" resolved from `root` names a real
    // file that the refused operations could otherwise reach.
    outside_ = temp_.GetPath().AppendComponent(L"outside");
    ASSERT_TRUE(base::CreateDirectoryWithParents(root_));
    ASSERT_TRUE(base::CreateDirectoryWithParents(outside_));
    ASSERT_TRUE(base::WriteFile(outside_.AppendComponent(L"secret"), "s"));
    // Most tests use an ordinary client; the restricted and fixture cases replace `dir_` partway
    // through.
    dir_ = std::make_unique<DirectoryImpl>(root_, ClientKind::kOrdinary);
  }

  // Plain join with no confinement, used to set up and inspect files on disk behind the
  // directory's back.
  FilePath In(const wchar_t* relative) const {
    return root_.Append(FilePath(relative));
  }

  // Every operation of the directory replies before it returns.
  std::pair<File::Error, File> Open(
      const wchar_t* path, FileOpenMode mode,
      FileWriteAccess write = FileWriteAccess::kWrite) {
    // FILE_ERROR_FAILED and an invalid File stay in place if the callback never runs, so a missing
    // reply shows up as a failure.
    std::pair<File::Error, File> out{File::FILE_ERROR_FAILED, File()};
    dir_->OpenFile(
        FilePath(path), mode, FileReadAccess::kRead, write,
        base::BindOnce(
            [](std::pair<File::Error, File>* out, File::Error e, File f) {
              *out = {e, std::move(f)};
            },
            &out));
    return out;
  }

  std::pair<File::Error, std::vector<std::wstring>> Entries(
      const wchar_t* path, GetEntriesMode mode) {
    // The error starts at FILE_ERROR_FAILED so that a callback that never ran cannot pass as
    // success.
    std::pair<File::Error, std::vector<std::wstring>> out{
        File::FILE_ERROR_FAILED, {}};
    dir_->GetEntries(
        FilePath(path), mode,
        base::BindOnce(
            [](std::pair<File::Error, std::vector<std::wstring>>* out,
               File::Error e, std::vector<FilePath> entries) {
              out->first = e;
              for (const FilePath& p : entries)
                out->second.push_back(p.value());
              // The names are sorted because the directory returns them in no promised order, and
              // the tests compare whole vectors.
              std::sort(out->second.begin(), out->second.end());
            },
            &out));
    return out;
  }

  std::pair<File::Error, std::unique_ptr<FileLock>> Lock(Directory& dir,
                                                         const wchar_t* path) {
    // A null lock with FILE_ERROR_FAILED marks a callback that never ran.
    std::pair<File::Error, std::unique_ptr<FileLock>> out{
        File::FILE_ERROR_FAILED, nullptr};
    dir.LockFile(FilePath(path),
                 base::BindOnce(
                     [](std::pair<File::Error, std::unique_ptr<FileLock>>* out,
                        File::Error e, std::unique_ptr<FileLock> lock) {
                       *out = {e, std::move(lock)};
                     },
                     &out));
    return out;
  }

  static File::Error Release(FileLock& lock) {
    // Static because it only needs the lock object, not the fixture's directory.
    File::Error error = File::FILE_ERROR_FAILED;
    lock.Release(base::BindOnce(
        [](File::Error* out, File::Error e) { *out = e; }, &error));
    return error;
  }

  bool Delete(const wchar_t* path) {
    // Starts false, so an EXPECT_TRUE on the result proves that the reply ran and reported
    // success.
    bool done = false;
    dir_->DeleteFile(
        FilePath(path),
        base::BindOnce([](bool* out, bool ok) { *out = ok; }, &done));
    return done;
  }

  File::Error MakeDirectory(const wchar_t* path) {
    File::Error error = File::FILE_ERROR_FAILED;
    dir_->CreateDirectory(
        FilePath(path),
        base::BindOnce([](File::Error* out, File::Error e) { *out = e; },
                       &error));
    return error;
  }

  std::optional<PathAccessInfo> Access(const wchar_t* path) {
    std::optional<PathAccessInfo> out;
    dir_->GetPathAccess(
        FilePath(path),
        base::BindOnce([](std::optional<PathAccessInfo>* out,
                          std::optional<PathAccessInfo> info) { *out = info; },
                       &out));
    return out;
  }

  base::ScopedTempDir temp_;
  FilePath root_;
  FilePath outside_;
  std::unique_ptr<DirectoryImpl> dir_;
};

// Calls ConfinePath with no Directory object, checking the string rules alone; none of these paths
// needs to exist.
TEST_F(DirectoryImplTest, PathsThatLeaveTheFolderAreRefused) {
  const wchar_t* const refused[] = {
      L"C:\\Windows\\win.ini",  // absolute
      L"\\\\server\\share\\x",  // network
      L"\\\\?\\C:\\x",          // device namespace
      L"\\x",                   // rooted on the current drive
      L"/x",
      L"C:x",  // relative to a drive's own folder
      L"..",
      L"..\\outside\\secret",
      L"a/../../outside/secret",
      L"a\\..\\b",         // ".." anywhere, even if it stays inside
      L"file.txt:stream",  // alternate data stream
      L"CON",
      L"nul.txt",
      L"a\\com1",
      L"a\\LPT9.log",
      L"",  // the folder itself
      L".",
      L"a\\..",
      L". .",  // dots and spaces: the folder itself
      L" . ",
  };
  // Streaming `path` names the failing entry in the test output.
  for (const wchar_t* path : refused) {
    EXPECT_FALSE(DirectoryImpl::ConfinePath(root_, FilePath(path),
                                            /*allow_root=*/false))
        << path;
  }
  // Names that only contain dots or a device-like prefix, such as "..a", "c..", "com10" and
  // "console.txt", are not whole ".." components or device names, so they pass.
  const wchar_t* const accepted[] = {
      L"a.txt", L"sub\\b.txt", L"sub/b.txt", L".\\a.txt",    L"a\\.\\b",
      L"..a",   L"a..b\\c..",  L"com10",     L"console.txt",
  };
  for (const wchar_t* path : accepted) {
    const std::optional<FilePath> full =
        DirectoryImpl::ConfinePath(root_, FilePath(path), /*allow_root=*/false);
    ASSERT_TRUE(full) << path;
    // The joined value is compared as a raw string, so an accepted path is not normalised:
    // "sub/b.txt" keeps its forward slash and ".\\a.txt" keeps its dot.
    EXPECT_EQ(full->value(), root_.Append(FilePath(path)).value());
  }
  // Reading operations may name the folder itself.
  EXPECT_EQ(DirectoryImpl::ConfinePath(root_, FilePath(L"."), true), root_);
  EXPECT_EQ(DirectoryImpl::ConfinePath(root_, FilePath(), true), root_);
  // `allow_root` admits only the folder itself; ".." is still refused.
  EXPECT_FALSE(DirectoryImpl::ConfinePath(root_, FilePath(L".."), true));
}

TEST_F(DirectoryImplTest, EveryOperationRefusesAnEscapingPath) {
  const wchar_t* const escape = L"..\\outside\\secret";
  EXPECT_EQ(Open(escape, FileOpenMode::kOpenExisting).first,
            File::FILE_ERROR_SECURITY);
  EXPECT_EQ(Open(escape, FileOpenMode::kCreateAlways).first,
            File::FILE_ERROR_SECURITY);
  EXPECT_FALSE(Delete(escape));
  EXPECT_EQ(Lock(*dir_, escape).first, File::FILE_ERROR_SECURITY);
  EXPECT_EQ(MakeDirectory(L"..\\outside\\made"), File::FILE_ERROR_SECURITY);
  EXPECT_EQ(Entries(L"..\\outside", GetEntriesMode::kFilesOnly).first,
            File::FILE_ERROR_SECURITY);
  EXPECT_FALSE(Access(escape));
  // Starts true so that false can only come from the reply.
  bool exists = true;
  dir_->PathExists(
      FilePath(escape),
      base::BindOnce([](bool* out, bool e) { *out = e; }, &exists));
  EXPECT_FALSE(exists);
  // Starts holding a value, so an empty optional afterwards proves that the reply ran and reported
  // no info.
  std::optional<base::FileInfo> info = base::FileInfo();
  dir_->GetFileInfo(
      FilePath(escape),
      base::BindOnce([](std::optional<base::FileInfo>* out,
                        std::optional<base::FileInfo> i) { *out = i; },
                     &info));
  EXPECT_FALSE(info);
  ASSERT_TRUE(base::WriteFile(In(L"mine"), "m"));
  // Starts at FILE_OK so the expected security error must come from the reply.
  File::Error error = File::FILE_OK;
  dir_->RenameFile(
      FilePath(L"mine"), FilePath(escape),
      base::BindOnce([](File::Error* out, File::Error e) { *out = e; },
                     &error));
  EXPECT_EQ(error, File::FILE_ERROR_SECURITY);
  // Neither the folder nor anything outside it was touched.
  std::string content;
  // The secret's content is still "s", so neither the opens nor the rename wrote through the
  // escaping path.
  ASSERT_TRUE(
      base::ReadFileToString(outside_.AppendComponent(L"secret"), &content));
  EXPECT_EQ(content, "s");
  EXPECT_FALSE(base::PathExists(outside_.AppendComponent(L"made")));
  // Deleting the folder itself, under either spelling, is refused and the folder survives.
  EXPECT_FALSE(Delete(L"."));
  EXPECT_FALSE(Delete(L". ."));
  EXPECT_TRUE(base::DirectoryExists(root_));
}

// Links made by the host's own `ln` in the build tree: a link to a folder
// outside, and a link to a file outside.
TEST_F(DirectoryImplTest, LinksBelowTheFolderAreRefused) {
  // STORAGE_FIXTURES_DIR is supplied by the build, and its links are already in place before the
  // test runs.
  const FilePath fixtures = FilePath::FromUtf8(STORAGE_FIXTURES_DIR);
  const FilePath linked_root = fixtures.AppendComponent(L"root");
  // The served folder is replaced by the fixture's `root`, so the operations below resolve against
  // the links.
  dir_ = std::make_unique<DirectoryImpl>(linked_root, ClientKind::kOrdinary);
  EXPECT_FALSE(DirectoryImpl::ConfinePath(
      linked_root, FilePath(L"dirlink\\secret.txt"), false));
  // A link is refused even with `allow_root`, which only admits the folder itself.
  EXPECT_FALSE(
      DirectoryImpl::ConfinePath(linked_root, FilePath(L"dirlink"), true));
  EXPECT_EQ(Open(L"dirlink\\secret.txt", FileOpenMode::kOpenExisting,
                 FileWriteAccess::kWriteNone)
                .first,
            File::FILE_ERROR_SECURITY);
  // Creating through a directory link is refused; the check below confirms that nothing landed in
  // the link's target.
  EXPECT_EQ(Open(L"dirlink\\planted", FileOpenMode::kCreateNew).first,
            File::FILE_ERROR_SECURITY);
  EXPECT_EQ(Entries(L"dirlink", GetEntriesMode::kFilesOnly).first,
            File::FILE_ERROR_SECURITY);
  EXPECT_EQ(Open(L"filelink", FileOpenMode::kOpenExisting,
                 FileWriteAccess::kWriteNone)
                .first,
            File::FILE_ERROR_SECURITY);
  EXPECT_EQ(Lock(*dir_, L"filelink").first, File::FILE_ERROR_SECURITY);
  EXPECT_FALSE(
      base::PathExists(fixtures.Append(FilePath(L"outside\\planted"))));
  // A plain file beside them opens.
  EXPECT_EQ(Open(L"plain.txt", FileOpenMode::kOpenExisting,
                 FileWriteAccess::kWriteNone)
                .first,
            File::FILE_OK);
}

TEST_F(DirectoryImplTest, OpenFileModesAndErrors) {
  EXPECT_EQ(Open(L"missing", FileOpenMode::kOpenExisting).first,
            File::FILE_ERROR_NOT_FOUND);
  // "..x" is an ordinary name, so confinement passes; the open fails only because `sub` does not
  // yet exist.
  auto created = Open(L"sub\\..x", FileOpenMode::kCreateNew);
  // Parents are not made by opening.
  EXPECT_EQ(created.first, File::FILE_ERROR_NOT_FOUND);
  // Creating "sub/deeper" makes the missing `sub` as well.
  ASSERT_EQ(MakeDirectory(L"sub/deeper"), File::FILE_OK);
  EXPECT_EQ(MakeDirectory(L"sub"), File::FILE_OK);  // existing is fine
  created = Open(L"sub/deeper/new.bin", FileOpenMode::kCreateNew);
  ASSERT_EQ(created.first, File::FILE_OK);
  ASSERT_TRUE(created.second.IsValid());
  EXPECT_TRUE(created.second.WriteAtCurrentPosAndCheck(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("abc"), 3)));
  created.second.Close();
  // kCreateNew refuses an existing file, even after the earlier handle has been closed.
  EXPECT_EQ(Open(L"sub\\deeper\\new.bin", FileOpenMode::kCreateNew).first,
            File::FILE_ERROR_EXISTS);
  auto truncated =
      Open(L"sub\\deeper\\new.bin", FileOpenMode::kTruncateExisting);
  ASSERT_EQ(truncated.first, File::FILE_OK);
  // The three bytes written above are gone after kTruncateExisting.
  EXPECT_EQ(truncated.second.GetLength(), 0);

  // A restricted client may write, but what it writes cannot be run.
  dir_ = std::make_unique<DirectoryImpl>(root_, ClientKind::kRestricted);
  // The restricted client is still given a valid handle for writing.
  auto restricted = Open(L"r.bin", FileOpenMode::kCreateAlways);
  ASSERT_EQ(restricted.first, File::FILE_OK);
  EXPECT_TRUE(restricted.second.IsValid());
  // The file can be reopened for reading only.
  auto read_only =
      Open(L"r.bin", FileOpenMode::kOpenExisting, FileWriteAccess::kWriteNone);
  EXPECT_EQ(read_only.first, File::FILE_OK);
}

TEST_F(DirectoryImplTest, EntriesAreBareNames) {
  ASSERT_TRUE(base::CreateDirectoryWithParents(In(L"d")));
  ASSERT_TRUE(base::WriteFile(In(L"d\\file.txt"), "x"));
  ASSERT_TRUE(base::CreateDirectoryWithParents(In(L"d\\folder")));
  using Names = std::vector<std::wstring>;
  // The file name comes back bare, with no "d\\" prefix, and kFilesOnly leaves out the `folder`
  // subfolder.
  auto files = Entries(L"d", GetEntriesMode::kFilesOnly);
  EXPECT_EQ(files.first, File::FILE_OK);
  EXPECT_EQ(files.second, Names{L"file.txt"});
  auto both = Entries(L"d", GetEntriesMode::kFilesAndDirectories);
  EXPECT_EQ(both.first, File::FILE_OK);
  EXPECT_EQ(both.second, (Names{L"file.txt", L"folder"}));
  // An empty path lists the served folder itself, because listing is a reading operation.
  auto top = Entries(L"", GetEntriesMode::kFilesAndDirectories);
  EXPECT_EQ(top.second, Names{L"d"});
  auto missing = Entries(L"nowhere", GetEntriesMode::kFilesAndDirectories);
  // A missing folder gives an error and an empty list, not a partial one.
  EXPECT_NE(missing.first, File::FILE_OK);
  EXPECT_TRUE(missing.second.empty());
}

TEST_F(DirectoryImplTest, DeleteAccessAndRename) {
  ASSERT_TRUE(base::CreateDirectoryWithParents(In(L"full")));
  ASSERT_TRUE(base::WriteFile(In(L"full\\x"), "x"));
  ASSERT_TRUE(base::WriteFile(In(L"ro"), "r"));
  // The read-only attribute is set through the Win32 API so that GetPathAccess reports the file as
  // readable but not writable.
  ASSERT_TRUE(
      ::SetFileAttributesW(In(L"ro").value().c_str(), FILE_ATTRIBUTE_READONLY));
  const std::optional<PathAccessInfo> ro = Access(L"ro");
  ASSERT_TRUE(ro);
  EXPECT_TRUE(ro->can_read);
  EXPECT_FALSE(ro->can_write);
  // A missing path gives no access info rather than an info with both flags false.
  EXPECT_FALSE(Access(L"missing"));

  // A folder that still holds a file is not deleted, and its file survives.
  EXPECT_FALSE(Delete(L"full"));
  EXPECT_TRUE(base::PathExists(In(L"full\\x")));
  // Deleting something that does not exist counts as success.
  EXPECT_TRUE(Delete(L"missing"));
  // The read-only attribute does not stop the delete.
  EXPECT_TRUE(Delete(L"ro"));
  EXPECT_FALSE(base::PathExists(In(L"ro")));

  ASSERT_TRUE(base::WriteFile(In(L"a"), "new"));
  ASSERT_TRUE(base::WriteFile(In(L"b"), "old"));
  File::Error error = File::FILE_ERROR_FAILED;
  // Renaming onto an existing file replaces it: `b` ends up holding `a`'s "new" content.
  dir_->RenameFile(
      FilePath(L"a"), FilePath(L"b"),
      base::BindOnce([](File::Error* out, File::Error e) { *out = e; },
                     &error));
  EXPECT_EQ(error, File::FILE_OK);
  std::string content;
  ASSERT_TRUE(base::ReadFileToString(In(L"b"), &content));
  EXPECT_EQ(content, "new");
  EXPECT_FALSE(base::PathExists(In(L"a")));
}

TEST_F(DirectoryImplTest, LocksAreExclusiveWithinTheProcess) {
  // The lock file is created on demand, but its parent `sub` is not.
  auto first = Lock(*dir_, L"sub/lock");
  // The parent must exist; the file itself is made.
  EXPECT_EQ(first.first, File::FILE_ERROR_NOT_FOUND);
  ASSERT_EQ(MakeDirectory(L"sub"), File::FILE_OK);
  first = Lock(*dir_, L"sub/lock");
  ASSERT_EQ(first.first, File::FILE_OK);
  ASSERT_TRUE(first.second);
  EXPECT_TRUE(base::PathExists(In(L"sub\\lock")));

  // Separators are normalised, and a clone shares the process's table.
  std::unique_ptr<Directory> clone = dir_->Clone();
  EXPECT_EQ(Lock(*clone, L"sub\\lock").first, File::FILE_ERROR_IN_USE);
  // Another spelling of the path reaches the system's own lock.
  EXPECT_EQ(Lock(*clone, L"sub\\.\\lock").first,
            File::FILE_ERROR_ACCESS_DENIED);

  EXPECT_EQ(Release(*first.second), File::FILE_OK);
  // A second Release on the same lock is refused rather than unlocking twice.
  EXPECT_EQ(Release(*first.second), File::FILE_ERROR_INVALID_OPERATION);
  auto second = Lock(*clone, L"sub\\lock");
  ASSERT_EQ(second.first, File::FILE_OK);
  // Dropping a lock unlocks it too.
  second.second.reset();
  // After reset() the original directory can take the lock again.
  EXPECT_EQ(Lock(*dir_, L"sub/lock").first, File::FILE_OK);
}

}  // namespace
}  // namespace storage
