/*
 * Tests LzmaUnpackArchive against fixture archives from test::ArchivePath, comparing the unpacked
 * tree and each file's bytes with SourceBytes, checking the status each broken archive maps to,
 * and checking that names leaving the folder are refused before anything of theirs is written.
 * IsSafeEntryPath is checked on its own against a table of names. The fixture gives each case an
 * empty "out" folder inside a temporary directory, reset before every archive so no case sees
 * another's files. Disk-full handling is checked on a real full drive, skipped when none is found,
 * and by raising a paging error from the reader's decode hook.
 */
#include "installer/util/lzma_util.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/files/file_enumerator.h"
#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "gtest/gtest.h"
#include "installer/util/seven_zip_reader.h"
#include "installer/util/test_archives.h"

namespace installer {
namespace {

using test::ArchivePath;
using test::SourceBytes;

// Returns the paths under `root` relative to it and sorted, so a whole tree can be compared with
// one vector whatever order the enumerator walks in.
std::vector<std::wstring> ListRecursively(const base::FilePath& root) {
  std::vector<std::wstring> names;
  base::FileEnumerator walk(root, /*recursive=*/true,
                            base::FileEnumerator::TYPE_FILES |
                                base::FileEnumerator::TYPE_DIRECTORIES);
  for (base::FilePath path = walk.Next(); !path.empty(); path = walk.Next()) {
    base::FilePath relative;
    root.AppendRelativePath(path, &relative);
    names.push_back(relative.value());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class LzmaUtilTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    // The output folder sits one level below the temporary folder, so a test can list the
    // temporary folder to find anything written beside "out".
    output_ = temp_.GetPath().AppendComponent(L"out");
    ResetOutput();
  }
  // An empty output folder.
  void ResetOutput() {
    // Deleting first clears what the previous archive left. SetUp calls this before "out" exists,
    // so the delete is asserted to succeed on a missing path too.
    ASSERT_TRUE(base::DeletePathRecursively(output_));
    ASSERT_TRUE(base::CreateDirectoryWithParents(output_));
  }

  base::ScopedTempDir temp_;
  base::FilePath output_;
};

TEST_F(LzmaUtilTest, UnpacksFilesFoldersAndEmptyFiles) {
  // Three archives of the same tree, packed differently, must give the same folder listing and the
  // same bytes.
  for (const wchar_t* name : {L"lzma2.7z", L"lzma2_solid.7z", L"bcj2.7z"}) {
    SCOPED_TRACE(base::FilePath(name).AsUtf8());
    ResetOutput();
    base::FilePath last_file;
    ASSERT_EQ(LzmaUnpackArchive(ArchivePath(name), output_, &last_file),
              UnpackStatus::kSuccess);
    // The folder cache's temporary file is gone with the reader.
    EXPECT_EQ(
        ListRecursively(output_),
        (std::vector<std::wstring>{L"empty.txt", L"emptydir", L"random.bin",
                                   L"sub", L"sub\\nested.txt", L"text.txt"}));
    for (const wchar_t* file :
         {L"text.txt", L"random.bin", L"empty.txt", L"sub\\nested.txt"}) {
      std::string bytes;
      ASSERT_TRUE(
          base::ReadFileToString(output_.Append(base::FilePath(file)), &bytes));
      EXPECT_EQ(bytes, SourceBytes(file));
    }
    // The last file reported must be a real file inside the output folder, not merely some path.
    EXPECT_TRUE(output_.IsParentOf(last_file));
    EXPECT_TRUE(base::PathExists(last_file));
  }
}

// A folder given as the archive cannot be opened, a damaged or encrypted header makes the archive
// invalid, and a bad CRC or encrypted contents fail only at extraction.
TEST_F(LzmaUtilTest, FailuresAndTheirStatus) {
  const struct {
    base::FilePath archive;
    UnpackStatus status;
  } kCases[] = {
      {ArchivePath(L"missing.7z"), UnpackStatus::kArchiveNotFound},
      {test::FixturePath(L"archives"), UnpackStatus::kArchiveCannotOpen},
      {ArchivePath(L"truncated.7z"), UnpackStatus::kArchiveInvalid},
      {ArchivePath(L"encrypted_header.7z"), UnpackStatus::kArchiveInvalid},
      {ArchivePath(L"crc.7z"), UnpackStatus::kExtractError},
      {ArchivePath(L"encrypted_contents.7z"), UnpackStatus::kExtractError},
      {ArchivePath(L"no_name.7z"), UnpackStatus::kNoFilename},
      {ArchivePath(L"nameless.7z"), UnpackStatus::kNoFilename},
      // A size no writer can take, refused before one is made.
      {ArchivePath(L"huge.7z"), UnpackStatus::kExtractError},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.archive.AsUtf8());
    ResetOutput();
    // A null last-file pointer is allowed.
    EXPECT_EQ(LzmaUnpackArchive(c.archive, output_, nullptr), c.status);
  }
}

// The entry's bytes never reach the disk, in the folder or beside it.
TEST_F(LzmaUtilTest, RefusesNamesThatLeaveTheFolder) {
  // Each archive holds one entry whose name is refused; "out\\ok.txt" is the only file allowed to
  // remain, since files committed before the failure stay.
  for (const wchar_t* name : {L"parent.7z", L"parent_dir.7z", L"device.7z",
                              L"colon.7z", L"rooted.7z"}) {
    SCOPED_TRACE(base::FilePath(name).AsUtf8());
    ResetOutput();
    EXPECT_EQ(LzmaUnpackArchive(ArchivePath(name), output_, nullptr),
              UnpackStatus::kCreateFileError);
    // Listing the temporary folder rather than "out" also catches a file written beside "out"
    // through a parent reference.
    const std::vector<std::wstring> around = ListRecursively(temp_.GetPath());
    for (const std::wstring& entry : around) {
      EXPECT_TRUE(entry == L"out" || entry == L"out\\ok.txt")
          << base::FilePath(entry).AsUtf8();
    }
    // The rooted entry must not have landed at the drive root either.
    EXPECT_FALSE(base::PathExists(base::FilePath(L"C:\\root.txt")));
  }
}

// Device names are refused as a whole component or before an extension or trailing spaces, so
// "nul.txt", "com1", "lpt9.dat" and "aux .txt" fail while "nullable.txt", "con_tent" and "com10"
// pass; the empty name fails.
TEST(IsSafeEntryPathTest, Names) {
  const struct {
    const wchar_t* name;
    bool safe;
  } kCases[] = {
      {L"bin/updater.exe", true},
      {L"a\\b.txt", true},
      {L"nullable.txt", true},
      {L"con_tent", true},
      {L"com10", true},
      {L"", false},
      {L"..\\x", false},
      {L"a/../../x", false},
      {L"\\abs", false},
      {L"/abs", false},
      {L"c:x", false},
      {L"file:stream", false},
      {L"nul.txt", false},
      {L"NUL", false},
      {L"a/CON.log", false},
      {L"com1", false},
      {L"lpt9.dat", false},
      {L"aux .txt", false},
      {L"conout$", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(IsSafeEntryPath(base::FilePath(c.name)), c.safe)
        << base::FilePath(c.name).AsUtf8();
  }
}

TEST(LzmaUtilDiskTest, FullDiskGivesDiskFullAndNoPartialFile) {
  std::string reason;
  const std::optional<std::wstring> drive = test::FullDiskDrive(&reason);
  if (!drive) GTEST_SKIP() << reason;
  // The unpack goes into its own folder on the full drive, so the emptiness check below covers
  // only this unpack.
  const base::FilePath output(*drive + L"\\unpack");
  ASSERT_TRUE(base::CreateDirectoryWithParents(output));
  EXPECT_EQ(LzmaUnpackArchive(ArchivePath(L"big.7z"), output, nullptr),
            UnpackStatus::kDiskFull);
  // Files are committed only once complete, so running out of space must leave no partial file.
  EXPECT_TRUE(base::IsDirectoryEmpty(output));
  EXPECT_TRUE(base::DeletePathRecursively(output));
}

// Decode hook that makes the reader fault on its output buffer, carrying the status the test
// expects to come back as kDiskFull. An empty span has no address to report, so nothing is raised
// for it.
void RaiseDiskFullPagingError(std::span<uint8_t> output) {
  if (output.empty()) return;
  const ULONG_PTR arguments[3] = {1, reinterpret_cast<ULONG_PTR>(output.data()),
                                  0xC000007F};
  ::RaiseException(EXCEPTION_IN_PAGE_ERROR, 0, 3, arguments);
}

TEST_F(LzmaUtilTest, PagingErrorOnFullDiskGivesDiskFull) {
  // The hook is global to SevenZipReader, so it is cleared again once the unpack returns.
  SevenZipReader::SetDecodeHookForTesting(&RaiseDiskFullPagingError);
  EXPECT_EQ(LzmaUnpackArchive(ArchivePath(L"lzma.7z"), output_, nullptr),
            UnpackStatus::kDiskFull);
  SevenZipReader::SetDecodeHookForTesting(nullptr);
}

}  // namespace
}  // namespace installer
